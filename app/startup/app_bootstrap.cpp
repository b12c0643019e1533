/*
 * Runs the start-up steps once, after the window's first frame: initState ties the frame signal to
 * bootstrap, which takes each step through Run so that an exception ends in the log instead of
 * stopping the steps after it.
 */
#include "startup/app_bootstrap.h"

#include <QQuickWindow>

#include <exception>

#include "services/local_notification_service.h"
#include "theme/theme_controller.h"
#include "utils/app_logger.h"

namespace tovi::app {
namespace {

constexpr char kLoadThemeStep[] = "loadTheme";
constexpr char kNotificationStep[] = "LocalNotificationService";
constexpr char kFailurePrefix[] = "BOOTSTRAP ";
constexpr char kFailureInfix[] = " ERROR: ";

template <typename Step>
void Run(const char* name, Step step) {
  try {
    step();
  } catch (const std::exception& error) {
    AppBootstrap::logBootstrapFailure(QString::fromUtf8(error.what()), QLatin1String(name));
  } catch (...) {
    // Something other than a std::exception carries no text to log, so only the step's name is
    // given.
    AppBootstrap::logBootstrapFailure(QString(), QLatin1String(name));
  }
}

}  // namespace

AppBootstrap::AppBootstrap(ThemeController& theme, QObject* parent)
    : QObject(parent), theme_(theme) {}

void AppBootstrap::initState(QQuickWindow& window) {
  // The frame is signalled on the render thread: the bootstrap runs on this object's thread.
  connect(&window, &QQuickWindow::frameSwapped, this, &AppBootstrap::bootstrap,
          static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
}

void AppBootstrap::logBootstrapFailure(const QString& error, const QString& step,
                                       const QString& stack) {
  // Run calls this from its catch handlers, so an exception thrown by the logging itself would
  // escape Run and skip the remaining steps.
  try {
    AppLogger::log(QLatin1String(kFailurePrefix) + step + QLatin1String(kFailureInfix) + error +
                   QLatin1Char('\n') + stack);
  } catch (...) {
    // Nothing is left to tell.
  }
}

void AppBootstrap::bootstrap() {
  // The connection is single-shot, but a second initState call makes a second one; the flag keeps
  // the steps from running twice.
  if (started_) return;
  started_ = true;
  Run(kLoadThemeStep, [this] { theme_.loadTheme(); });
  Run(kNotificationStep, [] { LocalNotificationService::init(); });
}

}  // namespace tovi::app
