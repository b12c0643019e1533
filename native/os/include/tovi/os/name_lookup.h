// Asynchronous IPv4 name lookup, shaped like GetAddrInfoExW with a completion event: start it
// with a time-out hint, wait for it with a limit of our own, cancel it, read its result.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tovi/os/win_error.h"

namespace tovi::os {

// Wait without a time limit.
inline constexpr std::chrono::milliseconds kWaitForever = std::chrono::milliseconds::max();

// Host names are UTF-8 text.

// One lookup in the DNS name space for IPv4 stream addresses. Destroying it cancels a lookup
// still running and waits for it to finish, then frees its result list.
class IPv4Lookup {
 public:
  virtual ~IPv4Lookup() = default;

  // kErrorIoPending while the lookup runs; otherwise its final result code.
  virtual WinError Start(std::string_view host, std::chrono::milliseconds timeoutHint) = 0;
  // True when completion was signalled within the time.
  virtual bool Wait(std::chrono::milliseconds timeout) = 0;
  // Asks a running lookup to stop; completion is still signalled.
  virtual void Cancel() = 0;
  // The result code of a completed lookup.
  virtual WinError OverlappedResult() = 0;
  // The first address of the result list as dotted-decimal text; none without a list.
  virtual std::optional<std::string> FirstAddress() = 0;
};

class NameLookup {
 public:
  virtual ~NameLookup() = default;

  // True for the text of an IPv4 or an IPv6 address (InetPtonW's rules).
  virtual bool IsAddressLiteral(std::string_view host) = 0;
  // Fails when the completion event cannot be created.
  virtual WinError CreateIPv4Lookup(std::unique_ptr<IPv4Lookup>& out) = 0;
};

// The machine's resolver (process-wide).
NameLookup& SystemNameLookup();

}  // namespace tovi::os
