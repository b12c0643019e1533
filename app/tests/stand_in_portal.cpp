// A stand-in desktop portal for the theme tests: owns org.freedesktop.portal.Desktop on the
// session bus it is given and answers org.freedesktop.portal.Settings Read and ReadOne from a
// table of values. The test changes a value through org.tovi.StandInPortal.Set (namespace,
// key, uint32), which sends SettingChanged as the portal does.
//   --value N     color-scheme starts at N (absent: the key is not found)
//   --version 1   an older portal: Read only, its value wrapped in a second variant
//   --silent      owns the name but never answers a read
//   --change-before-answer N
//                 on the first read, changes color-scheme to N and signals it, then answers
//                 with the value from before the change
// Prints "ready" once the name is owned.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QHash>
#include <QStringList>

#include <cstdio>
#include <optional>

namespace {

constexpr char kService[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettings[] = "org.freedesktop.portal.Settings";
constexpr char kControl[] = "org.tovi.StandInPortal";
constexpr char kAppearance[] = "org.freedesktop.appearance";
constexpr char kColorScheme[] = "color-scheme";

class StandInPortal : public QDBusVirtualObject {
 public:
  StandInPortal(QDBusConnection connection, int version, bool silent)
      : connection_(std::move(connection)), version_(version), silent_(silent) {}

  void set(const QString& space, const QString& key, uint value) {
    values_.insert(space + QLatin1Char('\n') + key, value);
  }

  // Stores the value and signals the change as the portal does.
  void change(const QString& space, const QString& key, uint value) {
    set(space, key, value);
    QDBusMessage signal = QDBusMessage::createSignal(QLatin1String(kPath), QLatin1String(kSettings),
                                                     QStringLiteral("SettingChanged"));
    signal << space << key << QVariant::fromValue(QDBusVariant(value));
    connection_.send(signal);
  }

  std::optional<uint> changeBeforeAnswer;

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QList<QVariant> arguments = message.arguments();
    if (message.interface() == QLatin1String(kControl) && message.member() == "Set" &&
        arguments.size() == 3) {
      change(arguments[0].toString(), arguments[1].toString(), arguments[2].toUInt());
      connection.send(message.createReply());
      return true;
    }
    if (message.interface() != QLatin1String(kSettings)) return false;
    const bool readOne = message.member() == "ReadOne" && version_ >= 2;
    const bool read = message.member() == "Read";
    if (!(readOne || read) || arguments.size() != 2) {
      connection.send(message.createErrorReply(QDBusError::UnknownMethod, message.member()));
      return true;
    }
    if (silent_) return true;
    const auto found =
        values_.constFind(arguments[0].toString() + QLatin1Char('\n') + arguments[1].toString());
    if (found == values_.constEnd()) {
      connection.send(message.createErrorReply(
          QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("no such key")));
      return true;
    }
    QVariant value = QVariant::fromValue(QDBusVariant(*found));
    if (changeBeforeAnswer) {
      change(QLatin1String(kAppearance), QLatin1String(kColorScheme), *changeBeforeAnswer);
      changeBeforeAnswer.reset();
    }
    if (read) value = QVariant::fromValue(QDBusVariant(value));
    connection.send(message.createReply(value));
    return true;
  }

 private:
  QDBusConnection connection_;
  int version_;
  bool silent_;
  QHash<QString, uint> values_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const QStringList arguments = application.arguments();
  int version = 2;
  bool silent = false;
  std::optional<uint> colorScheme;
  std::optional<uint> changeBeforeAnswer;
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--version" && i + 1 < arguments.size()) {
      version = arguments[++i].toInt();
    } else if (arguments[i] == "--silent") {
      silent = true;
    } else if (arguments[i] == "--value" && i + 1 < arguments.size()) {
      colorScheme = arguments[++i].toUInt();
    } else if (arguments[i] == "--change-before-answer" && i + 1 < arguments.size()) {
      changeBeforeAnswer = arguments[++i].toUInt();
    } else {
      std::fprintf(stderr, "stand_in_portal: unknown argument %s\n", qPrintable(arguments[i]));
      return 2;
    }
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  StandInPortal portal(bus, version, silent);
  portal.changeBeforeAnswer = changeBeforeAnswer;
  if (colorScheme)
    portal.set(QLatin1String(kAppearance), QLatin1String(kColorScheme), *colorScheme);
  if (!bus.registerVirtualObject(QLatin1String(kPath), &portal) ||
      !bus.registerService(QLatin1String(kService))) {
    std::fprintf(stderr, "stand_in_portal: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return application.exec();
}
