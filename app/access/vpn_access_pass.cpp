#include "access/vpn_access_pass.h"

#include <utility>

namespace tovi::app {
namespace {

// Inclusive; counted in whole microseconds, so 15 s and a fraction of one still count.
constexpr std::chrono::microseconds kUiPassLifetime{15'000'000};

}  // namespace

VpnAccessPass::VpnAccessPass(Now now) : now_(std::move(now)) {}

void VpnAccessPass::noteAccessVerifiedByUi(std::int64_t serverId) {
  uiVerifiedServerId_ = serverId;
  uiVerifiedAt_ = now_();
}

bool VpnAccessPass::_consumeRecentUiAccessVerification(std::int64_t serverId) {
  const std::optional<std::int64_t> verifiedId = std::exchange(uiVerifiedServerId_, std::nullopt);
  const auto verifiedAt = std::exchange(uiVerifiedAt_, std::nullopt);
  if (verifiedId != serverId || !verifiedAt) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now_() - *verifiedAt);
  return elapsed <= kUiPassLifetime;
}

}  // namespace tovi::app
