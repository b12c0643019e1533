#include "tovi/os/pipe_listener.h"

#include <windows.h>

#include <sddl.h>

#include <memory>

#include "handles.h"
#include "tovi/os/pipe_transfer.h"
#include "tovi/os/win32_calls.h"

namespace tovi::os {

namespace {

using windows_layer::UniqueHandle;
using windows_layer::UniqueLocalMemory;

}  // namespace

struct PipeListener::State {
  PipeName name;
  // Where each request is read, kept for every connection and never cleared.
  std::unique_ptr<char[]> request;
  std::size_t requestCapacity = 0;
  UniqueLocalMemory descriptor;
  PipeEnd connection;
  UniqueHandle connectEvent;
  OVERLAPPED overlapped{};
  bool pending = false;
  // Who connected, taken the moment the connection is made: an id read later may already name
  // another process, as Windows reuses ids quickly. The handle keeps this process's id from
  // being reused while the check runs.
  WinError clientError = kErrorPipeNotConnected;
  std::uint32_t clientPid = 0;
  PeerProcess client;

  void IdentifyClient() {
    ULONG pid = 0;
    clientPid = 0;
    client.Close();
    if (!ActiveWin32Calls().getNamedPipeClientProcessId(connection.Native(), &pid)) {
      clientError = ::GetLastError();
      return;
    }
    clientPid = pid;
    clientError = client.Open(pid, PeerProcess::Access::kQueryAndSynchronize);
  }

  // The connect must be over before its overlapped record is reused or freed.
  void CancelPending() {
    if (!pending) return;
    DWORD ignored = 0;
    ::CancelIoEx(connection.Native(), &overlapped);
    ::GetOverlappedResult(connection.Native(), &overlapped, &ignored, TRUE);
    pending = false;
  }
};

PipeListener::PipeListener(PipeName name) : state_(std::make_unique<State>()) {
  state_->name = std::move(name);
}

PipeListener::~PipeListener() {
  CloseInstance();
  state_->connection.Reset();
}

WinError PipeListener::Secure(std::u16string_view sddl) {
  const std::wstring text(sddl.begin(), sddl.end());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return ::GetLastError();
  }
  state_->descriptor.Reset(descriptor);
  return kErrorSuccess;
}

// The instance is made once and kept across connections: closing it between two would free the
// name for a moment, and a process that created it then would hold it. Only an instance that
// could not be disconnected is made anew.
WinError PipeListener::CreateInstance(std::size_t bufferSize) {
  if (state_->requestCapacity != bufferSize) {
    state_->request = std::make_unique_for_overwrite<char[]>(bufferSize);
    state_->requestCapacity = bufferSize;
  }
  if (state_->connection.Valid()) return kErrorSuccess;
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = state_->descriptor.Get();
  attributes.bInheritHandle = FALSE;
  const auto size = static_cast<DWORD>(bufferSize);
  const HANDLE pipe = ActiveWin32Calls().createNamedPipe(
      state_->name.c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, size,
      size, 0, state_->descriptor.Valid() ? &attributes : nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return ::GetLastError();
  state_->connection.Reset(pipe);
  return kErrorSuccess;
}

WinError PipeListener::BeginConnect() {
  state_->connectEvent.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state_->connectEvent.Valid()) return ::GetLastError();
  state_->overlapped = OVERLAPPED{};
  state_->overlapped.hEvent = state_->connectEvent.Get();
  if (::ConnectNamedPipe(state_->connection.Native(), &state_->overlapped)) {
    state_->IdentifyClient();
    return kErrorSuccess;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_PIPE_CONNECTED) {
    state_->IdentifyClient();
    return kErrorSuccess;
  }
  if (error == ERROR_IO_PENDING) state_->pending = true;
  return error;
}

ConnectWait PipeListener::WaitConnect(const Event& stop, std::chrono::milliseconds timeout) {
  HANDLE waits[2] = {state_->connectEvent.Get(), stop.Native()};
  const DWORD count = stop.Valid() ? 2 : 1;
  const DWORD waited =
      ::WaitForMultipleObjects(count, waits, FALSE, static_cast<DWORD>(timeout.count()));
  if (waited == WAIT_TIMEOUT) return ConnectWait::kTimedOut;
  if (waited == WAIT_OBJECT_0) {
    state_->pending = false;
    DWORD ignored = 0;
    if (!::GetOverlappedResult(state_->connection.Native(), &state_->overlapped, &ignored, FALSE)) {
      return ConnectWait::kFailed;
    }
    state_->IdentifyClient();
    return ConnectWait::kConnected;
  }
  state_->CancelPending();
  return ConnectWait::kStopped;
}

PipeEnd& PipeListener::Connection() {
  return state_->connection;
}

WinError PipeListener::ReadRequest(std::string_view& request, std::chrono::milliseconds timeout,
                                   const Event& stop) {
  request = {};
  std::size_t length = 0;
  const WinError error =
      PipeTransferWithTimeout(state_->connection, PipeDirection::kRead, state_->request.get(),
                              state_->requestCapacity, length, timeout, &stop);
  if (error == kErrorSuccess) request = std::string_view(state_->request.get(), length);
  return error;
}

// One instance serves one client at a time; the server checks it after its request.
void PipeListener::Admit(PipeAdmission) {}

bool PipeListener::RequestSenderVerified() const {
  return false;
}

// The process opened when it connected; handed out once.
WinError PipeListener::OpenRequestSender(PeerProcess& out) const {
  if (state_->clientError != kErrorSuccess) return state_->clientError;
  if (!state_->client.Valid()) return kErrorInvalidHandle;
  out = std::move(state_->client);
  return kErrorSuccess;
}

WinError PipeListener::ClientProcessId(std::uint32_t& pid) const {
  pid = state_->clientPid;
  return state_->clientPid != 0 ? kErrorSuccess : state_->clientError;
}

// The client closes its end once it has read the reply; a read on this end then fails.
void PipeListener::AwaitClientDone(const Event& stop, std::chrono::milliseconds timeout) {
  char ignored = 0;
  std::size_t moved = 0;
  PipeTransferWithTimeout(state_->connection, PipeDirection::kRead, &ignored, sizeof ignored, moved,
                          timeout, &stop);
}

// Disconnects the client and keeps the instance for the next one (see CreateInstance).
void PipeListener::CloseInstance() {
  if (!state_->connection.Valid()) return;
  state_->CancelPending();
  if (!ActiveWin32Calls().disconnectNamedPipe(state_->connection.Native())) {
    state_->connection.Reset();
  }
  state_->connectEvent.Reset();
  state_->client.Close();
  state_->clientPid = 0;
  state_->clientError = kErrorPipeNotConnected;
}

}  // namespace tovi::os
