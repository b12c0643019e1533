// tovi_vpn: the Windows desktop host.
#include <windows.h>

#include "tovi/host/win32/host_program.h"

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  return tovi::host::win32::RunHostProgram();
}
