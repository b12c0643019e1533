/*
 * Connects to a named pipe as a client, transfers messages under a time limit and checks which
 * program serves the other end. WindowsPipeClient opens the pipe and moves it into a
 * NamedPipeConnection, which owns it from then on. Opening does not identify the server; that
 * takes a separate CheckServerProgram call, which belongs before any exchange that depends on the
 * answer. WaitForInstance only waits until an instance is free and does not reserve it, so Open
 * must follow and can still fail.
 */
#include "tovi/os/pipe_client.h"

#include <windows.h>

#include <aclapi.h>

#include "handles.h"
#include "tovi/os/peer_process.h"
#include "tovi/os/pipe_end.h"
#include "tovi/os/pipe_transfer.h"

namespace tovi::os {

namespace {

// Windows file names ignore case.
bool SamePath(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::wstring& left = a.native();
  const std::wstring& right = b.native();
  // The ordinal comparison does not depend on the locale. It looks at text only, so a short and a
  // long name of one file count as different.
  return ::CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                                static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

// A standard user may not open a LocalSystem process at all; then the pipe's owner decides: only
// the service's account or an administrator can own a pipe that a standard user did not create.
WinError CheckPrivilegedOwner(HANDLE pipe) {
  // After the call owner points into the memory held by descriptor, so it must not be used once
  // this function returns.
  PSID owner = nullptr;
  windows_layer::UniqueWin<void*, windows_layer::LocalMemoryTraits> descriptor;
  const DWORD error = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                        nullptr, nullptr, nullptr,
                                        reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.Put()));
  if (error != ERROR_SUCCESS) return error;
  const bool privileged = ::IsWellKnownSid(owner, WinLocalSystemSid) ||
                          ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
  return privileged ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

class NamedPipeConnection final : public PipeConnection {
 public:
  explicit NamedPipeConnection(PipeEnd pipe) : pipe_(std::move(pipe)) {}

  WinError SetMessageReadMode() override {
    // A client handle starts in byte mode, where message boundaries are lost; in message mode a
    // read stops at the end of a message.
    DWORD mode = PIPE_READMODE_MESSAGE;
    return ::SetNamedPipeHandleState(pipe_.Native(), &mode, nullptr, nullptr) ? ERROR_SUCCESS
                                                                              : ::GetLastError();
  }

  WinError Write(std::string_view message, std::chrono::milliseconds timeout) override {
    std::size_t written = 0;
    // The transfer takes one char pointer type for both directions, hence the const_cast.
    return PipeTransferWithTimeout(pipe_, PipeDirection::kWrite, const_cast<char*>(message.data()),
                                   message.size(), written, timeout, nullptr);
  }

  WinError Read(std::span<char> buffer, std::size_t& bytesRead,
                std::chrono::milliseconds timeout) override {
    return PipeTransferWithTimeout(pipe_, PipeDirection::kRead, buffer.data(), buffer.size(),
                                   bytesRead, timeout, nullptr);
  }

  WinError CheckServerProgram(const std::filesystem::path& program) override {
    ULONG pid = 0;
    if (!::GetNamedPipeServerProcessId(pipe_.Native(), &pid)) return ::GetLastError();
    PeerProcess server;
    // Only a denied open leads to the owner check. Other errors, for example when the server
    // process is already gone, go back to the caller and count as no confirmation.
    if (const WinError error = server.Open(pid, PeerProcess::Access::kQueryLimited)) {
      return error == ERROR_ACCESS_DENIED ? CheckPrivilegedOwner(pipe_.Native()) : error;
    }
    std::filesystem::path image;
    if (const WinError error = server.ImagePath(image)) return error;
    return SamePath(image, program) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  }

 private:
  PipeEnd pipe_;
};

class WindowsPipeClient final : public PipeClient {
 public:
  WinError Open(const std::filesystem::path& name, std::unique_ptr<PipeConnection>& out) override {
    // A process that created the name while the service is stopped must not be able to
    // impersonate the host.
    PipeEnd pipe(::CreateFileW(
        name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!pipe.Valid()) return ::GetLastError();
    out = std::make_unique<NamedPipeConnection>(std::move(pipe));
    return ERROR_SUCCESS;
  }

  WinError WaitForInstance(const std::filesystem::path& name,
                           std::chrono::milliseconds timeout) override {
    return ::WaitNamedPipeW(name.c_str(), static_cast<DWORD>(timeout.count())) ? ERROR_SUCCESS
                                                                               : ::GetLastError();
  }
};

}  // namespace

PipeClient& SystemPipeClient() {
  static WindowsPipeClient client;
  return client;
}

}  // namespace tovi::os
