// The host's application object: an error that escapes an event's handler reaches the
// application's error hooks and counts as handled, instead of ending the process.
#pragma once

#include <QGuiApplication>

namespace tovi::host {

class HostApplication final : public QGuiApplication {
 public:
  HostApplication(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace tovi::host
