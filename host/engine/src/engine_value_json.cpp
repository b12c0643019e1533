/*
 * Converts channel values to JSON and back by recursing through lists and maps. A round trip can
 * change a value: a 32-bit 7 returns as a 64-bit 7, and map entries return in key order, because
 * nlohmann's default object sorts its keys.
 */
#include "tovi/host/engine/engine_value_json.h"

#include <stdexcept>
#include <variant>

namespace tovi::host::engine {

namespace {

using nlohmann::json;

constexpr char kUnsupportedArgumentText[] = "Unsupported Windows method argument";

template <typename T>
inline constexpr bool kIsTypedList =
    std::is_same_v<T, std::vector<std::uint8_t>> || std::is_same_v<T, std::vector<std::int32_t>> ||
    std::is_same_v<T, std::vector<std::int64_t>> || std::is_same_v<T, std::vector<float>> ||
    std::is_same_v<T, std::vector<double>>;

}  // namespace

json EngineValueToJson(const EngineValue& value) {
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (kIsTypedList<T>) {
          // Raised at any depth, so one typed list inside a nested map or list ends the whole
          // conversion with no partial result.
          throw std::invalid_argument(kUnsupportedArgumentText);
        } else if constexpr (std::is_same_v<T, EngineList>) {
          // Starting from an explicit array keeps an empty list as [], where a default json would
          // stay null. The object below is made the same way for {}.
          json array = json::array();
          for (const EngineValue& element : v) array.push_back(EngineValueToJson(element));
          return array;
        } else if constexpr (std::is_same_v<T, EngineMap>) {
          json object = json::object();
          for (const auto& [key, element] : v) {
            // Assignment by key means a repeated key keeps its last value: entries ("a", 1) and
            // ("a", 2) give {"a":2}.
            object[std::get<std::string>(key)] = EngineValueToJson(element);
          }
          return object;
        } else {
          return v;
        }
      },
      static_cast<const EngineValueVariant&>(value));
}

EngineValue JsonToEngineValue(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return {};
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
      return value.get<std::int64_t>();
    case json::value_t::number_unsigned:
      // The parser marks non-negative integers as unsigned, so 7 arrives here and -7 in the case
      // above; both leave as std::int64_t.
      return static_cast<std::int64_t>(value.get<std::uint64_t>());
    case json::value_t::number_float:
      return value.get<double>();
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::array: {
      EngineList list;
      list.reserve(value.size());
      for (const json& element : value) list.push_back(JsonToEngineValue(element));
      return list;
    }
    case json::value_t::object: {
      EngineMap map;
      for (auto it = value.begin(); it != value.end(); ++it) {
        map.emplace_back(EngineValue(it.key()), JsonToEngineValue(it.value()));
      }
      return map;
    }
    default:
      // Binary values and discarded parses never come out of a reply's text.
      throw std::invalid_argument("reply value has no channel type");
  }
}

}  // namespace tovi::host::engine
