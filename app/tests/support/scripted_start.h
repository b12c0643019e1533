// What a start through the scripted service needs around the connection holder: a device that is
// already registered (the start makes no registration call), the fake backend answering the
// direct internet check online, a server with a single profile, and the service's replies for a
// start sequence that reaches running.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

#include "fake_backend.h"
#include "memory_secure_store.h"
#include "model/vpn_server.h"
#include "scripted_vpn_host.h"
#include "services/preferences_store.h"
#include "utils/security_key.h"

namespace tovi::app::testing {

inline constexpr char kRegisteredClientId[] = "7f3c2a10-5b6d-4e8f-9a1b-2c3d4e5f6a7b";

// The registration's status stored and its client id in the secure store.
inline void RegisterDevice(PreferencesStore& preferences, MemorySecureStore& secure) {
  preferences.setValue(QStringLiteral("device_registration_status"),
                       SecurityKey::encodeWithKey(QStringLiteral("full")));
  secure.values.insert(QStringLiteral("device_xray_client_uuid"),
                       QString::fromLatin1(kRegisteredClientId));
}

// The direct check's three addresses on the fake backend, all answering online.
inline void ServeDirectCheckOnline(tools::FakeBackend& backend) {
  backend.SetReply("GET", "/generate_204", tools::FakeReply{204, ""});
  backend.SetReply("GET", "/trace", tools::FakeReply{200, "ip=192.0.2.9"});
  backend.SetReply("GET", "/ip", tools::FakeReply{200, "192.0.2.9"});
}

// A reality server at 192.0.2.<id>:443 in Germany with one profile: raw, no fragmenting.
inline std::shared_ptr<VpnServer> StartServer(std::int64_t id, const QString& name, int latency) {
  auto server = std::make_shared<VpnServer>();
  server->id = id;
  server->host = QStringLiteral("192.0.2.%1").arg(id);
  server->port = 443;
  server->name = name;
  server->country = QStringLiteral("de");
  server->latency = latency;
  server->available = true;
  server->security = QStringLiteral("reality");
  server->xhttpEnabled = false;
  server->allowFragmentFallback = false;
  return server;
}

// The helper ran and succeeded.
inline ScriptedVpnReply HelperOk() {
  return ScriptedVpnReply::ok(
      {{"ok", true}, {"exitCode", 0}, {"timedOut", false}, {"message", "ok"}});
}

// The calls of a start that the service answers plainly (stop, start and the probe's lines), each
// once, but those the caller scripts itself.
inline void ScriptPlainReplies(ScriptedVpnHost& host, const QStringList& scripted = {}) {
  for (const char* method : {"stop", "start", "logConnectionProbe"}) {
    if (!scripted.contains(QLatin1String(method))) {
      host.script(QString::fromLatin1(method), {ScriptedVpnReply::ok()});
    }
  }
}

// One start sequence that reaches running: the engine is down before the start and up after it,
// and the helper sets the routes.
inline void ScriptRunningStart(ScriptedVpnHost& host) {
  host.script(QStringLiteral("isRunning"),
              {ScriptedVpnReply::ok(false), ScriptedVpnReply::ok(true)});
  host.script(QStringLiteral("runHelper"), {HelperOk()});
  ScriptPlainReplies(host);
}

}  // namespace tovi::app::testing
