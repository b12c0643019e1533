// The program's own folder, the product folder under ProgramData that holds the runtime files
// and the native log, and that folder's protection.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "tovi/os/file_system.h"

namespace tovi {

inline constexpr std::string_view kRuntimeConfigFileName = "xray_config_runtime.json";
inline constexpr std::string_view kRuntimeErrorLogFileName = "xray_runtime_error.log";
inline constexpr std::string_view kAccessLogFileName = "xray_access.log";
inline constexpr std::string_view kErrorLogFileName = "xray_error.log";
inline constexpr std::string_view kNativeLogFileName = "runner_native.log";
inline constexpr std::string_view kNativeLogPreviousFileName = "runner_native.log.previous";
// The bypass routes the network manager added, so that a run that was killed has them removed
// by the next one.
inline constexpr std::string_view kBypassRouteRecordFileName = "bypass_routes_undo.json";

// In the order they are protected.
inline constexpr std::array<std::string_view, 6> kRuntimeFileNames = {
    kRuntimeConfigFileName, kRuntimeErrorLogFileName, kAccessLogFileName,
    kErrorLogFileName,      kNativeLogFileName,       kBypassRouteRecordFileName};

// Owner LocalSystem; a protected access list: full access for LocalSystem and Administrators,
// read and execute for interactive users; inherited by files and sub-folders.
inline constexpr std::u16string_view kRuntimeSecurityDescriptor =
    u"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;IU)";

// The runtime configuration carries the account's proxy credential, the core's logs may name
// the destinations visited, and the route record decides what the service deletes: no access
// for anyone but LocalSystem and Administrators.
inline constexpr std::array<std::string_view, 5> kPrivateRuntimeFileNames = {
    kRuntimeConfigFileName, kRuntimeErrorLogFileName, kAccessLogFileName, kErrorLogFileName,
    kBypassRouteRecordFileName};
// The proxy core's logs, made anew and private before each start of the core.
inline constexpr std::array<std::string_view, 3> kCoreLogFileNames = {
    kRuntimeErrorLogFileName, kAccessLogFileName, kErrorLogFileName};
inline constexpr std::u16string_view kPrivateRuntimeSecurityDescriptor =
    u"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Folders are returned with a trailing separator.
std::filesystem::path ExecutableDirectory(os::FileSystem& fileSystem = os::SystemFileSystem());
// Creates the folder and its missing parents whenever asked.
std::filesystem::path NativeLogDirectory(os::FileSystem& fileSystem = os::SystemFileSystem());
// Protects the runtime folder and each runtime file that exists (the private ones privately);
// stops at the first failure.
void SecureRuntimeDirectory(os::FileSystem& fileSystem = os::SystemFileSystem());
// Writes a private runtime file anew with the private descriptor.
os::WinError WritePrivateRuntimeFile(const std::filesystem::path& path, std::string_view bytes,
                                     os::FileSystem& fileSystem = os::SystemFileSystem());
// Refuses links; a missing path is left alone.
void ProtectRuntimePath(const os::SecurityDescriptor& descriptor, const std::filesystem::path& path,
                        os::FileSystem& fileSystem = os::SystemFileSystem());

}  // namespace tovi
