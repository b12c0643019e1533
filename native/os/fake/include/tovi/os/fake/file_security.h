// What a test reads back of a file's protection on Windows: its owner and access list as SDDL.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <string>

namespace tovi::os::fake {

inline std::wstring FileSecuritySddl(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return L"unreadable";
  }
  LPWSTR text = nullptr;
  std::wstring sddl = L"unconvertible";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          &text, nullptr)) {
    sddl = text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return sddl;
}

inline bool RunsUnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The protection the private runtime files must have. Wine keeps no descriptor of its own for a
// file; it reports one made from the file's permission bits, in which only the others' entries
// (everyone, users, interactive users) tell whether others may read.
inline bool PrivateToTheService(const std::filesystem::path& path) {
  const std::wstring sddl = FileSecuritySddl(path);
  if (!RunsUnderWine()) return sddl == L"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)";
  if (sddl.starts_with(L"unreadable") || sddl.starts_with(L"unconvertible")) return false;
  for (const wchar_t* others : {L";;;WD)", L";;;BU)", L";;;IU)", L";;;AU)"}) {
    if (sddl.find(others) != std::wstring::npos) return false;
  }
  return true;
}

}  // namespace tovi::os::fake
#endif
