// The message a backend reply carries for a failed call: its "message", else the first usable
// entry of its "errors" object.
#pragma once

#include <QString>

#include <optional>

#include "utils/json_value.h"

namespace tovi::app {

std::optional<QString> serverText(const Json& reply);

}  // namespace tovi::app
