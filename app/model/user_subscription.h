// One entry of the account's subscription history.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "utils/json_value.h"

namespace tovi::app {

struct UserSubscription {
  std::int64_t id = 0;
  std::int64_t userId = 0;
  std::optional<std::int64_t> planId;
  std::optional<QString> planName;
  std::optional<QString> subscription;
  std::optional<QString> paymentType;
  std::optional<QString> startedAt;
  std::optional<QString> endsAt;
  std::optional<std::int64_t> priceCents;
  std::optional<QString> currency;
  std::optional<std::int64_t> trafficLimit;
  std::optional<QString> stripeSubscriptionId;
  std::optional<QString> stripePriceId;
  std::optional<QString> notes;

  static UserSubscription fromJson(const Json& object);
  // The 14 keys in their fixed order (payment_type last), absent values as null.
  Json toJson() const;

  bool operator==(const UserSubscription&) const = default;
};

}  // namespace tovi::app
