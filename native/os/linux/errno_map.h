// errno → Windows error number: the one translation table of the Linux layer.
#pragma once

#include "tovi/os/win_error.h"

namespace tovi::os::linux_layer {

WinError WinErrorFromErrno(int error);

}  // namespace tovi::os::linux_layer
