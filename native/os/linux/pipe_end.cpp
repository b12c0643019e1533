/*
 * Hands a pipe descriptor from one owner to the next, closing whatever the receiver held before.
 */
#include "tovi/os/pipe_end.h"

#include <unistd.h>

#include <utility>

namespace tovi::os {

PipeEnd::PipeEnd(PipeEnd&& other) noexcept : handle_(std::exchange(other.handle_, kNoNativePipe)) {}

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) Reset(std::exchange(other.handle_, kNoNativePipe));
  return *this;
}

void PipeEnd::Reset(NativePipe handle) {
  // Descriptor 0 is valid, so only negatives skip the close.
  if (handle_ >= 0) ::close(handle_);
  handle_ = handle;
}

}  // namespace tovi::os
