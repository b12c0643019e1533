#include "tovi/common/compact_json.h"

namespace tovi {

std::string DumpCompactJson(const nlohmann::json& value) {
  // nlohmann::json keeps object members in a std::map: the dump is already in key order.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace tovi
