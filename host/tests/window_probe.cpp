// A Windows tool for the host program's tests under Wine: what Windows itself says of the window
// titled "tovi-connect", and the changes a user would make to it.
//   tovi_window_probe state            {"found", "visible", "iconic", "foreground", "x", "y",
//                                        "width", "height"} of the window
//   tovi_window_probe minimize         minimises it
//   tovi_window_probe hide             hides it
//   tovi_window_probe size <w> <h>     asks for that size, as a drag of the frame would
//   tovi_window_probe service          {"state": n} of the service zuroririzad (0: unknown)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr wchar_t kTitle[] = L"tovi-connect";

int PrintState(HWND window) {
  RECT frame{};
  if (window) ::GetWindowRect(window, &frame);
  std::printf(
      "{\"found\":%s,\"visible\":%s,\"iconic\":%s,\"foreground\":%s,\"x\":%ld,\"y\":%ld,"
      "\"width\":%ld,\"height\":%ld}\n",
      window ? "true" : "false", window && ::IsWindowVisible(window) ? "true" : "false",
      window && ::IsIconic(window) ? "true" : "false",
      window && ::GetForegroundWindow() == window ? "true" : "false", frame.left, frame.top,
      frame.right - frame.left, frame.bottom - frame.top);
  return 0;
}

}  // namespace

DWORD ServiceState() {
  DWORD state = 0;
  if (SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)) {
    if (SC_HANDLE service = ::OpenServiceW(manager, L"zuroririzad", SERVICE_QUERY_STATUS)) {
      SERVICE_STATUS status{};
      if (::QueryServiceStatus(service, &status)) state = status.dwCurrentState;
      ::CloseServiceHandle(service);
    }
    ::CloseServiceHandle(manager);
  }
  return state;
}

int main(int argc, char** argv) {
  const HWND window = ::FindWindowW(nullptr, kTitle);
  const std::string command = argc > 1 ? argv[1] : "state";
  if (command == "service") {
    std::printf("{\"state\":%lu}\n", ServiceState());
    return 0;
  }
  if (command == "state") return PrintState(window);
  if (!window) return 2;
  if (command == "minimize") {
    ::ShowWindow(window, SW_MINIMIZE);
    return PrintState(window);
  }
  if (command == "hide") {
    ::ShowWindow(window, SW_HIDE);
    return PrintState(window);
  }
  if (command == "size" && argc == 4) {
    ::SetWindowPos(window, nullptr, 0, 0, std::atoi(argv[2]), std::atoi(argv[3]),
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return PrintState(window);
  }
  return 1;
}
