/*
 * Resolves host names to IPv4 addresses in the background with glibc's getaddrinfo_a, and
 * recognises numeric addresses. A lookup object serves one request: Start queues it, Wait or
 * Cancel ends the waiting, and then OverlappedResult and FirstAddress give the outcome. Completion
 * is read from the request itself through gai_error, so the object has to stay alive and in place
 * while the resolver works on it.
 */
#include "tovi/os/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>

#include "errno_map.h"

namespace tovi::os {

namespace {

// getaddrinfo's codes, as the Winsock numbers GetAddrInfoExW reports for the same cause.
struct GaiEntry {
  int gai;
  WinError win;
};
constexpr GaiEntry kGaiTable[] = {
    {EAI_NONAME, kWsaHostNotFound},
    {EAI_NODATA, kWsaNoData},
    {EAI_ADDRFAMILY, kWsaNoData},
    {EAI_AGAIN, kWsaTryAgain},
    {EAI_FAIL, kWsaNoRecovery},
    {EAI_FAMILY, kWsaAddressFamilyNotSupported},
    {EAI_SOCKTYPE, kWsaSocketTypeNotSupported},
    {EAI_SERVICE, kWsaTypeNotFound},
    {EAI_BADFLAGS, kWsaInvalidArgument},
    {EAI_MEMORY, kErrorNotEnoughMemory},
    {EAI_OVERFLOW, kErrorInsufficientBuffer},
    {EAI_CANCELED, kWsaCancelled},
};

// EAI_SYSTEM means that the cause is in errno, so no other call may come between the failing one
// and this. EAI_INPROGRESS has no table entry, so a running request must not be judged by this
// number.
WinError WinErrorFromGai(int code) {
  if (code == 0) return kErrorSuccess;
  if (code == EAI_SYSTEM) return linux_layer::WinErrorFromErrno(errno);
  for (const auto& entry : kGaiTable) {
    if (entry.gai == code) return entry.win;
  }
  return kWsaNoRecovery;
}

// A text with a NUL inside would be cut short by the C interfaces and name another host.
bool HasNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// 1500 ms become 1 s and 500000000 ns; tv_nsec has to stay below one second.
timespec ToTimespec(std::chrono::milliseconds duration) {
  timespec spec{};
  spec.tv_sec = static_cast<time_t>(duration.count() / 1000);
  spec.tv_nsec = static_cast<long>(duration.count() % 1000) * 1000000L;
  return spec;
}

// getaddrinfo_a without notification: completion is awaited with gai_suspend, so no signal and
// no notification thread is involved. The resolver's own time-outs (resolv.conf) apply; the
// hint has no counterpart here.
class LinuxIPv4Lookup final : public IPv4Lookup {
 public:
  LinuxIPv4Lookup() = default;
  // request_ points into name_ and hints_, and the resolver holds the address of request_, so a
  // copy would refer to the wrong object.
  LinuxIPv4Lookup(const LinuxIPv4Lookup&) = delete;
  LinuxIPv4Lookup& operator=(const LinuxIPv4Lookup&) = delete;

  // A request that could not be cancelled is waited for without limit, because the resolver still
  // writes to request_. Only then may the result list be freed and the members go away.
  ~LinuxIPv4Lookup() override {
    if (started_) {
      if (Running()) {
        Cancel();
        Wait(kWaitForever);
      }
      if (request_.ar_result != nullptr) ::freeaddrinfo(request_.ar_result);
    }
  }

  WinError Start(std::string_view host, std::chrono::milliseconds) override {
    if (started_) return kErrorInvalidParameter;
    if (HasNul(host)) return kWsaHostNotFound;
    // Copied into the object because the request keeps only a pointer, and the caller's text need
    // not outlive this call or end in NUL.
    name_ = std::string(host);
    hints_.ai_family = AF_INET;
    hints_.ai_socktype = SOCK_STREAM;
    request_.ar_name = name_.c_str();
    request_.ar_request = &hints_;
    gaicb* list[] = {&request_};
    sigevent none{};
    none.sigev_notify = SIGEV_NONE;
    const int code = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &none);
    if (code != 0) return WinErrorFromGai(code);
    // Set only after the request was accepted, so the destructor and Wait leave a refused one
    // alone.
    started_ = true;
    // A quick lookup may have finished already; its final result is then returned instead of the
    // pending code.
    return Running() ? kErrorIoPending : OverlappedResult();
  }

  // Returns true when nothing is running any more, which includes a cancelled or never started
  // request. A zero timeout only polls.
  bool Wait(std::chrono::milliseconds timeout) override {
    if (!started_) return true;
    const gaicb* list[] = {&request_};
    if (timeout == kWaitForever) {
      while (Running()) ::gai_suspend(list, 1, nullptr);
      return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // gai_suspend can return early, for example on a signal, so the state is checked again and the
    // remaining time computed anew from the fixed deadline.
    while (Running()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const timespec spec = ToTimespec(left);
      ::gai_suspend(list, 1, &spec);
    }
    return true;
  }

  void Cancel() override {
    // A queued request is dropped and never completes; one already in progress
    // (EAI_NOTCANCELED) finishes on its own.
    if (started_ && Running() && ::gai_cancel(&request_) == EAI_CANCELED) cancelled_ = true;
  }

  WinError OverlappedResult() override {
    if (!started_) return kErrorInvalidParameter;
    if (cancelled_) return kWsaCancelled;
    return WinErrorFromGai(::gai_error(&request_));
  }

  std::optional<std::string> FirstAddress() override {
    // ar_result is read only after the request has ended; before that the resolver may still be
    // filling it.
    if (!started_ || Running() || request_.ar_result == nullptr) return std::nullopt;
    const addrinfo* first = request_.ar_result;
    if (first->ai_family != AF_INET || first->ai_addr == nullptr) return std::nullopt;
    const auto* address = reinterpret_cast<const sockaddr_in*>(first->ai_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) {
      return std::nullopt;
    }
    return std::string(text);
  }

 private:
  // A dropped request keeps EAI_INPROGRESS as its state.
  bool Running() { return !cancelled_ && ::gai_error(&request_) == EAI_INPROGRESS; }

  bool started_ = false;
  bool cancelled_ = false;
  std::string name_;
  addrinfo hints_{};
  gaicb request_{};
};

class LinuxNameLookup final : public NameLookup {
 public:
  bool IsAddressLiteral(std::string_view host) override {
    if (HasNul(host)) return false;
    const std::string text(host);
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
  }

  WinError CreateIPv4Lookup(std::unique_ptr<IPv4Lookup>& out) override {
    out = std::make_unique<LinuxIPv4Lookup>();
    return kErrorSuccess;
  }
};

}  // namespace

NameLookup& SystemNameLookup() {
  static LinuxNameLookup lookup;
  return lookup;
}

}  // namespace tovi::os
