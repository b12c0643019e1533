// One call on a method channel: the method's name and its argument value, if it has one.
#pragma once

#include <QString>
#include <QVariant>

#include <optional>

namespace tovi::channel {

struct MethodCall {
  QString method;
  // Absent when the caller gave no argument value at all; an invalid QVariant is the null value.
  std::optional<QVariant> arguments;
};

}  // namespace tovi::channel
