/*
 * Checks both parts of a sign-in answer before the account is read; a missing key reads as null
 * and fails like a wrong type.
 */
#include "model/auth_response.h"

#include "exceptions/type_error.h"
#include "model/json_rules.h"

namespace tovi::app {

AuthResponse AuthResponse::fromJson(const Json& object) {
  if (!rules::at(object, "accessToken").is_string()) {
    throw TypeError("type is not a subtype of type 'String' (key accessToken)");
  }
  const Json& user = rules::at(object, "user");
  if (!user.is_object()) throw TypeError("type is not a subtype of type 'Map' (key user)");
  return AuthResponse{User::fromJson(user)};
}

}  // namespace tovi::app
