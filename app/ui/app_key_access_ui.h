// The temporary key request's screens: its notices as plain snack bars, the sign-in page pushed
// on top of the screen that asked, and the system's URL handler.
#pragma once

#include <QPointer>

#include "ui/navigation_model.h"
#include "ui/snack_bar_service.h"
#include "utils/key_access_ui.h"

namespace tovi::app {

class AppKeyAccessUi : public KeyAccessUi {
 public:
  AppKeyAccessUi(QPointer<SnackBarService> snackBars, QPointer<NavigationModel> navigation);

  void showSnackBar(ScreenContext& screen, SnackBar snackBar) override;
  void openSignInPage(ScreenContext& screen) override;
  bool openUrl(const QUrl& link) override;

 private:
  QPointer<SnackBarService> snackBars_;
  QPointer<NavigationModel> navigation_;
};

}  // namespace tovi::app
