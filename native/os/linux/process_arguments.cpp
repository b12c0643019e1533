/*
 * Recovers the process's own argument vector from procfs. Split reads the whole pseudo-file into
 * one string, cuts it at the NUL bytes and replaces the caller's vector only when everything
 * succeeded; SystemProcessArguments hands out the one shared instance, which holds no state.
 */
#include "tovi/os/process_arguments.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "errno_map.h"
#include "unique_fd.h"

namespace tovi::os {

namespace {

constexpr char kCommandLinePath[] = "/proc/self/cmdline";
constexpr std::size_t kReadBytes = 4096;

class LinuxProcessArguments final : public ProcessArguments {
 public:
  WinError Split(std::vector<NativeArgument>& out) override {
    linux_layer::UniqueFd fd(::open(kCommandLinePath, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return linux_layer::WinErrorFromErrno(errno);
    std::string bytes;
    std::array<char, kReadBytes> buffer{};
    for (;;) {
      const ssize_t got = ::read(fd.Get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return linux_layer::WinErrorFromErrno(errno);
      if (got == 0) break;
      bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    // Every argument ends with a NUL.
    std::vector<NativeArgument> arguments;
    for (std::size_t start = 0; start < bytes.size();) {
      // The min covers a last argument without a NUL: find then gives npos, which becomes size().
      // "a\0\0b\0" yields "a", "" and "b", so empty arguments keep their place.
      const std::size_t end = std::min(bytes.find('\0', start), bytes.size());
      arguments.push_back(bytes.substr(start, end - start));
      start = end + 1;
    }
    out = std::move(arguments);
    return kErrorSuccess;
  }
};

}  // namespace

ProcessArguments& SystemProcessArguments() {
  static LinuxProcessArguments arguments;
  return arguments;
}

}  // namespace tovi::os
