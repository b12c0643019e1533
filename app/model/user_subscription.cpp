/*
 * Converts one subscription record between JSON and the struct, with one key per field in both
 * directions. Reading hands each key to a shared rule that fits its type and tells whether the
 * value is required; writing passes the optional members through optionalToJson, so the set of
 * keys written does not depend on which values are there.
 */
#include "model/user_subscription.h"

#include "model/json_rules.h"

namespace tovi::app {

UserSubscription UserSubscription::fromJson(const Json& object) {
  using namespace rules;
  UserSubscription entry;
  // Only the two ids use the required rule; the other twelve keys go to optional members.
  entry.id = intRequired(object, "id");
  entry.userId = intRequired(object, "user_id");
  entry.planId = intOptional(object, "plan_id");
  entry.planName = textOptional(object, "plan_name");
  entry.subscription = textOptional(object, "subscription");
  entry.startedAt = textOptional(object, "started_at");
  entry.endsAt = textOptional(object, "ends_at");
  entry.priceCents = intOptional(object, "price_cents");
  entry.currency = textOptional(object, "currency");
  entry.trafficLimit = intOptional(object, "traffic_limit");
  entry.stripeSubscriptionId = textOptional(object, "stripe_subscription_id");
  entry.stripePriceId = textOptional(object, "stripe_price_id");
  entry.notes = textOptional(object, "notes");
  entry.paymentType = textOptional(object, "payment_type");
  return entry;
}

Json UserSubscription::toJson() const {
  using rules::optionalToJson;
  Json object = Json::object();
  // A key added here needs its line in fromJson too, or its value is lost on a round trip.
  object["id"] = id;
  object["user_id"] = userId;
  object["plan_id"] = optionalToJson(planId);
  object["plan_name"] = optionalToJson(planName);
  object["subscription"] = optionalToJson(subscription);
  object["started_at"] = optionalToJson(startedAt);
  object["ends_at"] = optionalToJson(endsAt);
  object["price_cents"] = optionalToJson(priceCents);
  object["currency"] = optionalToJson(currency);
  object["traffic_limit"] = optionalToJson(trafficLimit);
  object["stripe_subscription_id"] = optionalToJson(stripeSubscriptionId);
  object["stripe_price_id"] = optionalToJson(stripePriceId);
  object["notes"] = optionalToJson(notes);
  object["payment_type"] = optionalToJson(paymentType);
  return object;
}

}  // namespace tovi::app
