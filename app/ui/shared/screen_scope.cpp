/*
 * Ties snack bars to the screen's life: both show calls drop the bar after end() or once the
 * service is destroyed.
 */
#include "ui/shared/screen_scope.h"

#include <utility>

namespace tovi::app {

namespace {
constexpr char kDefaultLanguage[] = "en";
}  // namespace

ScreenScope::ScreenScope(QPointer<SnackBarService> snackBars, std::function<QString()> languageCode)
    : snackBars_(std::move(snackBars)), languageCode_(std::move(languageCode)) {}

void ScreenScope::showSnackBar(SnackBar snackBar) {
  if (mounted_ && snackBars_) snackBars_->show(std::move(snackBar));
}

void ScreenScope::showFloatingSnackBar(SnackBar snackBar) {
  if (mounted_ && snackBars_) snackBars_->showFloating(std::move(snackBar));
}

QString ScreenScope::languageCode() const {
  // Asked at each call, so a language change during an operation is seen.
  return languageCode_ ? languageCode_() : QString::fromLatin1(kDefaultLanguage);
}

}  // namespace tovi::app
