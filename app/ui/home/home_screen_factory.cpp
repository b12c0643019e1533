/*
 * Builds a HomeController on each call from one stored set of parts, with the given screen as
 * parent.
 */
#include "ui/home/home_screen_factory.h"

#include <utility>

namespace tovi::app {

HomeScreenFactory::HomeScreenFactory(HomeController::Parts parts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)) {}

HomeController* HomeScreenFactory::create(QObject* screen) const {
  return new HomeController(parts_, screen);
}

}  // namespace tovi::app
