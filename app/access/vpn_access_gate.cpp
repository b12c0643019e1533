#include "access/vpn_access_gate.h"

#include <array>
#include <chrono>
#include <utility>

#include "utils/flight.h"

namespace tovi::app {
namespace {

constexpr std::chrono::milliseconds kAccessRequestLimit{12000};
// A temporary key session can help with these.
constexpr std::array<const char*, 5> kGetKeyReasons = {
    "subscription_required", "free_limit_reached", "plan_expired", "free_device_limit_reached",
    "plan_device_limit_reached"};
constexpr char kFreeLimitReached[] = "free_limit_reached";
constexpr char kPlanExpired[] = "plan_expired";
// The language whose texts any language without a table of its own takes.
constexpr char kFallbackLanguage[] = "ar";

const AppLocalizations& TextsOf(const ScreenContext& context) {
  const QString code = context.languageCode();
  return lookupAppLocalizations(
      AppLocalizations::isSupported(code) ? code : QString::fromLatin1(kFallbackLanguage));
}

// The service lives in this frame: after the gate's time-out the request still runs to its end.
QCoro::Task<Json> FetchAccessStatus(std::unique_ptr<ApiService> api, QString deviceUid,
                                    std::int64_t serverId) {
  Json reply = co_await api->fetchAccessStatus(deviceUid, serverId);
  co_return reply;
}

}  // namespace

VpnAccessGate::VpnAccessGate(std::shared_ptr<VpnAccessPass> pass, DeviceUid deviceUid,
                             RequestTemporaryKeyAccess requestTemporaryKeyAccess,
                             ApiServiceFactory makeApiService, TimeScale scale)
    : pass_(std::move(pass)),
      deviceUid_(std::move(deviceUid)),
      requestTemporaryKeyAccess_(std::move(requestTemporaryKeyAccess)),
      makeApiService_(makeApiService ? std::move(makeApiService) : ApiServiceFactory([] {
        return std::make_unique<ApiService>();
      })),
      scale_(scale) {}

QCoro::Task<bool> VpnAccessGate::ensureVpnAccessAllowed(std::shared_ptr<ScreenContext> context,
                                                        VpnServer server) {
  // Everything used after a wait is copied first: the gate and the screen may be gone by then.
  const AppLocalizations& texts = TextsOf(*context);
  const std::weak_ptr<ScreenContext> screen = context;
  context.reset();
  const std::shared_ptr<VpnAccessPass> pass = pass_;
  const RequestTemporaryKeyAccess requestTemporaryKeyAccess = requestTemporaryKeyAccess_;
  const std::chrono::milliseconds limit = scale_(kAccessRequestLimit);
  std::unique_ptr<ApiService> api = makeApiService_();
  const DeviceUid deviceUid = deviceUid_;

  const QString uid = co_await deviceUid();
  QCoro::Task<Json> request = FetchAccessStatus(std::move(api), uid, server.id);
  const Json reply = co_await withTimeout(std::move(request), limit);

  const std::shared_ptr<ScreenContext> shown = screen.lock();
  if (!shown || !shown->mounted()) co_return false;
  const AccessStatus status = AccessStatus::fromJson(reply);
  if (status.canStart) {
    pass->noteAccessVerifiedByUi(server.id);
    co_return true;
  }

  SnackBar snackBar;
  snackBar.text = _localizedDenialMessage(texts, status);
  if (_offersGetKey(status.reason.value_or(QString()))) {
    snackBar.actionLabel = texts.text(QStringLiteral("getKey"));
    // Weakly: the snack bar lives on the screen it would otherwise keep.
    snackBar.onAction = [screen, requestTemporaryKeyAccess] {
      if (std::shared_ptr<ScreenContext> pressed = screen.lock()) {
        requestTemporaryKeyAccess(std::move(pressed));
      }
    };
    snackBar.autoHide = std::nullopt;
  }
  shown->showFloatingSnackBar(std::move(snackBar));
  co_return false;
}

bool VpnAccessGate::_offersGetKey(const QString& reason) {
  for (const char* offered : kGetKeyReasons) {
    if (reason == QLatin1String(offered)) return true;
  }
  return false;
}

QString VpnAccessGate::_localizedDenialMessage(const AppLocalizations& texts,
                                               const AccessStatus& status) {
  const QString reason = status.reason.value_or(QString());
  if (reason == QLatin1String(kFreeLimitReached)) {
    return texts.text(QStringLiteral("freeTrafficEndedError"));
  }
  if (reason == QLatin1String(kPlanExpired)) {
    return texts.text(QStringLiteral("subscriptionExpiredError"));
  }
  // A blank message would show an empty snack bar.
  if (status.message && !status.message->trimmed().isEmpty()) return *status.message;
  return texts.text(QStringLiteral("vpnCannotStartError"));
}

}  // namespace tovi::app
