// A stand-in NetworkManager for the connectivity tests: owns org.freedesktop.NetworkManager on
// the bus it is given (the test's private bus, which the test process uses as its system bus)
// and serves what Qt's NetworkManager back-end reads: the manager's State, Connectivity,
// PrimaryConnection and Metered (GetAll, Get, PropertiesChanged), the primary connection's
// Devices and the device's DeviceType and Metered. The test changes the manager's properties
// through org.tovi.StandInNetworkManager.Set (a{sv}): one PropertiesChanged carries them all, as
// NetworkManager sends them. Starts connected (State 70, Connectivity 4) on an ethernet device.
// Prints "ready" once the name is owned.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QHash>

#include <cstdio>

namespace {

constexpr char kService[] = "org.freedesktop.NetworkManager";
constexpr char kManagerPath[] = "/org/freedesktop/NetworkManager";
constexpr char kConnectionPath[] = "/org/freedesktop/NetworkManager/ActiveConnection/1";
constexpr char kDevicePath[] = "/org/freedesktop/NetworkManager/Devices/1";
constexpr char kManager[] = "org.freedesktop.NetworkManager";
constexpr char kConnection[] = "org.freedesktop.NetworkManager.Connection.Active";
constexpr char kDevice[] = "org.freedesktop.NetworkManager.Device";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr char kControl[] = "org.tovi.StandInNetworkManager";
constexpr uint kConnectedGlobal = 70;
constexpr uint kConnectivityFull = 4;
constexpr uint kDeviceEthernet = 1;
constexpr uint kMeteredNo = 4;

// One object: its interface and properties, with their D-Bus types for the introspection.
struct Object {
  QString interface;
  QVariantMap properties;
  QHash<QString, QString> types;
};

class StandInNetworkManager : public QDBusVirtualObject {
 public:
  explicit StandInNetworkManager(QDBusConnection connection) : connection_(std::move(connection)) {
    objects_.insert(
        QLatin1String(kManagerPath),
        {QLatin1String(kManager),
         {{"State", kConnectedGlobal},
          {"Connectivity", kConnectivityFull},
          {"PrimaryConnection",
           QVariant::fromValue(QDBusObjectPath(QLatin1String(kConnectionPath)))},
          {"Metered", kMeteredNo}},
         {{"State", "u"}, {"Connectivity", "u"}, {"PrimaryConnection", "o"}, {"Metered", "u"}}});
    objects_.insert(QLatin1String(kConnectionPath),
                    {QLatin1String(kConnection),
                     {{"Devices", QVariant::fromValue(QList<QDBusObjectPath>{
                                      QDBusObjectPath(QLatin1String(kDevicePath))})}},
                     {{"Devices", "ao"}}});
    objects_.insert(QLatin1String(kDevicePath),
                    {QLatin1String(kDevice),
                     {{"DeviceType", kDeviceEthernet}, {"Metered", kMeteredNo}},
                     {{"DeviceType", "u"}, {"Metered", "u"}}});
  }

  QString introspect(const QString& path) const override {
    const auto found = objects_.constFind(path);
    if (found == objects_.constEnd()) return {};
    QString xml = QStringLiteral("<interface name=\"%1\">").arg(found->interface);
    for (auto type = found->types.constBegin(); type != found->types.constEnd(); ++type) {
      xml += QStringLiteral("<property name=\"%1\" type=\"%2\" access=\"read\"/>")
                 .arg(type.key(), type.value());
    }
    return xml + QStringLiteral("</interface>");
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const auto found = objects_.find(message.path());
    if (found == objects_.end()) return false;
    const QList<QVariant> arguments = message.arguments();
    if (message.interface() == QLatin1String(kControl) && message.member() == "Set" &&
        arguments.size() == 1 && found.key() == QLatin1String(kManagerPath)) {
      const QVariantMap changes = qdbus_cast<QVariantMap>(arguments[0]);
      for (auto change = changes.constBegin(); change != changes.constEnd(); ++change) {
        found->properties.insert(change.key(), change.value());
      }
      QDBusMessage signal = QDBusMessage::createSignal(found.key(), QLatin1String(kProperties),
                                                       QStringLiteral("PropertiesChanged"));
      signal << found->interface << changes << QStringList();
      connection_.send(signal);
      connection.send(message.createReply());
      return true;
    }
    if (message.interface() != QLatin1String(kProperties)) return false;
    if (message.member() == "GetAll" && arguments.size() == 1) {
      if (arguments[0].toString() != found->interface) {
        connection.send(message.createReply(QVariantMap()));
      } else {
        connection.send(message.createReply(found->properties));
      }
      return true;
    }
    if (message.member() == "Get" && arguments.size() == 2 &&
        arguments[0].toString() == found->interface &&
        found->properties.contains(arguments[1].toString())) {
      const QVariant value = found->properties.value(arguments[1].toString());
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
      return true;
    }
    connection.send(message.createErrorReply(QDBusError::UnknownProperty, message.member()));
    return true;
  }

 private:
  QDBusConnection connection_;
  QHash<QString, Object> objects_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  // Started as a peer of the private bus, which it knows as its session bus.
  QDBusConnection bus = QDBusConnection::sessionBus();
  StandInNetworkManager manager(bus);
  if (!bus.registerVirtualObject(QLatin1String(kManagerPath), &manager, QDBusConnection::SubPath) ||
      !bus.registerService(QLatin1String(kService))) {
    std::fprintf(stderr, "stand_in_network_manager: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return application.exec();
}
