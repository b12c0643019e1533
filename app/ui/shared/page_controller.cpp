/*
 * Holds the page's parts and builds its scope lazily from them. Texts are looked up from the
 * theme's locale at each call, with English when no theme is set or it has gone.
 */
#include "ui/shared/page_controller.h"

#include <utility>

#include "l10n/app_localizations.h"
#include "utils/snack_bar.h"

namespace tovi::app {
namespace {

constexpr char kDefaultLanguage[] = "en";

}  // namespace

PageController::PageController(QObject* parent) : QObject(parent) {}

PageController::~PageController() {
  if (scope_) scope_->end();
}

void PageController::setSnackBars(SnackBarService* snackBars) {
  snackBars_ = snackBars;
  emit partsChanged();
}

void PageController::setNavigation(NavigationModel* navigation) {
  navigation_ = navigation;
  emit partsChanged();
}

void PageController::setTheme(ThemeController* theme) {
  theme_ = theme;
  emit partsChanged();
}

std::shared_ptr<ScreenScope> PageController::screen() {
  if (!scope_) {
    // The scope can outlive this controller in a running operation, so the lambda copies the
    // guarded theme, not `this`. Parts set after this first call do not reach the scope.
    scope_ = std::make_shared<ScreenScope>(snackBars_, [theme = theme_] {
      return theme ? theme->locale() : QString::fromLatin1(kDefaultLanguage);
    });
  }
  return scope_;
}

const AppLocalizations& PageController::texts() const {
  return lookupAppLocalizations(theme_ ? theme_->locale() : QString::fromLatin1(kDefaultLanguage));
}

void PageController::showSnackBar(const QString& text) {
  SnackBar bar;
  bar.text = text;
  screen()->showSnackBar(std::move(bar));
}

}  // namespace tovi::app
