// A throw-away D-Bus session bus for one test: its own dbus-daemon (nothing activatable, so no
// real service ever answers), a connection of the test to it, and programs started on it.
#pragma once

#include <QDBusConnection>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <csignal>

#include <atomic>
#include <memory>

namespace tovi::app::testing {

// A program started on the bus; it is killed when the peer goes.
struct BusPeer {
  ~BusPeer() {
    process.kill();
    process.waitForFinished();
  }
  QProcess process;
};

class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    const QString config = folder_.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) ADD_FAILURE() << "cannot write " << config.toStdString();
    file.write(QStringLiteral(
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                   "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                   "<auth>EXTERNAL</auth><policy context=\"default\">"
                   "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                   "<allow own=\"*\"/></policy></busconfig>\n")
                   .arg(folder_.path())
                   .toUtf8());
    file.close();
    daemon_.setChildProcessModifier(dieWithTheTest);
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                   QStringLiteral("--print-address=1")});
    if (!daemon_.waitForReadyRead(10000)) ADD_FAILURE() << "dbus-daemon gave no address";
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    connection_ = connect();
  }

  ~PrivateSessionBus() {
    for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
    daemon_.kill();
    daemon_.waitForFinished();
  }

  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const QString& address() const { return address_; }
  // The test's own connection.
  const QDBusConnection& connection() const { return connection_; }

  // One more connection of this process, a peer of its own on the bus.
  QDBusConnection connect() {
    static std::atomic<int> counter{0};
    names_ << QStringLiteral("tovi-test-bus-%1").arg(++counter);
    QDBusConnection connection = QDBusConnection::connectToBus(address_, names_.last());
    if (!connection.isConnected()) ADD_FAILURE() << "no connection to " << address_.toStdString();
    return connection;
  }

  // Starts a program with this bus as its session bus and waits for its "ready" line.
  std::unique_ptr<BusPeer> start(const QString& program, const QStringList& arguments) {
    auto peer = std::make_unique<BusPeer>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
    peer->process.setProcessEnvironment(environment);
    peer->process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer->process.setChildProcessModifier(dieWithTheTest);
    peer->process.start(program, arguments);
    if (!peer->process.waitForReadyRead(10000) || peer->process.readLine().trimmed() != "ready") {
      ADD_FAILURE() << program.toStdString() << " did not get ready";
    }
    return peer;
  }

 private:
  // A test that dies leaves neither the bus nor its peers behind.
  static void dieWithTheTest() { prctl(PR_SET_PDEATHSIG, SIGKILL); }

  QTemporaryDir folder_;
  QProcess daemon_;
  QString address_;
  QStringList names_;
  QDBusConnection connection_{QString()};
};

}  // namespace tovi::app::testing
