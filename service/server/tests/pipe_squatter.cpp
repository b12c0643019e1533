// A local program that takes the service's pipe name the moment it is free and holds it.
//
//   tovi_pipe_squatter <pipe> <held event> <release event> <trying event>
//
// Sets the trying event once a first try to create the name failed, the held event once its
// instance exists, then accepts clients one after another (each is
// kept until it closes, so it can ask who the server is) until the release event is set.
#include <windows.h>

#include <string>

namespace {

std::wstring Wide(const char* text) {
  const std::string narrow(text);
  return std::wstring(narrow.begin(), narrow.end());
}

// Waits for the event or the release; false on the release.
bool WaitOrRelease(HANDLE event, HANDLE release) {
  HANDLE waits[2] = {event, release};
  return ::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::wstring name = Wide(argv[1]);
  HANDLE held = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(argv[2]).c_str());
  HANDLE release = ::OpenEventW(SYNCHRONIZE, FALSE, Wide(argv[3]).c_str());
  HANDLE trying = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(argv[4]).c_str());
  if (held == nullptr || release == nullptr || trying == nullptr) return 3;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  while (pipe == INVALID_HANDLE_VALUE) {
    pipe = ::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
      ::SetEvent(trying);
      if (::WaitForSingleObject(release, 1) == WAIT_OBJECT_0) return 4;
    }
  }
  ::SetEvent(held);
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (;;) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    ::ResetEvent(event);
    if (!::ConnectNamedPipe(pipe, &overlapped)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_IO_PENDING && !WaitOrRelease(event, release)) break;
      if (error != ERROR_IO_PENDING && error != ERROR_PIPE_CONNECTED) break;
    }
    // Until the client closes: a read then fails.
    char byte = 0;
    OVERLAPPED read{};
    read.hEvent = event;
    ::ResetEvent(event);
    if (!::ReadFile(pipe, &byte, 1, nullptr, &read) && ::GetLastError() == ERROR_IO_PENDING &&
        !WaitOrRelease(event, release)) {
      ::CancelIoEx(pipe, &read);
      break;
    }
    ::DisconnectNamedPipe(pipe);
  }
  ::CloseHandle(pipe);
  ::CloseHandle(event);
  return 0;
}
