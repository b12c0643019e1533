// Interface LUIDs on Linux: a 64-bit id built from the interface index, never 0.
#pragma once

#include <cstdint>

namespace tovi::os::linux_layer {

inline constexpr std::uint64_t kLuidTag = std::uint64_t{1} << 48;

inline std::uint64_t LuidFromIndex(std::uint32_t index) {
  return kLuidTag | index;
}
inline std::uint32_t IndexFromLuid(std::uint64_t luid) {
  return (luid & ~std::uint64_t{0xffffffff}) == kLuidTag ? static_cast<std::uint32_t>(luid) : 0;
}

}  // namespace tovi::os::linux_layer
