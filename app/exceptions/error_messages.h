// The user sentences that more than one backend caller uses, kept once.
#pragma once

namespace tovi::app::messages {

inline constexpr char kTimeout[] = "The server is taking too long to respond. Please try again.";
inline constexpr char kGeneric[] = "Something went wrong. Please wait and try again.";
inline constexpr char kNoInternet[] = "There is no internet connection.";
inline constexpr char kSecureConnection[] =
    "A secure connection could not be established. Please try again.";
inline constexpr char kSessionExpired[] = "Your session has expired. Please sign in again.";
inline constexpr char kForbidden[] = "You are not allowed to perform this action.";
inline constexpr char kEmptyResponse[] = "The server returned an empty response.";

}  // namespace tovi::app::messages
