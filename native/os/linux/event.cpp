#include "tovi/os/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "errno_map.h"

namespace tovi::os {

// An eventfd whose counter is non-zero while the event is set: poll() sees it readable, and
// only Reset() reads the counter back to zero.
Event::Event(Event&& other) noexcept : handle_(std::exchange(other.handle_, kNoNativeEvent)) {}

Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kNoNativeEvent);
  }
  return *this;
}

Event::~Event() {
  Close();
}

void Event::Close() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = kNoNativeEvent;
}

WinError Event::Create() {
  Close();
  handle_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (handle_ < 0) return linux_layer::WinErrorFromErrno(errno);
  return kErrorSuccess;
}

void Event::Set() {
  if (handle_ < 0) return;
  const std::uint64_t one = 1;
  // A full counter (never reached) still leaves the event readable, so the result does not matter.
  [[maybe_unused]] const ssize_t written = ::write(handle_, &one, sizeof one);
}

void Event::Reset() {
  if (handle_ < 0) return;
  std::uint64_t value = 0;
  [[maybe_unused]] const ssize_t read = ::read(handle_, &value, sizeof value);
}

bool Event::IsSet() const {
  return Wait(std::chrono::milliseconds(0));
}

bool Event::Wait(std::chrono::milliseconds timeout) const {
  if (handle_ < 0) return false;
  pollfd entry{handle_, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (entry.revents & POLLIN) != 0;
  }
}

}  // namespace tovi::os
