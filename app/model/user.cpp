/*
 * Converts the account between JSON and the struct, with one reading rule per key. Both directions
 * spell out the same key names, so a key renamed on one side must be renamed on the other, or a
 * cached account no longer reads back in full.
 */
#include "model/user.h"

#include "model/json_rules.h"

namespace tovi::app {

User User::fromJson(const Json& object) {
  using namespace rules;
  User user;
  // The id is the one key that must be present; an absent or null value elsewhere gives a default
  // or none.
  user.id = intRequired(object, "id");
  // The uuid, name and email must be strings when present, so a number throws, whereas code
  // accepts other types through its text form.
  user.uuid = textOrEmpty(object, "uuid");
  user.code = textFormOptional(object, "code");
  user.name = textOrEmpty(object, "name");
  user.email = textOrEmpty(object, "email");
  user.active = flagZeroFalse(object, "active");
  user.isAdmin = flagZeroFalse(object, "is_admin");
  // None stays distinct from 0 here, unlike the plan's traffic limit, where an absent value
  // becomes 0.
  user.trafficUsed = intOptional(object, "traffic_used");
  user.trafficLimit = intOptional(object, "traffic_limit");
  user.subscription = textFormOptional(object, "subscription");
  user.planId = intOptional(object, "plan_id");
  user.stripeCustomerId = textFormOptional(object, "stripe_customer_id");
  user.stripeSubscriptionId = textFormOptional(object, "stripe_subscription_id");
  // The subscription times are kept as text and not parsed, so a malformed one is not noticed
  // here.
  user.subscriptionStartedAt = textFormOptional(object, "subscription_started_at");
  user.subscriptionEndsAt = textFormOptional(object, "subscription_ends_at");
  user.subscriptionRenewedAt = textFormOptional(object, "subscription_renewed_at");
  user.subscriptionCanceledAt = textFormOptional(object, "subscription_canceled_at");
  return user;
}

Json User::toJson() const {
  using rules::optionalToJson;
  Json object = Json::object();
  object["id"] = id;
  object["uuid"] = rules::toJson(uuid);
  // An absent value is written as null, which the optional readers turn back into none.
  object["code"] = optionalToJson(code);
  object["name"] = rules::toJson(name);
  object["email"] = rules::toJson(email);
  object["active"] = active;
  object["is_admin"] = isAdmin;
  object["traffic_used"] = optionalToJson(trafficUsed);
  object["traffic_limit"] = optionalToJson(trafficLimit);
  object["subscription"] = optionalToJson(subscription);
  object["plan_id"] = optionalToJson(planId);
  object["stripe_customer_id"] = optionalToJson(stripeCustomerId);
  object["stripe_subscription_id"] = optionalToJson(stripeSubscriptionId);
  object["subscription_started_at"] = optionalToJson(subscriptionStartedAt);
  object["subscription_ends_at"] = optionalToJson(subscriptionEndsAt);
  object["subscription_renewed_at"] = optionalToJson(subscriptionRenewedAt);
  object["subscription_canceled_at"] = optionalToJson(subscriptionCanceledAt);
  return object;
}

}  // namespace tovi::app
