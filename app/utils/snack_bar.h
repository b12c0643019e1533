// A floating snack bar as the connection manager asks a screen to show it.
#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace tovi::app {

// How long a snack bar without an action stays before it goes away by itself.
inline constexpr std::chrono::milliseconds kSnackBarAutoHide{4000};

struct SnackBar {
  QString text;
  // The action button: shown when it has a label; a press runs onAction.
  QString actionLabel;
  std::function<void()> onAction;
  // None: it stays until the user dismisses it.
  std::optional<std::chrono::milliseconds> autoHide = kSnackBarAutoHide;
};

}  // namespace tovi::app
