// The last access check that a screen passed. The start that follows within 15 s for the same
// server skips its own check, once. Measured on the monotonic clock: a wall-clock step must
// neither stretch nor cut the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace tovi::app {

class VpnAccessPass {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  explicit VpnAccessPass(Now now = [] { return std::chrono::steady_clock::now(); });

  void noteAccessVerifiedByUi(std::int64_t serverId);
  // True when this server passed no more than 15 s ago; clears the pass in every case, so a
  // pass serves one start at most.
  bool _consumeRecentUiAccessVerification(std::int64_t serverId);

 private:
  Now now_;
  std::optional<std::int64_t> uiVerifiedServerId_;
  std::optional<std::chrono::steady_clock::time_point> uiVerifiedAt_;
};

}  // namespace tovi::app
