// One read or write of a whole pipe message, bounded by a time-out and by an optional cancel
// event. The service and the host use the same operation.
#pragma once

#include <chrono>
#include <cstddef>

#include "tovi/os/event.h"
#include "tovi/os/pipe_end.h"
#include "tovi/os/win_error.h"

namespace tovi::os {

enum class PipeDirection { kRead, kWrite };

// Returns 0 on success (the byte count is in `transferred`), 1460 after the time-out, 995 after
// the cancel event or a failed wait, otherwise the error of the read or write: 234 for a message
// larger than the buffer, 109 when the other end has closed. A write never changes `buffer`.
WinError PipeTransferWithTimeout(PipeEnd& pipe, PipeDirection direction, char* buffer,
                                 std::size_t length, std::size_t& transferred,
                                 std::chrono::milliseconds timeout, const Event* cancel);

}  // namespace tovi::os
