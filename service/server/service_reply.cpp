/*
 * Wraps a value or an error in a JSON object whose "ok" field tells the client which it got.
 */
#include "service_reply.h"

namespace tovi::service {

nlohmann::json BuildOkReply(nlohmann::json value) {
  return nlohmann::json{{"ok", true}, {"result", std::move(value)}};
}

nlohmann::json BuildErrorReply(std::string_view code, std::string_view message) {
  return nlohmann::json{{"code", code}, {"message", message}, {"ok", false}};
}

}  // namespace tovi::service
