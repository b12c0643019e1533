/*
 * Implements the file system layer with Win32 calls that hand back Windows error codes. Security
 * descriptors are parsed from text once, kept in an object of this layer, and then either applied
 * to an existing path or given to a file as it is created. Both ways of writing files end in the
 * same write loop.
 */
#include "tovi/os/file_system.h"

#include <windows.h>

#include <aclapi.h>
#include <knownfolders.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <string>
#include <vector>

#include "handles.h"

namespace tovi::os {

namespace {

using windows_layer::UniqueFileHandle;
using windows_layer::UniqueLocalMemory;

// Counted in wide characters, about the longest path Windows supports.
constexpr DWORD kExecutablePathBuffer = 32768;

WinError WriteAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit length, so the bytes go out in pieces of at most 1 GiB: 2.5 GiB
    // becomes 1, 1 and 0.5. The view then advances by what was really written, which also covers a
    // short write.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return ::GetLastError();
    bytes.remove_prefix(written);
  }
  return kErrorSuccess;
}

class WindowsDescriptor final : public SecurityDescriptor {
 public:
  explicit WindowsDescriptor(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor) {}

  PSECURITY_DESCRIPTOR Get() const { return descriptor_.Get(); }

  // Both results point into the descriptor held here, so they are valid only while this object
  // lives and must not be freed.
  WinError OwnerAndDacl(PSID& owner, PACL& dacl) const {
    BOOL ownerDefaulted = FALSE;
    BOOL daclPresent = FALSE;
    BOOL daclDefaulted = FALSE;
    if (!::GetSecurityDescriptorOwner(descriptor_.Get(), &owner, &ownerDefaulted) ||
        !::GetSecurityDescriptorDacl(descriptor_.Get(), &daclPresent, &dacl, &daclDefaulted)) {
      return ::GetLastError();
    }
    return kErrorSuccess;
  }

 private:
  UniqueLocalMemory descriptor_;
};

class WindowsFileSystem final : public FileSystem {
 public:
  WinError ExecutablePath(std::filesystem::path& out) override {
    std::vector<wchar_t> buffer(kExecutablePathBuffer);
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), kExecutablePathBuffer);
    if (length == 0) return ::GetLastError();
    // A path that does not fit is cut off and the buffer size returned, so a full buffer is
    // treated as an error.
    if (length >= kExecutablePathBuffer) return kErrorInsufficientBuffer;
    out = std::filesystem::path(std::wstring(buffer.data(), length));
    return kErrorSuccess;
  }

  WinError ProgramDataFolder(std::filesystem::path& out) override {
    PWSTR folder = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder);
    if (FAILED(result)) {
      ::CoTaskMemFree(folder);
      // A wrapped Win32 error is unpacked: 0x80070005 has the Win32 facility and gives 5, access
      // denied. Failures of other facilities have no such code and become path not found.
      return HRESULT_FACILITY(result) == FACILITY_WIN32 ? HRESULT_CODE(result) : kErrorPathNotFound;
    }
    out = std::filesystem::path(folder);
    ::CoTaskMemFree(folder);
    return kErrorSuccess;
  }

  WinError QueryAttributes(const std::filesystem::path& path, PathAttributes& out) override {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
    out.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The attributes are those of the link itself and not of its target; any reparse point counts
    // as a link.
    out.link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return kErrorSuccess;
  }

  WinError ParseSecurityDescriptor(std::u16string_view sddl,
                                   std::unique_ptr<SecurityDescriptor>& out) override {
    const std::wstring text(sddl.begin(), sddl.end());
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
      return ::GetLastError();
    }
    // The new object takes over the memory that the conversion allocated.
    out = std::make_unique<WindowsDescriptor>(descriptor);
    return kErrorSuccess;
  }

  WinError ApplySecurity(const std::filesystem::path& path,
                         const SecurityDescriptor& descriptor) override {
    // Only descriptors parsed by this layer carry a Windows descriptor; another implementation of
    // the interface is refused.
    const auto* windows = dynamic_cast<const WindowsDescriptor*>(&descriptor);
    if (windows == nullptr) return kErrorInvalidParameter;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    if (const WinError error = windows->OwnerAndDacl(owner, dacl)) return error;
    // The call below takes a non-const name, hence the copy.
    std::wstring name = path.wstring();
    // The protected flag keeps the parent folder's entries from being inherited. The call returns
    // its error code directly, so GetLastError is not needed.
    return ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                       PROTECTED_DACL_SECURITY_INFORMATION,
                                   owner, nullptr, dacl, nullptr);
  }

  WinError WriteProtectedFile(const std::filesystem::path& path, std::string_view bytes,
                              const SecurityDescriptor& descriptor) override {
    const auto* windows = dynamic_cast<const WindowsDescriptor*>(&descriptor);
    if (windows == nullptr) return kErrorInvalidParameter;
    // The descriptor only applies to a file that the call creates, and a handle opened on the
    // old file would see the new bytes: the old one (or a link in its place) goes first.
    if (!::DeleteFileW(path.c_str())) {
      const DWORD error = ::GetLastError();
      // Nothing to delete is the normal case for a first write; any other failure stops before new
      // bytes are written.
      if (error != ERROR_FILE_NOT_FOUND) return error;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, windows->Get(), FALSE};
    // CREATE_NEW fails if something has appeared at the path since the deletion, so the bytes
    // never go into a file that this call did not create. Share mode 0 keeps others from opening
    // it for reading or writing until the handle is closed.
    UniqueFileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr));
    if (!file.Valid()) return ::GetLastError();
    return WriteAll(file.Get(), bytes);
  }

  WinError AppendToFile(const std::filesystem::path& path, std::string_view bytes) override {
    // With append access alone, each write goes to the current end of the file, so writers sharing
    // it do not overwrite each other. A missing file is created.
    UniqueFileHandle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) return ::GetLastError();
    return WriteAll(file.Get(), bytes);
  }

  void DebuggerOutput(std::string_view bytes) override {
    // The view need not end in a NUL, which the call below requires.
    const std::string text(bytes);
    ::OutputDebugStringA(text.c_str());
  }
};

}  // namespace

FileSystem& SystemFileSystem() {
  static WindowsFileSystem fileSystem;
  return fileSystem;
}

}  // namespace tovi::os
