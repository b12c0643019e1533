// The Windows host program: one copy per session (a second start raises the first window and
// ends), the console of a parent or a debugger, a single-threaded COM apartment, the main window
// with the stand-in engine over the data folder beside the program, and the message loop.
#pragma once

#include "tovi/host/window_geometry.h"

namespace tovi::host::win32 {

inline constexpr wchar_t kSingleInstanceMutexName[] = L"Local\\ToviConnectDesktop";
inline constexpr wchar_t kMainWindowTitle[] = L"tovi-connect";

// The process's exit code: 0 when a first instance was found or the loop ended with the quit
// message; 1 when the window or the engine cannot be made, getting a message failed, or a standard
// exception ended the start-up or the loop (its text is the native log's line).
int RunHostProgram();

// Where the window opens, in logical pixels, on the primary monitor's work area and DPI.
PixelRect PrimaryMonitorWindowGeometry();

void AttachDebugConsole();

}  // namespace tovi::host::win32
