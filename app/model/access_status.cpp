/*
 * Reads the access answer so that missing keys, or a reply that is no object, give a refusal
 * without texts instead of an error.
 */
#include "model/access_status.h"

#include "model/json_rules.h"

namespace tovi::app {

AccessStatus AccessStatus::fromJson(const Json& reply) {
  AccessStatus status;
  const Json& canStart = rules::at(reply, "can_start");
  status.canStart = canStart.is_boolean() && canStart.get<bool>();
  status.reason = rules::textFormOptional(reply, "reason");
  status.message = rules::textFormOptional(reply, "message");
  return status;
}

}  // namespace tovi::app
