/*
 * Runs a service under systemd behind the service-control interface. RunDispatcher runs the
 * service's main on the calling thread while a second thread waits for SIGTERM or SIGINT and
 * passes a stop to the handler that RegisterHandler stored. ReportStatus turns state changes into
 * notification datagrams. The handler is shared between threads and guarded by mutex_.
 */
#include "tovi/os/service_host.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "errno_map.h"
#include "tovi/os/event.h"
#include "unique_fd.h"

namespace tovi::os {

namespace {

using linux_layer::UniqueFd;
using linux_layer::WinErrorFromErrno;

constexpr const char* kNotifySocketVariable = "NOTIFY_SOCKET";

// One datagram of the systemd notification protocol; nothing when systemd did not start us.
void NotifySystemd(const std::string& message) {
  const char* socketPath = std::getenv(kNotifySocketVariable);
  if (socketPath == nullptr || *socketPath == '\0') return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(socketPath);
  if (length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socketPath, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // abstract name
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return;
  // An abstract name ends where the address length says, not at a NUL, so the exact length is
  // passed; the full structure size would name another socket.
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  ::sendto(fd.Get(), message.data(), message.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&address), size);
}

class LinuxServiceHost final : public ServiceHost {
 public:
  WinError RunDispatcher(std::string_view, std::function<void()> main) override {
    // Blocked in every thread, so they arrive only through the signal descriptor.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Must run before the controls thread and any thread of main start, because new threads
    // inherit this mask.
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return kErrorGenFailure;
    UniqueFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signalFd.Valid()) return WinErrorFromErrno(errno);
    Event finished;
    if (const WinError error = finished.Create()) return error;

    std::thread controls([&] {
      pollfd entries[2] = {{signalFd.Get(), POLLIN, 0}, {finished.Native(), POLLIN, 0}};
      for (;;) {
        if (::poll(entries, 2, -1) < 0 && errno != EINTR) return;
        // Checked before the signal, so once main has returned a late signal no longer reaches the
        // handler.
        if ((entries[1].revents & POLLIN) != 0) return;
        signalfd_siginfo info{};
        // After EINTR the revents may be left from an earlier pass; the descriptor is nonblocking,
        // so the read then fails at once instead of hanging the thread.
        if ((entries[0].revents & POLLIN) != 0 &&
            ::read(signalFd.Get(), &info, sizeof info) == sizeof info) {
          ServiceControlHandler handler;
          {
            // The handler is copied under the lock and called outside it, so it may take its time
            // or call RegisterHandler without a deadlock.
            std::lock_guard lock(mutex_);
            handler = handler_;
          }
          if (handler) handler(kServiceControlStop);
        }
      }
    });
    main();
    // Wakes the controls thread out of its endless poll. Without it join would never return, and
    // the join must come before the locals captured by reference go away.
    finished.Set();
    controls.join();
    {
      std::lock_guard lock(mutex_);
      handler_ = nullptr;
    }
    return kErrorSuccess;
  }

  WinError RegisterHandler(std::string_view, ServiceControlHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    return kErrorSuccess;
  }

  void ReportStatus(const ServiceStatusRecord& status) override {
    switch (status.currentState) {
      case kServiceRunning:
        // The installer writes Type=notify units, so systemd counts the service as started only
        // when READY=1 arrives.
        NotifySystemd("READY=1\nSTATUS=running");
        break;
      case kServiceStopPending:
        NotifySystemd("STOPPING=1");
        break;
      case kServiceStopped:
        NotifySystemd("STATUS=stopped\nEXIT_STATUS=" + std::to_string(status.win32ExitCode));
        break;
      default:
        break;
    }
  }

 private:
  std::mutex mutex_;
  ServiceControlHandler handler_;
};

}  // namespace

SocketLibrary::~SocketLibrary() = default;

WinError SocketLibrary::Start() {
  // Linux sockets need no process-wide start-up, so there is nothing here that can fail.
  started_ = true;
  return kErrorSuccess;
}

ServiceHost& SystemServiceHost() {
  // One instance for the process, so that RegisterHandler and RunDispatcher work on the same
  // handler_.
  static LinuxServiceHost control;
  return control;
}

}  // namespace tovi::os
