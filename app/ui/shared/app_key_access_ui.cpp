/*
 * Passes snack bars, the sign-in route and links on to the services behind them; the two calls
 * that take a screen do nothing once it is unmounted or the guarded service has been destroyed.
 */
#include "ui/shared/app_key_access_ui.h"

#include <QDesktopServices>

#include <utility>

namespace tovi::app {

AppKeyAccessUi::AppKeyAccessUi(QPointer<SnackBarService> snackBars,
                               QPointer<NavigationModel> navigation)
    : snackBars_(std::move(snackBars)), navigation_(std::move(navigation)) {}

void AppKeyAccessUi::showSnackBar(ScreenContext& screen, SnackBar snackBar) {
  if (screen.mounted() && snackBars_) snackBars_->show(std::move(snackBar));
}

void AppKeyAccessUi::openSignInPage(ScreenContext& screen) {
  if (screen.mounted() && navigation_) navigation_->push(QString::fromLatin1(kSignInRoute));
}

bool AppKeyAccessUi::openUrl(const QUrl& link) {
  return QDesktopServices::openUrl(link);
}

}  // namespace tovi::app
