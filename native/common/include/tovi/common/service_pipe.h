// Where the host and the service meet: the service's name and its one message pipe.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovi {

inline constexpr std::string_view kServiceName = "zuroririzad";
// One UTF-8 JSON message each way, no terminator.
inline constexpr std::size_t kPipeMessageLimit = 262144;

#ifdef _WIN32
inline constexpr std::wstring_view kServicePipeName = L"\\\\.\\pipe\\zuroririzad_service_v2";
#else
// A SOCK_SEQPACKET socket keeps message boundaries, as the Windows message pipe does.
inline constexpr std::string_view kServicePipeName = "/run/tovi-connect/zuroririzad_service_v2";
#endif

}  // namespace tovi
