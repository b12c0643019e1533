/*
 * Fills a fake backend with the answers of a small demo service. Most routes get JSON text built
 * once, at installation, and repeat it whatever the request says. Login, token refresh and device
 * registration are handlers that compute each reply from the request or from a running count. The
 * backend calls handlers on its serving threads without holding its own lock, so the token serial
 * is atomic and the device table has a mutex. The handlers hold both through shared pointers,
 * which keep that state alive as long as the routes.
 */
#include "demo_data.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace tovi::tools {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kTokenMinutes = 60;

Json Server(int id, const char* name, const char* country, const char* flag,
            const DemoServerAddress& address) {
  // Ids count from 1, so the first server gets the given port itself: with port 8443, ids 1, 2 and
  // 3 give 8443, 8444 and 8445, or 8443 for all three with samePort.
  const int port = address.samePort ? address.port : address.port + id - 1;
  return Json{{"id", id},
              {"name", name},
              {"host", address.host},
              {"port", port},
              {"type", "vless"},
              {"cert_domain", "www.example.com"},
              {"fingerprint", "chrome"},
              {"public_key", "demo-public-key"},
              {"short_id", "0123abcd"},
              {"country", country},
              {"flag", flag},
              {"latency", 0},
              {"server_Payment_type", "free"},
              {"traffic_used", 0},
              {"traffic_limit", 0},
              {"available", true},
              {"sni", "www.example.com"},
              {"uuid", "00000000-0000-4000-8000-000000000001"},
              {"ptype", "tcp"},
              {"security", "reality"},
              {"flow", "xtls-rprx-vision"},
              {"encryption", "none"},
              {"allow_fragment_fallback", true},
              {"xhttp_enabled", false}};
}

Json User(const std::string& code) {
  return Json{{"id", 1},
              {"uuid", "00000000-0000-4000-8000-000000000001"},
              {"code", code},
              {"name", "Demo user"},
              {"email", "demo@example.com"},
              {"active", true},
              {"is_admin", false},
              {"traffic_used", 1048576},
              {"traffic_limit", 10737418240LL},
              {"subscription", "active"},
              {"plan_id", 1}};
}

FakeReply Ok(const Json& body) {
  return FakeReply{200, body.dump()};
}

// Both logins and refreshes draw on the same serial, so no two replies of one installation carry
// the same pair.
FakeReply Tokens(std::atomic<int>& serial, const Json& extra) {
  // Read once into n: both tokens carry the same number even when another request raises the
  // serial meanwhile.
  const int n = ++serial;
  Json body{{"accessToken", "demo-access-" + std::to_string(n)},
            {"refreshToken", "demo-refresh-" + std::to_string(n)},
            {"expiresInMinutes", kTokenMinutes}};
  // Merges the top-level keys of extra into the body; an empty object, as the refresh passes, adds
  // nothing.
  body.update(extra);
  return Ok(body);
}

// Registration as a real backend completes it: a device id per device uid, and the device's
// provisioned proxy-core client (a client id and an e-mail tag).
class DemoDevices {
 public:
  FakeReply Register(const RecordedRequest& request) {
    // With exceptions off, malformed JSON gives a discarded value, which is not an object, so it
    // ends in the 422 below like a missing uid.
    const Json body = Json::parse(request.body, nullptr, false);
    const std::string uid = body.is_object() ? body.value("device_uid", "") : "";
    if (uid.empty()) return FakeReply{422, R"({"message":"device_uid is required."})"};
    int id = 0;
    {
      // Held over both the size and the insertion, so two new devices registering at once can't
      // get the same id.
      std::lock_guard lock(mutex_);
      // A known uid keeps its id; a new one gets the size before insertion plus one, so 1, then 2.
      // Ids stay unique because entries are never erased.
      auto [entry, added] = ids_.try_emplace(uid, static_cast<int>(ids_.size()) + 1);
      id = entry->second;
    }
    // The text takes 24 characters of prefix, 12 digits and the terminator, 37 in all; id 7 ends
    // in 000000000007.
    char clientId[40];
    std::snprintf(clientId, sizeof clientId, "00000000-0000-4000-9000-%012d", id);
    return Ok(Json{{"success", true},
                   {"device_id", id},
                   {"registration_status", "full"},
                   {"provisioning_complete", true},
                   {"device_uid", uid},
                   {"device_uid_source", body.value("device_uid_source", "")},
                   {"xray_client_uuid", clientId},
                   {"xray_email", "device-" + std::to_string(id) + "@demo.tovi-connect"}});
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> ids_;
};

}  // namespace

// Replaces the handler or replies already set for these routes and leaves others alone. Calling it
// again starts the token serial and device ids afresh.
void InstallDemo(FakeBackend& backend, const DemoServerAddress& servers) {
  // Shared because the backend copies a handler before calling it: every copy must raise the same
  // counter, and an atomic can't be copied.
  auto serial = std::make_shared<std::atomic<int>>(0);
  backend.SetHandler("POST", "/api/login_by_code", [serial](const RecordedRequest& request) {
    Json body = Json::parse(request.body, nullptr, false);
    const std::string code = body.is_object() ? body.value("code", "") : "";
    // The match is exact, case included. A body that isn't a JSON object leaves the code empty,
    // which matches none and gives the 401.
    for (const char* known : kDemoAccessCodes) {
      if (code == known) return Tokens(*serial, Json{{"user", User(code)}});
    }
    return FakeReply{401, R"({"message":"The access code is incorrect or expired."})"};
  });
  // The request isn't looked at: a refresh after the first login answers with demo-access-2 and
  // demo-refresh-2.
  backend.SetHandler("POST", "/api/refresh",
                     [serial](const RecordedRequest&) { return Tokens(*serial, Json::object()); });
  backend.SetReply("GET", "/api/me", Ok(User(kDemoAccessCodes[0])));
  backend.SetReply("GET", "/api/vpn/servers",
                   Ok(Json{{"servers",
                            {Server(1, "Frankfurt", "Germany", "DE", servers),
                             Server(2, "Amsterdam", "Netherlands", "NL", servers),
                             Server(3, "Helsinki", "Finland", "FI", servers)}}}));
  auto devices = std::make_shared<DemoDevices>();
  backend.SetHandler("POST", "/api/device/register", [devices](const RecordedRequest& request) {
    return devices->Register(request);
  });
  backend.SetReply("POST", "/api/device/attach-user", Ok(Json{{"attached", true}}));
  backend.SetReply("POST", "/api/device/access-status",
                   Ok(Json{{"can_start", true}, {"reason", "ok"}, {"message", ""}}));
  backend.SetReply("POST", "/api/device/temp-key-session",
                   Ok(Json{{"allowed", true}, {"duration_seconds", 600}, {"remaining", 1}}));
  backend.SetReply("POST", "/api/device/usage",
                   Ok(Json{{"download_bytes", 52428800}, {"upload_bytes", 5242880}}));
  backend.SetReply(
      "GET", "/api/user/usage-total",
      Ok(Json{{"download_bytes", 104857600}, {"upload_bytes", 10485760}, {"devices_count", 1}}));
  // The additional braces around the plan make the value an array holding one object, not the
  // object itself.
  backend.SetReply("GET", "/api/plans",
                   Ok(Json{{"plans",
                            {{{"id", 1},
                              {"key", "monthly"},
                              {"name", "Monthly"},
                              {"price_cents", 499},
                              {"currency", "USD"},
                              {"interval", "month"},
                              {"stripe_price_id", "price_demo"},
                              {"traffic_limit", 10737418240LL},
                              {"devices_number", 3}}}}}));
  backend.SetReply("GET", "/api/account/subscription-history",
                   Ok(Json{{"data",
                            {{{"id", 1},
                              {"user_id", 1},
                              {"plan_id", 1},
                              {"plan_name", "Monthly"},
                              {"subscription", "active"},
                              {"payment_type", "card"}}}}}));
  backend.SetReply("GET", "/api/settings/telegram-url",
                   Ok(Json{{"url", "https://t.me/tovi_connect_demo"}}));
  backend.SetReply("POST", "/api/device/log-error", Ok(Json{{"ok", true}}));
}

}  // namespace tovi::tools
