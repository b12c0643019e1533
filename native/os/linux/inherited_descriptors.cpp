#include "inherited_descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tovi::os::linux_layer {

namespace {

// close_range(2): mark the descriptors close-on-exec instead of closing them (Linux 5.11).
constexpr unsigned kCloseRangeCloexec = 1u << 2;
// Where the kernel has no close_range, the sweep goes up to the descriptor limit, within reason.
constexpr rlim_t kSweepCeiling = 1u << 20;

}  // namespace

void CloseOnExecFrom(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, kCloseRangeCloexec) == 0) {
    return;
  }
  rlimit limit{};
  rlim_t end = kSweepCeiling;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < end) end = limit.rlim_cur;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < end; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
  }
}

}  // namespace tovi::os::linux_layer
