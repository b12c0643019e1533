#include "tovi/os/peer_process.h"

#include <windows.h>

#include <utility>
#include <vector>

namespace tovi::os {

namespace {

constexpr DWORD kImagePathBuffer = 32768;

}  // namespace

PeerProcess::PeerProcess(NativeHandle handle, std::uint32_t) : handle_(handle) {}

PeerProcess::PeerProcess(PeerProcess&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

PeerProcess& PeerProcess::operator=(PeerProcess&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

PeerProcess::~PeerProcess() {
  Close();
}

WinError PeerProcess::Open(std::uint32_t pid, Access access) {
  Close();
  const DWORD rights =
      access == Access::kSynchronize ? SYNCHRONIZE : PROCESS_QUERY_LIMITED_INFORMATION;
  handle_ = ::OpenProcess(rights, FALSE, pid);
  if (handle_ == nullptr) return ::GetLastError();
  return kErrorSuccess;
}

bool PeerProcess::Valid() const {
  return handle_ != nullptr;
}

void PeerProcess::Close() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
  handle_ = nullptr;
}

WinError PeerProcess::ImagePath(std::filesystem::path& out) const {
  if (handle_ == nullptr) return kErrorInvalidHandle;
  std::vector<wchar_t> buffer(kImagePathBuffer);
  DWORD length = kImagePathBuffer;
  if (!::QueryFullProcessImageNameW(handle_, 0, buffer.data(), &length)) return ::GetLastError();
  out = std::filesystem::path(std::wstring(buffer.data(), length));
  return kErrorSuccess;
}

WinError PeerProcess::RunsProgramFile(const std::filesystem::path&, bool& runs) const {
  runs = handle_ != nullptr;
  return handle_ != nullptr ? kErrorSuccess : kErrorInvalidHandle;
}

bool PeerProcess::HasEnded() const {
  if (handle_ == nullptr) return false;
  return ::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;
}

}  // namespace tovi::os
