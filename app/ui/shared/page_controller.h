// What every page's controller shares: the snack bars, the navigation and the theme controller
// that the page sets from its context, the page's scope (ended when the controller goes, so
// that nothing more is shown for a page that left) and the text table of the language in use.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

#include "theme/theme_controller.h"
#include "ui/shared/navigation_model.h"
#include "ui/shared/screen_scope.h"
#include "ui/shared/snack_bar_service.h"

namespace tovi::app {

class AppLocalizations;

class PageController : public QObject {
  Q_OBJECT
  Q_PROPERTY(
      tovi::app::SnackBarService* snackBars READ snackBars WRITE setSnackBars NOTIFY partsChanged)
  Q_PROPERTY(tovi::app::NavigationModel* navigation READ navigation WRITE setNavigation NOTIFY
                 partsChanged)
  Q_PROPERTY(tovi::app::ThemeController* theme READ theme WRITE setTheme NOTIFY partsChanged)

 public:
  explicit PageController(QObject* parent = nullptr);
  ~PageController() override;

  SnackBarService* snackBars() const { return snackBars_; }
  void setSnackBars(SnackBarService* snackBars);
  NavigationModel* navigation() const { return navigation_; }
  void setNavigation(NavigationModel* navigation);
  ThemeController* theme() const { return theme_; }
  void setTheme(ThemeController* theme);

 signals:
  void partsChanged();

 protected:
  // Made on first use, once the page has set the snack bars.
  std::shared_ptr<ScreenScope> screen();
  const AppLocalizations& texts() const;
  // A plain snack bar, behind the one on screen.
  void showSnackBar(const QString& text);

 private:
  QPointer<SnackBarService> snackBars_;
  QPointer<NavigationModel> navigation_;
  QPointer<ThemeController> theme_;
  std::shared_ptr<ScreenScope> scope_;
};

}  // namespace tovi::app
