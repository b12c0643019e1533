#include "tovi/os/peer_process.h"

#include <windows.h>

#include <cwctype>
#include <string>
#include <utility>
#include <vector>

#include "handles.h"
#include "tovi/os/win32_calls.h"

namespace tovi::os {

namespace {

constexpr DWORD kImagePathBuffer = 32768;

struct FileIdentity {
  DWORD volumeSerial = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The volume and file index of the file a path names now, links followed as a program start
// follows them. Attributes only: a running image is open for execution and shares everything.
WinError IdentifyFile(const std::filesystem::path& path, FileIdentity& out) {
  const Win32Calls& calls = ActiveWin32Calls();
  windows_layer::UniqueFileHandle file(calls.createFile(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.Valid()) return ::GetLastError();
  BY_HANDLE_FILE_INFORMATION information{};
  if (!calls.getFileInformationByHandle(file.Get(), &information)) return ::GetLastError();
  out = {information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow};
  return kErrorSuccess;
}

// File names ignore case.
bool SameProgramPath(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::wstring& left = a.native();
  const std::wstring& right = b.native();
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (std::towupper(left[i]) != std::towupper(right[i])) return false;
  }
  return true;
}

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
  DWORD rights = PROCESS_QUERY_LIMITED_INFORMATION;
  if (access == Access::kSynchronize) rights = SYNCHRONIZE;
  if (access == Access::kQueryAndSynchronize) rights |= SYNCHRONIZE;
  handle_ = ActiveWin32Calls().openProcess(rights, FALSE, pid);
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
  if (!ActiveWin32Calls().queryFullProcessImageName(handle_, 0, buffer.data(), &length)) {
    return ::GetLastError();
  }
  out = std::filesystem::path(std::wstring(buffer.data(), length));
  return kErrorSuccess;
}

// The image the process was started from and `program` must be one file, not only one path
// text: the same text can lead elsewhere (a link or mount in the path, a file replaced since).
// The file check comes last and reads the image path once more, at the moment it compares;
// a handle stays bound to its process, so nothing is taken over from `previous`.
WinError PeerProcess::RunsProgram(const ProgramFile& program, bool& runs, PeerProcess*) {
  runs = false;
  std::filesystem::path image;
  if (const WinError error = ImagePath(image)) return error;
  if (!SameProgramPath(image, program.Path())) return kErrorSuccess;
  if (const WinError error = ImagePath(image)) return error;
  FileIdentity running;
  if (const WinError error = IdentifyFile(image, running)) return error;
  FileIdentity trusted;
  if (const WinError error = IdentifyFile(program.Path(), trusted)) return error;
  runs = running == trusted;
  return kErrorSuccess;
}

bool PeerProcess::HasEnded() const {
  if (handle_ == nullptr) return false;
  return ::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;
}

}  // namespace tovi::os
