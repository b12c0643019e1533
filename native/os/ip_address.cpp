// Numeric address parsing is the same call on both platforms; only its header differs.
#ifdef _WIN32
#include <winsock2.h>

#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <string>

#include "tovi/os/network_stack.h"

namespace tovi::os {

bool ParseIpAddress(AddressFamily family, std::string_view text, IpAddress& out) {
  const std::string terminated(text);
  IpAddress parsed;
  parsed.family = family;
  const int native = family == kFamilyIpv4 ? AF_INET : family == kFamilyIpv6 ? AF_INET6 : -1;
  if (native < 0 || ::inet_pton(native, terminated.c_str(), parsed.bytes.data()) != 1) return false;
  out = parsed;
  return true;
}

}  // namespace tovi::os
