/*
 * Wraps Qt's event dispatch in a try block that sends whatever a handler throws to
 * ErrorHooks::platformError.
 */
#include "tovi/host/host_application.h"

#include <exception>

#include "startup/error_hooks.h"

namespace tovi::host {

HostApplication::HostApplication(int& argc, char** argv) : QGuiApplication(argc, argv) {}

bool HostApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QGuiApplication::notify(receiver, event);
  } catch (const std::exception& error) {
    app::ErrorHooks::platformError(QString::fromUtf8(error.what()));
  } catch (...) {
    // Such an exception carries no readable text, so the hook gets a null string.
    app::ErrorHooks::platformError(QString());
  }
  return true;
}

}  // namespace tovi::host
