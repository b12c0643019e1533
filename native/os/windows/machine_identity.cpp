/*
 * Reads the text stored under the MachineGuid value of the machine-wide Cryptography registry key.
 * SystemMachineIdentity hands out one process-wide reader that holds no data of its own, so each
 * call opens the key and queries it afresh.
 */
#include "tovi/os/machine_identity.h"

#include <windows.h>

#include <array>

#include "handles.h"

namespace tovi::os {

namespace {

constexpr wchar_t kCryptographyKey[] = L"SOFTWARE\\Microsoft\\Cryptography";
constexpr char kMachineGuidValue[] = "MachineGuid";
constexpr DWORD kBufferBytes = 256;

class RegistryMachineIdentity final : public MachineIdentity {
 public:
  WinError ReadMachineGuid(std::string& out) override {
    windows_layer::UniqueRegistryKey key;
    // KEY_WOW64_64KEY picks the 64-bit registry view, so a 32-bit build is not redirected to its
    // own copy of SOFTWARE.
    LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCryptographyKey, 0,
                                     KEY_READ | KEY_WOW64_64KEY, key.Put());
    if (status != ERROR_SUCCESS) return static_cast<WinError>(status);
    std::array<char, kBufferBytes> buffer{};
    DWORD size = kBufferBytes;
    // Any value type is taken as it is stored; the text ends at the first NUL.
    status = ::RegQueryValueExA(key.Get(), kMachineGuidValue, nullptr, nullptr,
                                reinterpret_cast<BYTE*>(buffer.data()), &size);
    if (status != ERROR_SUCCESS) return static_cast<WinError>(status);
    // size now holds the stored byte count. With no NUL among those bytes, find gives npos and
    // substr keeps them all.
    const std::string_view bytes(buffer.data(), size);
    out = std::string(bytes.substr(0, bytes.find('\0')));
    return ERROR_SUCCESS;
  }
};

}  // namespace

MachineIdentity& SystemMachineIdentity() {
  static RegistryMachineIdentity identity;
  return identity;
}

}  // namespace tovi::os
