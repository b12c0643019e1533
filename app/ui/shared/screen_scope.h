// One shown screen as the operations it starts see it: its snack bars, whether it is still
// shown and the language it shows. The screen's controller owns it and ends it when the screen
// goes; operations hold it (or a ScreenToken) and check it after every wait.
#pragma once

#include <QPointer>
#include <QString>

#include <functional>

#include "ui/shared/snack_bar_service.h"
#include "utils/screen_context.h"
#include "utils/snack_bar.h"

namespace tovi::app {

class ScreenScope : public ScreenContext {
 public:
  // languageCode gives the code of the text table in use.
  ScreenScope(QPointer<SnackBarService> snackBars, std::function<QString()> languageCode);

  // Queued behind the one on screen; nothing once the screen has left.
  void showSnackBar(SnackBar snackBar);
  void showFloatingSnackBar(SnackBar snackBar) override;
  bool mounted() const override { return mounted_; }
  QString languageCode() const override;

  // The screen has left: from now on nothing is shown for it.
  void end() { mounted_ = false; }

 private:
  QPointer<SnackBarService> snackBars_;
  std::function<QString()> languageCode_;
  bool mounted_ = true;
};

}  // namespace tovi::app
