// The signed-in account, from sign-in answers and the account request; cached as JSON.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "utils/json_value.h"

namespace tovi::app {

struct User {
  std::int64_t id = 0;
  QString uuid;
  std::optional<QString> code;
  QString name;
  QString email;
  bool active = false;
  bool isAdmin = false;
  std::optional<std::int64_t> trafficUsed;
  std::optional<std::int64_t> trafficLimit;
  std::optional<QString> subscription;
  std::optional<std::int64_t> planId;
  std::optional<QString> stripeCustomerId;
  std::optional<QString> stripeSubscriptionId;
  std::optional<QString> subscriptionStartedAt;
  std::optional<QString> subscriptionEndsAt;
  std::optional<QString> subscriptionRenewedAt;
  std::optional<QString> subscriptionCanceledAt;

  // Throws TypeError when a key breaks its rule.
  static User fromJson(const Json& object);
  // All 17 keys in their fixed order, absent values as null.
  Json toJson() const;

  bool operator==(const User&) const = default;
};

}  // namespace tovi::app
