// An error that escapes an event's handler goes to the application's error hooks as handled, and
// the event loop goes on.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>

#include <memory>
#include <stdexcept>

#include "log_capture.h"
#include "tovi/host/host_application.h"

namespace tovi::host {
namespace {

class ThrowingObject final : public QObject {
 protected:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::User) throw std::runtime_error("handler failed");
    return QObject::event(event);
  }
};

TEST(HostApplicationTest, ErrorEscapingAHandlerIsLoggedAsHandled) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "tovi_host_application_tests";
  char* argv[] = {name, nullptr};
  HostApplication application(argc, argv);
  app::testing::LogCapture log;
  ThrowingObject object;

  QCoreApplication::postEvent(&object, std::make_unique<QEvent>(QEvent::User).release());
  QCoreApplication::postEvent(&object, std::make_unique<QEvent>(QEvent::User).release());
  QCoreApplication::processEvents();

  EXPECT_EQ(log.lines, (QStringList{"PLATFORM_UNCAUGHT_ERROR: handler failed\n",
                                    "PLATFORM_UNCAUGHT_ERROR: handler failed\n"}));
}

}  // namespace
}  // namespace tovi::host
