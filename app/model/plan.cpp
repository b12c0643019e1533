/*
 * Converts a plan between its JSON record and the struct. Reading tolerates an unusable id and
 * texts of other types, but a price, traffic limit or device count that is neither null nor a
 * whole number throws TypeError.
 */
#include "model/plan.h"

#include "model/json_rules.h"

namespace tovi::app {

Plan Plan::fromJson(const Json& object) {
  using namespace rules;
  Plan plan;
  const Json& id = at(object, "id");
  if (isWholeNumber(id)) {
    plan.id = id.get<std::int64_t>();
  } else if (!id.is_null()) {
    // An id that is not a JSON integer is read through its text form; if that is no whole number,
    // the id stays none.
    plan.id = parseWholeNumber(textForm(id));
  }
  plan.key = textFormOr(object, "key");
  plan.name = textFormOr(object, "name");
  plan.priceCents = intOrZero(object, "price_cents");
  plan.currency = textFormOr(object, "currency");
  plan.interval = textFormOr(object, "interval");
  plan.stripePriceId = textFormOr(object, "stripe_price_id");
  plan.trafficLimit = intOrZero(object, "traffic_limit");
  plan.devicesNumber = intOrZero(object, "devices_number");
  return plan;
}

// All nine keys are written, a missing id as null, which fromJson reads back as none.
Json Plan::toJson() const {
  Json object = Json::object();
  object["id"] = rules::optionalToJson(id);
  object["key"] = rules::toJson(key);
  object["name"] = rules::toJson(name);
  object["price_cents"] = priceCents;
  object["currency"] = rules::toJson(currency);
  object["interval"] = rules::toJson(interval);
  object["stripe_price_id"] = rules::toJson(stripePriceId);
  object["traffic_limit"] = trafficLimit;
  object["devices_number"] = devicesNumber;
  return object;
}

}  // namespace tovi::app
