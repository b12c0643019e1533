/*
 * Keeps one process-wide Win32Calls object, constructed on the first request and handed out by
 * reference.
 */
#include "tovi/os/win32_calls.h"

namespace tovi::os {

Win32Calls& ActiveWin32Calls() {
  static Win32Calls calls;
  return calls;
}

}  // namespace tovi::os
