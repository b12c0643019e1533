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

QString L(const char* text) {
  return QString::fromLatin1(text);
}

}  // namespace

VpnSessionStore::VpnSessionStore(std::shared_ptr<PreferencesStore> preferences)
    : preferences_(std::move(preferences)) {}

void VpnSessionStore::save(const Session& session) {
  preferences_->setValue(L(kRunningKey), session.running);
  if (session.startTimeMs) preferences_->setValue(L(kStartTimeKey), *session.startTimeMs);
  if (session.serverId) {
    preferences_->setValue(L(kServerIdKey), static_cast<qlonglong>(*session.serverId));
  }
  preferences_->setValue(L(kVpnIpKey), SecurityKey::encodeWithKey(session.vpnIp));
}

void VpnSessionStore::clear() {
  for (const char* key : {kRunningKey, kVpnIpKey, kServerIdKey, kStartTimeKey}) {
    preferences_->remove(L(key));
  }
}

bool VpnSessionStore::savedRunning() const {
  const QVariant stored = preferences_->value(L(kRunningKey));
  // An INI file gives the flag back as text.
  return stored.isValid() && stored.toString().trimmed().toLower() == QLatin1String("true");
}

std::optional<std::int64_t> VpnSessionStore::savedServerId() const {
  const QVariant stored = preferences_->value(L(kServerIdKey));
  if (!stored.isValid()) return std::nullopt;
  // An INI file gives the number back as text.
  bool whole = false;
  const qlonglong id = stored.toString().trimmed().toLongLong(&whole);
  if (!whole) return std::nullopt;
  return id;
}

}  // namespace tovi::app
