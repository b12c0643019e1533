/*
 * Passes each line to a single sink shared by the whole process.
 */
#include "utils/app_logger.h"

namespace tovi::app {
namespace {

AppLogger::Sink& CurrentSink() {
  static AppLogger::Sink sink;
  return sink;
}

}  // namespace

void AppLogger::log(const QString& text) {
  // Calling an empty std::function would throw, hence the test.
  if (const auto& sink = CurrentSink()) sink(text);
}

AppLogger::Sink AppLogger::setSink(Sink sink) {
  Sink previous = std::move(CurrentSink());
  CurrentSink() = std::move(sink);
  return previous;
}

}  // namespace tovi::app
