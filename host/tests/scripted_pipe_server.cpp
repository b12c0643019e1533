/*
 * Runs a background thread that serves one client at a time: it records the request, sleeps for
 * the scripted delay, then replies or just hangs up. Both platform halves follow the same course:
 * the constructor sets up what the thread waits on and starts it, Serve loops until the stop flag
 * is set, and the destructor sets the flag, wakes the thread and joins it. The mutex guards the
 * recorded requests, which the test reads while the thread may be adding to them.
 */
#include "scripted_pipe_server.h"

#include <gtest/gtest.h>

#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

#include "tovi/common/service_pipe.h"

namespace tovi::host::testing {

namespace {

// Shared by all servers in this program. With the process id it keeps names apart, also between
// test programs running side by side.
std::atomic<int> counter{0};

}  // namespace

std::filesystem::path ScriptedPipeServer::UnusedName() {
#ifdef _WIN32
  return L"\\\\.\\pipe\\tovi-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter++);
#else
  return std::filesystem::temp_directory_path() /
         ("tovi-pipe-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
#endif
}

std::vector<std::string> ScriptedPipeServer::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

#ifdef _WIN32

ScriptedPipeServer::ScriptedPipeServer(Script script)
    : script_(std::move(script)), name_(UnusedName()) {
  // Manual reset: once set by the destructor it stays set, so a wait that begins later also ends
  // at once.
  stopEvent_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  thread_ = std::thread([this] { Serve(); });
  // The first instance exists once the thread created it; give it a moment.
  for (int i = 0; i < 200 && !::WaitNamedPipeW(name_.c_str(), 10); ++i) ::Sleep(5);
}

ScriptedPipeServer::~ScriptedPipeServer() {
  stopping_ = true;
  ::SetEvent(stopEvent_);
  thread_.join();
  ::CloseHandle(stopEvent_);
}

void ScriptedPipeServer::Serve() {
  while (!stopping_) {
    HANDLE pipe = ::CreateNamedPipeW(
        name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        kPipeMessageLimit, kPipeMessageLimit, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << ::GetLastError();
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    bool connected = ::ConnectNamedPipe(pipe, &overlapped) != 0;
    if (!connected) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_PIPE_CONNECTED) {
        connected = true;
      } else if (error == ERROR_IO_PENDING) {
        // The client's event is listed first, so WAIT_OBJECT_0 means a connection. Otherwise the
        // connect is cancelled and waited for, because the system may use the local OVERLAPPED
        // until the operation has ended.
        HANDLE waits[] = {event, stopEvent_};
        if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
          DWORD ignored = 0;
          connected = ::GetOverlappedResult(pipe, &overlapped, &ignored, FALSE) != 0;
        } else {
          ::CancelIoEx(pipe, &overlapped);
          DWORD ignored = 0;
          ::GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
        }
      }
    }
    if (connected) {
      // The spare byte lets a request one byte over the limit be recorded at its full length
      // instead of passing for one at the limit.
      std::string buffer(kPipeMessageLimit + 1, '\0');
      ::ResetEvent(event);
      overlapped = OVERLAPPED{};
      overlapped.hEvent = event;
      DWORD got = 0;
      if (::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr,
                     &overlapped) ||
          ::GetLastError() == ERROR_IO_PENDING) {
        if (::GetOverlappedResult(pipe, &overlapped, &got, TRUE)) {
          std::lock_guard lock(mutex_);
          received_.push_back(buffer.substr(0, got));
        }
      }
      ::Sleep(static_cast<DWORD>(script_.delay.count()));
      // Disconnecting discards what the client has not read, so the flush first waits until the
      // reply is taken.
      if (!script_.closeWithoutReply) {
        ::ResetEvent(event);
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event;
        DWORD written = 0;
        if (::WriteFile(pipe, script_.reply.data(), static_cast<DWORD>(script_.reply.size()),
                        nullptr, &overlapped) ||
            ::GetLastError() == ERROR_IO_PENDING) {
          ::GetOverlappedResult(pipe, &overlapped, &written, TRUE);
        }
        ::FlushFileBuffers(pipe);
      }
      ::DisconnectNamedPipe(pipe);
    }
    ::CloseHandle(event);
    ::CloseHandle(pipe);
  }
}

#else

ScriptedPipeServer::ScriptedPipeServer(Script script)
    : script_(std::move(script)), name_(UnusedName()) {
  listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, name_.c_str(), sizeof(address.sun_path) - 1);
  // Bound and listening before the constructor returns, so a client can connect before the thread
  // first polls.
  EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(::listen(listener_, 4), 0);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedPipeServer::~ScriptedPipeServer() {
  // The flag goes first so that the thread woken by the shutdown sees it. The socket is closed
  // only after the join, while the thread can no longer use it, and its file is removed separately
  // because closing leaves it behind.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
  std::filesystem::remove(name_);
}

void ScriptedPipeServer::Serve() {
  while (!stopping_) {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0 || stopping_) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // A SOCK_SEQPACKET message must fit the send buffer whole, so 1048576 bytes are requested to
    // leave room for replies over the limit.
    const int sendBuffer = 1 << 20;
    ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
    std::string buffer(kPipeMessageLimit + 1, '\0');
    const ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
    // A client that hung up sent nothing (the protocol has no empty message), as a broken pipe
    // reads nothing on Windows.
    if (got > 0) {
      std::lock_guard lock(mutex_);
      received_.push_back(buffer.substr(0, static_cast<std::size_t>(got)));
    }
    std::this_thread::sleep_for(script_.delay);
    // A client that timed out may be gone by now; MSG_NOSIGNAL turns that into a failed send
    // instead of a SIGPIPE that would end the test program.
    if (!script_.closeWithoutReply) {
      ::send(client, script_.reply.data(), script_.reply.size(), MSG_NOSIGNAL);
    }
    ::close(client);
  }
}

#endif

}  // namespace tovi::host::testing
