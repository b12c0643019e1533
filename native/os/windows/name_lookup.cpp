/*
 * Resolves host names to IPv4 addresses asynchronously through Winsock and tells address literals
 * from names. CreateIPv4Lookup builds a lookup around a manual-reset event; Start issues the
 * query, Wait watches the event, and after that OverlappedResult and FirstAddress give the
 * outcome. The pending_ flag ties these together: Start sets it when the query goes on in the
 * background, and Wait clears it once the event is signalled. A lookup serves a single query, and
 * the process-wide WindowsNameLookup keeps Winsock started.
 */
#include "tovi/os/name_lookup.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <string>

#include "handles.h"

// In ws2_32 since Windows 8, not declared by the mingw-w64 headers.
extern "C" {
INT WSAAPI GetAddrInfoExCancel(LPHANDLE lpHandle);
INT WSAAPI GetAddrInfoExOverlappedResult(LPOVERLAPPED lpOverlapped);
}

namespace tovi::os {

namespace {

using windows_layer::UniqueHandle;

// A text with a NUL inside would be cut short by the wide-string interfaces and name another
// host; such a text is no address and no host name.
bool HasNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Converts UTF-8 in two passes: the first call only measures, the second fills the buffer.
// Malformed UTF-8 makes it fail instead of being replaced. Empty text returns early because
// MultiByteToWideChar treats a zero length as an error.
bool ToWideText(std::string_view text, std::wstring& out) {
  out.clear();
  if (text.empty()) return true;
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return false;
  out.resize(static_cast<size_t>(length));
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                               static_cast<int>(text.size()), out.data(), length) == length;
}

// Winsock is started once for the process and stays up until it exits.
class Winsock {
 public:
  Winsock() : started_(::WSAStartup(MAKEWORD(2, 2), &data_) == 0) {}
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;
  ~Winsock() {
    if (started_) ::WSACleanup();
  }

 private:
  WSADATA data_{};
  bool started_;
};

class WindowsIPv4Lookup final : public IPv4Lookup {
 public:
  explicit WindowsIPv4Lookup(UniqueHandle event) : event_(std::move(event)) {
    overlapped_.hEvent = event_.Get();
  }
  WindowsIPv4Lookup(const WindowsIPv4Lookup&) = delete;
  WindowsIPv4Lookup& operator=(const WindowsIPv4Lookup&) = delete;

  ~WindowsIPv4Lookup() override {
    // The system goes on using overlapped_, result_ and the other members while a query runs, so
    // they must outlive it. Cancel only asks for an early end; the unlimited wait after it is what
    // allows the members to be destroyed.
    if (pending_ && !Wait(std::chrono::milliseconds(0))) {
      Cancel();
      Wait(kWaitForever);
    }
    if (result_ != nullptr) ::FreeAddrInfoExW(result_);
  }

  WinError Start(std::string_view host, std::chrono::milliseconds timeoutHint) override {
    if (started_) return kErrorInvalidParameter;
    // Set before the text is checked, so a lookup whose first Start failed refuses a second one
    // too.
    started_ = true;
    std::wstring wide;
    if (HasNul(host) || !ToWideText(host, wide)) return kWsaHostNotFound;
    name_ = std::move(wide);
    hints_.ai_family = AF_INET;
    hints_.ai_socktype = SOCK_STREAM;
    // Splits milliseconds into whole seconds and a rest in microseconds: 2500 ms becomes tv_sec 2
    // and tv_usec 500000.
    timeout_.tv_sec = static_cast<long>(timeoutHint.count() / 1000);
    timeout_.tv_usec = static_cast<long>(timeoutHint.count() % 1000) * 1000;
    const INT code = ::GetAddrInfoExW(name_.c_str(), nullptr, NS_DNS, nullptr, &hints_, &result_,
                                      &timeout_, &overlapped_, nullptr, &cancel_);
    if (code == WSA_IO_PENDING) {
      pending_ = true;
      return kErrorIoPending;
    }
    return static_cast<WinError>(code);
  }

  bool Wait(std::chrono::milliseconds timeout) override {
    if (!pending_) return true;
    DWORD limit = INFINITE;
    // A finite timeout is capped one below INFINITE, so a very long one cannot turn into an
    // endless wait.
    if (timeout != kWaitForever) {
      limit = static_cast<DWORD>(std::min<long long>(timeout.count(), INFINITE - 1));
    }
    if (::WaitForSingleObject(event_.Get(), limit) != WAIT_OBJECT_0) return false;
    pending_ = false;
    return true;
  }

  void Cancel() override {
    if (pending_) ::GetAddrInfoExCancel(&cancel_);
  }

  WinError OverlappedResult() override {
    return static_cast<WinError>(::GetAddrInfoExOverlappedResult(&overlapped_));
  }

  std::optional<std::string> FirstAddress() override {
    if (pending_ || result_ == nullptr || result_->ai_family != AF_INET ||
        result_->ai_addr == nullptr) {
      return std::nullopt;
    }
    const auto* address = reinterpret_cast<const sockaddr_in*>(result_->ai_addr);
    wchar_t text[22] = {};
    if (::InetNtopW(AF_INET, &address->sin_addr, text, 22) == nullptr) return std::nullopt;
    std::string narrow;
    // Dotted IPv4 text is plain ASCII, so narrowing it character by character loses nothing.
    for (const wchar_t* c = text; *c != L'\0'; ++c) narrow += static_cast<char>(*c);
    return narrow;
  }

 private:
  UniqueHandle event_;
  // Everything the call is handed lives as long as the lookup.
  ADDRINFOEXW hints_{};
  timeval timeout_{};
  OVERLAPPED overlapped_{};
  HANDLE cancel_ = nullptr;
  ADDRINFOEXW* result_ = nullptr;
  std::wstring name_;
  bool started_ = false;
  bool pending_ = false;
};

class WindowsNameLookup final : public NameLookup {
 public:
  bool IsAddressLiteral(std::string_view host) override {
    std::wstring wide;
    if (HasNul(host) || !ToWideText(host, wide)) return false;
    IN_ADDR v4{};
    IN6_ADDR v6{};
    return ::InetPtonW(AF_INET, wide.c_str(), &v4) == 1 ||
           ::InetPtonW(AF_INET6, wide.c_str(), &v6) == 1;
  }

  WinError CreateIPv4Lookup(std::unique_ptr<IPv4Lookup>& out) override {
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.Valid()) return static_cast<WinError>(::GetLastError());
    out = std::make_unique<WindowsIPv4Lookup>(std::move(event));
    return kErrorSuccess;
  }

 private:
  Winsock winsock_;
};

}  // namespace

NameLookup& SystemNameLookup() {
  static WindowsNameLookup lookup;
  return lookup;
}

}  // namespace tovi::os
