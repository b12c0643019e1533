/*
 * Writes JSON values compactly and checks the nesting of raw text in a single pass that needs no
 * parser.
 */
#include "tovi/common/compact_json.h"

namespace tovi {

std::string DumpCompactJson(const nlohmann::json& value) {
  // nlohmann::json keeps object members in a std::map: the dump is already in key order.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

bool NestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      // In "a\"[" the escaped quote does not end the string, so the bracket is not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // With a limit of 100, the 101st open level stops the scan.
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace tovi
