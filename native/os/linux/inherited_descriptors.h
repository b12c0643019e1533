// What a child keeps across exec: only the descriptors it is given. The service itself may have
// been started with more (a pipe, a device) that its children must not hold.
#pragma once

namespace tovi::os::linux_layer {

// Marks every descriptor from `first` on close-on-exec. Async-signal-safe: for the child
// between fork and exec.
void CloseOnExecFrom(int first);

}  // namespace tovi::os::linux_layer
