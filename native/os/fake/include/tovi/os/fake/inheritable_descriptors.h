// Descriptors that a program's starter may hand it without close-on-exec: a pipe and a device,
// for tests that look for them among a child's descriptors as /proc/<pid>/fd names them
// (Linux). Closed with the object, or before; copies that children hold stay open.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace tovi::os::fake {

class InheritableDescriptors {
 public:
  static constexpr std::string_view kDevice = "/dev/zero";

  InheritableDescriptors() {
    struct stat info {};
    if (::pipe(pipe_) != 0) return;
    device_ = ::open(std::string(kDevice).c_str(), O_RDONLY);
    if (device_ >= 0 && ::fstat(pipe_[0], &info) == 0) {
      pipeName_ = "pipe:[" + std::to_string(info.st_ino) + "]";
    }
  }
  InheritableDescriptors(const InheritableDescriptors&) = delete;
  InheritableDescriptors& operator=(const InheritableDescriptors&) = delete;
  ~InheritableDescriptors() { Close(); }

  bool Ok() const { return !pipeName_.empty(); }
  // What /proc/<pid>/fd/<n> reads for the pipe.
  const std::string& PipeName() const { return pipeName_; }
  void Close() {
    CloseOne(pipe_[0]);
    CloseOne(pipe_[1]);
    CloseOne(device_);
  }

 private:
  static void CloseOne(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  int pipe_[2] = {-1, -1};
  int device_ = -1;
  std::string pipeName_;
};

}  // namespace tovi::os::fake
#endif
