// A capture of the log lines for application-module tests.
#pragma once

#include <QStringList>

#include "utils/app_logger.h"

namespace tovi::app::testing {

// Captures every log line while it lives.
class LogCapture {
 public:
  LogCapture() {
    previous_ = AppLogger::setSink([this](const QString& line) { lines << line; });
  }
  ~LogCapture() { AppLogger::setSink(std::move(previous_)); }

  QString all() const { return lines.join(QLatin1Char('\n')); }

  QStringList lines;

 private:
  AppLogger::Sink previous_;
};

}  // namespace tovi::app::testing
