/*
 * Turns a server host into address text: a literal goes straight back, while a name runs through
 * one asynchronous lookup. Start, wait and completion all settle a single result code, which then
 * picks between the address and the failure text.
 */
#include "tovi/service/endpoint_address.h"

#include <memory>
#include <stdexcept>

#include "tovi/common/utf.h"

namespace tovi::service {

namespace {

constexpr const char* kNoLookupEvent = "Cannot create DNS lookup event";
constexpr const char* kLookupFailed = "VPN endpoint DNS lookup failed. Error=";

}  // namespace

std::string ResolveEndpointIPv4(const std::string& host, os::NameLookup& lookup) {
  // Ill-formed text is refused as the wide-character lookup would refuse it.
  ToUtf16(host);
  if (lookup.IsAddressLiteral(host)) return host;

  std::unique_ptr<os::IPv4Lookup> pending;
  if (lookup.CreateIPv4Lookup(pending) != os::kErrorSuccess || !pending) {
    throw std::runtime_error(kNoLookupEvent);
  }
  os::WinError code = pending->Start(host, kEndpointLookupHint);
  // Any other code from Start is already final, so a lookup that succeeds at once skips the wait.
  if (code == os::kErrorIoPending) {
    if (pending->Wait(kEndpointLookupWait)) {
      code = pending->OverlappedResult();
    } else {
      // The second wait has no limit, so the cancelled lookup ends before `pending` is destroyed
      // by the throw below.
      pending->Cancel();
      pending->Wait(os::kWaitForever);
      code = os::kWsaTimedOut;
    }
  }
  // Success without an address falls through to the throw and reports Error=0.
  if (code == os::kErrorSuccess) {
    if (auto address = pending->FirstAddress()) return std::move(*address);
  }
  throw std::runtime_error(kLookupFailed + std::to_string(code));
}

}  // namespace tovi::service
