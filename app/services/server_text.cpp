/*
 * Both sources of text pass through one helper, so a null, blank or whitespace-only "message"
 * counts as missing and the search moves on to "errors".
 */
#include "services/server_text.h"

namespace tovi::app {
namespace {

std::optional<QString> NonEmpty(const Json& value) {
  if (value.is_null()) return std::nullopt;
  const QString text = textForm(value).trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<QString> serverText(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  if (auto found = reply.find("message"); found != reply.end()) {
    if (auto text = NonEmpty(*found)) return text;
  }
  auto errors = reply.find("errors");
  if (errors == reply.end() || !errors->is_object()) return std::nullopt;
  for (const auto& [key, value] : errors->items()) {
    // With {"name": ["Taken", "Too short"]} the answer is "Taken"; an empty array skips this step.
    if (value.is_array() && !value.empty()) {
      if (auto text = NonEmpty(value.front())) return text;
    }
    if (auto text = NonEmpty(value)) return text;
  }
  return std::nullopt;
}

}  // namespace tovi::app
