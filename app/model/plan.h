// One subscription plan of the plans list.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "utils/json_value.h"

namespace tovi::app {

// After reading, a missing text is empty and a missing amount is 0; only id keeps absence apart
// from a value.
struct Plan {
  std::optional<std::int64_t> id;
  QString key;
  QString name;
  // Counted in hundredths, so no fraction is stored.
  std::int64_t priceCents = 0;
  QString currency;
  QString interval;
  QString stripePriceId;
  std::int64_t trafficLimit = 0;  // bytes
  std::int64_t devicesNumber = 0;

  static Plan fromJson(const Json& object);
  Json toJson() const;

  bool operator==(const Plan&) const = default;
};

}  // namespace tovi::app
