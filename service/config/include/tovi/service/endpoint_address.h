// The VPN server's address as the bypass route and the proxy core need it: an IPv4 text.
#pragma once

#include <chrono>
#include <string>

#include "tovi/os/name_lookup.h"

namespace tovi::service {

// Handed to the lookup; our own wait is a little longer, so the lookup normally ends first.
inline constexpr std::chrono::milliseconds kEndpointLookupHint{3000};
inline constexpr std::chrono::milliseconds kEndpointLookupWait{3500};

// An IPv4 or IPv6 literal is returned unchanged; a host name becomes the dotted-decimal text of
// its first IPv4 address. Raises "Cannot create DNS lookup event" or "VPN endpoint DNS lookup
// failed. Error=<code>" (10060 when the lookup outlived the wait).
std::string ResolveEndpointIPv4(const std::string& host,
                                os::NameLookup& lookup = os::SystemNameLookup());

}  // namespace tovi::service
