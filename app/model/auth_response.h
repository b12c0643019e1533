// The account part of a sign-in answer. The token itself is checked but not kept here: the
// session holder stores it.
#pragma once

#include "model/user.h"
#include "utils/json_value.h"

namespace tovi::app {

struct AuthResponse {
  User user;

  // Throws TypeError unless accessToken is a text and user an object.
  static AuthResponse fromJson(const Json& object);
};

}  // namespace tovi::app
