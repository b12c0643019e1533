/*
 * Reads the machine's identifier from a small text file, strips the line end and returns it as
 * text. `out` is assigned only on success.
 */
#include "tovi/os/machine_identity.h"

#include <fcntl.h>

#include <array>
#include <cerrno>

#include "errno_map.h"
#include "unique_fd.h"

namespace tovi::os {

namespace {

constexpr char kMachineIdPath[] = "/etc/machine-id";
constexpr std::size_t kBufferBytes = 256;

class LinuxMachineIdentity final : public MachineIdentity {
 public:
  WinError ReadMachineGuid(std::string& out) override {
    linux_layer::UniqueFd fd(::open(kMachineIdPath, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return linux_layer::WinErrorFromErrno(errno);
    // One byte more than the buffer tells a value that does not fit.
    std::array<char, kBufferBytes + 1> buffer{};
    std::size_t filled = 0;
    // read may deliver less than asked for, so it is repeated until end of file or a full buffer.
    while (filled < buffer.size()) {
      const ssize_t got = ::read(fd.Get(), buffer.data() + filled, buffer.size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return linux_layer::WinErrorFromErrno(errno);
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    // 256 bytes still pass; a 257th fills the buffer and shows that the file is too long, so the
    // value is refused rather than cut.
    if (filled > kBufferBytes) return kErrorMoreData;
    std::string text(buffer.data(), filled);
    // Without a NUL, find returns npos and substr keeps the whole text.
    text = text.substr(0, text.find('\0'));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return kErrorFileNotFound;  // systemd's "uninitialized" machine
    out = std::move(text);
    return kErrorSuccess;
  }
};

}  // namespace

MachineIdentity& SystemMachineIdentity() {
  static LinuxMachineIdentity identity;
  return identity;
}

}  // namespace tovi::os
