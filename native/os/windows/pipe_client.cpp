#include "tovi/os/pipe_client.h"

#include <windows.h>

#include "handles.h"

namespace tovi::os {

namespace {

using windows_layer::UniqueFileHandle;
using windows_layer::UniqueHandle;

// One overlapped read or write bounded by the time-out. Returns the transfer's error, or
// ERROR_TIMEOUT once the time-out passed and the cancelled operation has finished.
WinError PipeTransferWithTimeout(HANDLE pipe, bool write, char* buffer, DWORD length,
                                 DWORD& transferred, std::chrono::milliseconds timeout) {
  transferred = 0;
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.Valid()) return ::GetLastError();
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.Get();
  const BOOL done = write ? ::WriteFile(pipe, buffer, length, nullptr, &overlapped)
                          : ::ReadFile(pipe, buffer, length, nullptr, &overlapped);
  if (!done) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) return error;
    const DWORD waited = ::WaitForSingleObject(event.Get(), static_cast<DWORD>(timeout.count()));
    if (waited != WAIT_OBJECT_0) {
      ::CancelIoEx(pipe, &overlapped);
      DWORD ignored = 0;
      ::GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
      return waited == WAIT_TIMEOUT ? ERROR_TIMEOUT : ERROR_OPERATION_ABORTED;
    }
  }
  if (!::GetOverlappedResult(pipe, &overlapped, &transferred, FALSE)) return ::GetLastError();
  return ERROR_SUCCESS;
}

class NamedPipeConnection final : public PipeConnection {
 public:
  explicit NamedPipeConnection(UniqueFileHandle pipe) : pipe_(std::move(pipe)) {}

  WinError SetMessageReadMode() override {
    DWORD mode = PIPE_READMODE_MESSAGE;
    return ::SetNamedPipeHandleState(pipe_.Get(), &mode, nullptr, nullptr) ? ERROR_SUCCESS
                                                                           : ::GetLastError();
  }

  WinError Write(std::string_view message, std::chrono::milliseconds timeout) override {
    DWORD written = 0;
    return PipeTransferWithTimeout(pipe_.Get(), true, const_cast<char*>(message.data()),
                                   static_cast<DWORD>(message.size()), written, timeout);
  }

  WinError Read(std::span<char> buffer, std::size_t& bytesRead,
                std::chrono::milliseconds timeout) override {
    DWORD got = 0;
    const WinError error = PipeTransferWithTimeout(pipe_.Get(), false, buffer.data(),
                                                   static_cast<DWORD>(buffer.size()), got, timeout);
    bytesRead = got;
    return error;
  }

 private:
  UniqueFileHandle pipe_;
};

class WindowsPipeClient final : public PipeClient {
 public:
  WinError Open(const std::filesystem::path& name, std::unique_ptr<PipeConnection>& out) override {
    UniqueFileHandle pipe(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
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
