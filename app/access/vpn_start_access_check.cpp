/*
 * Decides whether a start may go on, in two steps. The first either counts access as verified or
 * puts a request under way, and the second takes that request and turns its reply into a yes or a
 * refusal shown by the host. The host owns this object, so after each wait the code must see that
 * the object still exists before it uses the host.
 */
#include "access/vpn_start_access_check.h"

#include <optional>
#include <utility>

#include "model/access_status.h"
#include "utils/app_logger.h"

namespace tovi::app {
namespace {

constexpr char kUnknownReason[] = "unknown";
constexpr char kDefaultDenial[] = "A valid plan or remaining free allowance is required.";
constexpr char kOperation[] = "_verifyVpnAccessBeforeStart";

// Holds the service and the device uid source itself: a pending request may outlive the check.
QCoro::Task<Json> FetchAccessStatus(std::shared_ptr<ApiService> api,
                                    VpnStartAccessCheck::DeviceUid deviceUid,
                                    std::int64_t serverId) {
  const QString uid = co_await deviceUid();
  Json reply = co_await api->fetchAccessStatus(uid, serverId);
  co_return reply;
}

}  // namespace

VpnStartAccessCheck::VpnStartAccessCheck(VpnAccessCheckHost& host, std::shared_ptr<ApiService> api,
                                         DeviceUid deviceUid, std::shared_ptr<VpnAccessPass> pass)
    : host_(host), api_(std::move(api)), deviceUid_(std::move(deviceUid)), pass_(std::move(pass)) {}

VpnStartAccessCheck::StartAccess VpnStartAccessCheck::_beginStartAccessCheck(
    const VpnServer& server, bool bypassAccessCheckForPlanRecovery) {
  if (bypassAccessCheckForPlanRecovery || pass_->_consumeRecentUiAccessVerification(server.id)) {
    return StartAccess{true, nullptr};
  }
  return StartAccess{false, Flight<Json>::start(_fetchAuthoritativeVpnAccess(server))};
}

QCoro::Task<Json> VpnStartAccessCheck::_fetchAuthoritativeVpnAccess(VpnServer server) {
  // Not a coroutine itself: it passes copies of the members on, so the request never reads this
  // object after a wait.
  return FetchAccessStatus(api_, deviceUid_, server.id);
}

QCoro::Task<bool> VpnStartAccessCheck::_verifyVpnAccessBeforeStart(VpnServer server,
                                                                   PendingAccess pending) {
  // Watched from the frame, because the members cannot be read to find out whether they still
  // exist.
  const std::weak_ptr<const bool> alive = alive_;
  std::optional<Json> reply;
  std::exception_ptr failure;
  try {
    if (pending) {
      reply = co_await pending->result();
    } else {
      reply = co_await _fetchAuthoritativeVpnAccess(server);
    }
  } catch (...) {
    // Kept for later, since co_await is not allowed inside a catch handler and the error text
    // below needs one.
    failure = std::current_exception();
  }
  if (alive.expired()) co_return false;

  if (failure) {
    host_._logError(QString::fromLatin1(kOperation), failure);
    const QString message = co_await host_._friendlyErrorMessage(failure);
    // Fetching the text is another wait, during which the host may have gone.
    if (alive.expired()) co_return false;
    host_._refuseStart(message);
    co_return false;
  }

  const AccessStatus status = AccessStatus::fromJson(*reply);
  if (status.canStart) co_return true;
  // The reason goes only to the log; the user sees the message.
  const QString reason = status.reason.value_or(QString::fromLatin1(kUnknownReason));
  const QString message = status.message.value_or(QString::fromUtf8(kDefaultDenial));
  AppLogger::log(QStringLiteral("VpnProvider access denied before native start: server=") +
                 QString::number(server.id) + QStringLiteral(", reason=") + reason +
                 QStringLiteral(", message=") + message);
  host_._refuseStart(message);
  co_return false;
}

}  // namespace tovi::app
