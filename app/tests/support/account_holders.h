// The account page's holders, real ones, against the fake backend: the session (tokens stored,
// the account from GET /api/me), account and device usage, history and plans; with the answers
// of an administrator who has full data.
#pragma once

#include <QString>
#include <QUrl>

#include <memory>
#include <string>

#include "fake_backend.h"
#include "light_color_scheme.h"
#include "memory_preferences_store.h"
#include "providers/api_provider.h"
#include "providers/auth_provider.h"
#include "providers/device_usage_provider.h"
#include "providers/subscription_history_provider.h"
#include "providers/user_usage_provider.h"
#include "scripted_identity_channel.h"
#include "signed_in_backend.h"
#include "theme/theme_controller.h"
#include "ui/shared/navigation_model.h"
#include "ui/shared/snack_bar_service.h"
#include "utils/time_scale.h"

namespace tovi::app::testing {

// Shared by the replies below and by tests that count requests, so both name the same path.
inline constexpr char kMePath[] = "/api/me";
inline constexpr char kPlansPath[] = "/api/plans";
inline constexpr char kUsageTotalPath[] = "/api/user/usage-total";
inline constexpr char kDeviceUsagePath[] = "/api/device/usage";
inline constexpr char kHistoryPath[] = "/api/account/subscription-history";
inline constexpr char kTelegramPath[] = "/api/settings/telegram-url";

// The ids tie the answers together: account 42 is the user_id in the history, and plan_id 7 is
// found in both the plans and the newest history entry. Change them together.
inline constexpr char kAdminAccount[] =
    R"({"id":42,"uuid":"7d0c1a52-3f7e-4c1e-9b1a-2f4d6e8a0b42","code":"ADM-7731",)"
    R"("name":"Mina Karimi","email":"mina.karimi@example.com","active":true,"is_admin":true,)"
    R"("subscription":"active","plan_id":7,)"
    R"("subscription_started_at":"2025-01-05T08:30:00Z",)"
    R"("subscription_ends_at":"2026-01-05T08:30:00Z",)"
    R"("subscription_renewed_at":"2025-06-05T08:30:00Z","subscription_canceled_at":null})";
// Prices are in cents, 999 being 9.99, and limits in bytes: 21474836480 is 20 GiB and 107374182400
// is 100 GiB.
inline constexpr char kPlans[] =
    R"({"plans":[{"id":3,"key":"basic","name":"Basic","price_cents":499,"currency":"usd",)"
    R"("interval":"month","traffic_limit":21474836480},)"
    R"({"id":7,"key":"pro","name":"Pro Monthly","price_cents":999,"currency":"usd",)"
    R"("interval":"month","traffic_limit":107374182400}]})";
// 5 GiB down and 1 GiB up, 6 GiB together: 6% of the 100 GiB that plan 7 allows.
inline constexpr char kUsageTotal[] =
    R"({"download_bytes":5368709120,"upload_bytes":1073741824,"devices_count":3})";
// 1.5 GiB down and 256 MiB up, less than the account's totals, as for one device of its three.
inline constexpr char kDeviceUsage[] = R"({"download_bytes":1610612736,"upload_bytes":268435456})";
// The first entry has every field filled. The second covers the gaps: no plan, end, currency or
// limit, a price of 0, and notes of spaces only.
inline constexpr char kHistory[] =
    R"([{"id":11,"user_id":42,"plan_id":7,"plan_name":"Pro Monthly","subscription":"active",)"
    R"("started_at":"2025-06-05T08:30:00Z","ends_at":"2026-01-05T08:30:00Z","price_cents":999,)"
    R"("currency":"usd","traffic_limit":107374182400,"notes":"Renewed by card"},)"
    R"({"id":10,"user_id":42,"plan_id":null,"plan_name":null,"subscription":"canceled",)"
    R"("started_at":"2025-01-05T08:30:00Z","ends_at":null,"price_cents":0,"currency":null,)"
    R"("traffic_limit":null,"notes":"   "}])";

// An administrator with an account, a plan among two, usage, device usage and two history
// entries.
inline void ServeFullAccount(tools::FakeBackend& backend) {
  backend.SetReply("GET", kMePath, tools::FakeReply{200, kAdminAccount});
  backend.SetReply("GET", kPlansPath, tools::FakeReply{200, kPlans});
  backend.SetReply("GET", kUsageTotalPath, tools::FakeReply{200, kUsageTotal});
  // Device usage is asked for with POST, unlike the other four; a reply set for GET would not be
  // the one served.
  backend.SetReply("POST", kDeviceUsagePath, tools::FakeReply{200, kDeviceUsage});
  backend.SetReply("GET", kHistoryPath, tools::FakeReply{200, kHistory});
}

// The plans fail; the account's own cards are refused (nobody is signed in).
inline void ServePlansFailedSignedOut(tools::FakeBackend& backend) {
  // A server error for the plans and a 401 for the account's data, so a page can be seen to treat
  // the two differently. The reply for GET /api/me is not touched here.
  backend.SetReply("GET", kPlansPath, tools::FakeReply{500, "{}"});
  backend.SetReply("GET", kUsageTotalPath, tools::FakeReply{401, "{}"});
  // Still answered, since usage by device does not depend on an account.
  backend.SetReply("POST", kDeviceUsagePath, tools::FakeReply{200, kDeviceUsage});
  backend.SetReply("GET", kHistoryPath, tools::FakeReply{401, "{}"});
}

// The order of the members matters: session, preferences and identity come first because the
// holders after them are built from these, and they are destroyed last.
struct AccountHolders {
  explicit AccountHolders(TimeScale scale = TimeScale{0.05}) : session(scale) {}

  // The administrator with full data; the session is to be remembered.
  void ServeFullAccount() {
    preferences->setValue(QStringLiteral("remember_me"), true);
    // The qualifier is needed: inside the struct the plain name finds this method, which takes no
    // argument, and hides the free function.
    testing::ServeFullAccount(backend);
  }

  // Nobody is signed in (no tokens, the session is not remembered) and the plans fail.
  void ServeNoUserPlansFailed() {
    // The session starts with tokens stored, so they are removed as well as the wish to be
    // remembered.
    session.store->values.clear();
    preferences->setValue(QStringLiteral("remember_me"), false);
    ServePlansFailedSignedOut(backend);
  }

  // The requests the backend has received so far; compare with an earlier count to see what one
  // step caused.
  size_t Count(const char* method, const char* path) const {
    return backend.Requests(method, path).size();
  }

  SignedInBackend session;
  tools::FakeBackend& backend = session.backend;
  // One store for auth, the device identity and the theme, so the remember_me set above is the one
  // auth reads.
  std::shared_ptr<MemoryPreferencesStore> preferences = std::make_shared<MemoryPreferencesStore>();
  ScriptedIdentityChannel identity{QStringLiteral("machine")};
  // Built on session.store itself, not a second store, so tokens cleared there are gone for auth
  // too.
  AuthProvider auth{preferences,      session.store,
                    identity.channel, QUrl(QString::fromStdString(backend.BaseUrl())),
                    session.online,   session.scale};
  UserUsageProvider userUsage{session.Api()};
  // Runs on the system clock, so speeds derived here depend on real time between loads; tests
  // should rely on totals.
  DeviceUsageProvider deviceUsage{
      DeviceIdentityService(preferences, identity.channel, session.scale), session.Api(),
      Clock::system(), session.scale};
  SubscriptionHistoryProvider history{session.Api()};
  // Captures this to make a service on demand, so the struct must stay where it was built.
  ApiProvider api{[this] { return session.Api(); }};
  ThemeController theme{preferences, std::make_unique<LightColorScheme>()};
  SnackBarService snackBars{session.scale};
  NavigationModel navigation;
};

}  // namespace tovi::app::testing
