// The temporary key request's way to the screens: plain snack bars through the window's snack
// bar service, the sign-in page through the navigation, links through the system's URL handler.
// Nothing is shown or opened for a screen that has left.
#pragma once

#include <QPointer>
#include <QUrl>

#include "access/key_access_ui.h"
#include "ui/shared/navigation_model.h"
#include "ui/shared/snack_bar_service.h"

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
