// Gives each home screen a controller of its own: a new home screen (after a sign-in or a
// logout) runs its own start-up, and its controller goes with it.
#pragma once

#include <QObject>

#include "ui/home/home_controller.h"

namespace tovi::app {

class HomeScreenFactory : public QObject {
  Q_OBJECT

 public:
  // What every home screen's controller shares: the holders, the theme, navigation, notices.
  explicit HomeScreenFactory(HomeController::Parts parts, QObject* parent = nullptr);

  // Owned by the screen: deleted with it.
  Q_INVOKABLE tovi::app::HomeController* create(QObject* screen) const;

 private:
  HomeController::Parts parts_;
};

}  // namespace tovi::app
