// The logging entry point of the application's services. Lines are discarded: the application
// keeps no log file of its own. Tests may watch the lines through a sink.
#pragma once

#include <QString>

#include <functional>

namespace tovi::app {

class AppLogger {
 public:
  using Sink = std::function<void(const QString&)>;

  static void log(const QString& text);
  // Replaces the process-wide sink (none discards); returns the previous one.
  static Sink setSink(Sink sink);
};

}  // namespace tovi::app
