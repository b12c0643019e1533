/*
 * Keeps the session's four values in the preferences under fixed keys and reads two of them back
 * through their text form. save writes the values it is given, clear removes all four, and the
 * readers turn a missing or unreadable entry into false or none instead of failing.
 */
#include "providers/vpn_session_store.h"

#include <QVariant>

#include <utility>

#include "utils/security_key.h"

namespace tovi::app {
namespace {

constexpr char kRunningKey[] = "vpn_running";
constexpr char kStartTimeKey[] = "vpn_start_time";
constexpr char kServerIdKey[] = "vpn_server_id";
constexpr char kVpnIpKey[] = "vpn_ip";

}  // namespace

VpnSessionStore::VpnSessionStore(std::shared_ptr<PreferencesStore> preferences)
    : preferences_(std::move(preferences)) {}

void VpnSessionStore::save(const Session& session) {
  preferences_->setValue(QString::fromUtf8(kRunningKey), session.running);
  if (session.startTimeMs)
    preferences_->setValue(QString::fromUtf8(kStartTimeKey), *session.startTimeMs);
  if (session.serverId) {
    preferences_->setValue(QString::fromUtf8(kServerIdKey),
                           static_cast<qlonglong>(*session.serverId));
  }
  preferences_->setValue(QString::fromUtf8(kVpnIpKey), SecurityKey::encodeWithKey(session.vpnIp));
}

void VpnSessionStore::clear() {
  for (const char* key : {kRunningKey, kVpnIpKey, kServerIdKey, kStartTimeKey}) {
    preferences_->remove(QString::fromUtf8(key));
  }
}

bool VpnSessionStore::savedRunning() const {
  // The text form serves both a value still held as a bool, which QVariant turns into "true", and
  // text such as "True " from a file; "1" counts as not running.
  const QVariant stored = preferences_->value(QString::fromUtf8(kRunningKey));
  // An INI file gives the flag back as text.
  return stored.isValid() && stored.toString().trimmed().toLower() == QLatin1String("true");
}

std::optional<std::int64_t> VpnSessionStore::savedServerId() const {
  const QVariant stored = preferences_->value(QString::fromUtf8(kServerIdKey));
  if (!stored.isValid()) return std::nullopt;
  // An INI file gives the number back as text.
  bool whole = false;
  // The whole trimmed text must be a number in range: "42" gives 42, while "42.5" or an empty text
  // leaves whole false.
  const qlonglong id = stored.toString().trimmed().toLongLong(&whole);
  if (!whole) return std::nullopt;
  return id;
}

}  // namespace tovi::app
