// The values the stand-in UI engine's channels carry: the types of the standard method codec.
// Maps keep the order the sender gave and may have keys of any of these types.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tovi::host::engine {

class EngineValue;
using EngineList = std::vector<EngineValue>;
using EngineMap = std::vector<std::pair<EngineValue, EngineValue>>;

using EngineValueVariant =
    std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string,
                 std::vector<std::uint8_t>, std::vector<std::int32_t>, std::vector<std::int64_t>,
                 std::vector<float>, std::vector<double>, EngineList, EngineMap>;

class EngineValue : public EngineValueVariant {
 public:
  using EngineValueVariant::EngineValueVariant;
  EngineValue(const char* text) : EngineValueVariant(std::string(text)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(*this); }
  friend bool operator==(const EngineValue& a, const EngineValue& b) {
    return static_cast<const EngineValueVariant&>(a) == static_cast<const EngineValueVariant&>(b);
  }
};

}  // namespace tovi::host::engine
