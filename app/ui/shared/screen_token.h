// What a screen's coroutine holds in place of `this`: the controller while its screen is still
// shown, null once it left (its scope ended or the controller is gone). Checked after every
// co_await, before the screen's state is touched, a message shown or a route changed.
#pragma once

#include <QPointer>

#include <memory>

#include "ui/shared/screen_scope.h"

namespace tovi::app {

template <typename Controller>
class ScreenToken {
 public:
  ScreenToken(Controller* controller, const std::shared_ptr<ScreenScope>& scope)
      : controller_(controller), scope_(scope) {}

  Controller* get() const {
    const std::shared_ptr<ScreenScope> scope = scope_.lock();
    return scope && scope->mounted() ? controller_.data() : nullptr;
  }
  bool mounted() const { return get() != nullptr; }

 private:
  QPointer<Controller> controller_;
  std::weak_ptr<ScreenScope> scope_;
};

}  // namespace tovi::app
