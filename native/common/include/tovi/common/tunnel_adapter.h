// The service's TUN adapter: the network manager creates it by this name with this MTU, and the
// proxy core's TUN inbound opens it by the same name with the same MTU.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovi {

inline constexpr std::u16string_view kTunnelAdapterName = u"zuzavuzeroz0";
inline constexpr std::uint32_t kTunnelMtu = 1280;

}  // namespace tovi
