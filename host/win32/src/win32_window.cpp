/*
 * Runs a top-level window whose client area is filled by one content window. CreateHostWindow
 * hands the object to Windows as the creation parameter, WM_NCCREATE stores it in the window's
 * user data, and later messages are routed from there to HandleMessage. The object count and the
 * registration flag are shared by the whole process, so several windows use one window class.
 * Sizes and positions given by callers are multiplied by the monitor's scale before they reach
 * Windows.
 */
#include "tovi/host/win32/win32_window.h"

#include "tovi/host/engine/view_controller.h"
#include "tovi/host/window_geometry.h"

namespace tovi::host::win32 {

namespace {

constexpr wchar_t kWindowClassName[] = L"TOVI_CONNECT_MAIN_WINDOW";
constexpr WORD kIconResource = 101;

using EnableNonClientDpiScalingFunction = BOOL(WINAPI*)(HWND);

// Divides as double to keep fractions: a monitor at one and a half times kBaseDpi gives 1.5, not
// 1.
double ScaleOf(HMONITOR monitor) {
  return static_cast<double>(engine::EngineDpiForMonitor(monitor)) / kBaseDpi;
}

// Present from Windows 10 1607 on; looked up so that the program starts where it is missing.
void EnableFrameScaling(HWND window) {
  HMODULE user32 = ::LoadLibraryW(L"User32.dll");
  if (!user32) return;
  const auto enable = reinterpret_cast<EnableNonClientDpiScalingFunction>(
      reinterpret_cast<void*>(::GetProcAddress(user32, "EnableNonClientDpiScaling")));
  if (enable) enable(window);
  ::FreeLibrary(user32);
}

}  // namespace

int& Win32Window::LiveWindows() {
  static int count = 0;
  return count;
}

bool& Win32Window::ClassRegistered() {
  static bool registered = false;
  return registered;
}

const wchar_t* Win32Window::ClassName() {
  return kWindowClassName;
}

Win32Window::Win32Window(WindowThemeSeams theme) : theme_(theme) {
  ++LiveWindows();
}

Win32Window::~Win32Window() {
  // Lowered before the teardown, so that the check at the end of DestroyHostWindow no longer
  // counts this object.
  --LiveWindows();
  DestroyHostWindow();
}

bool Win32Window::CreateHostWindow(const std::wstring& title, const WindowPoint& origin,
                                   const WindowSize& size) {
  DestroyHostWindow();

  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  if (!ClassRegistered()) {
    WNDCLASSW windowClass{};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = &Win32Window::WindowProcedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(kIconResource));
    windowClass.hbrBackground = nullptr;
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = kWindowClassName;
    ::RegisterClassW(&windowClass);
    ClassRegistered() = true;
  }

  const POINT target{origin.x, origin.y};
  // The unscaled origin picks the monitor, because the scale is not known until a monitor has been
  // chosen.
  const double scale = ScaleOf(::MonitorFromPoint(target, MONITOR_DEFAULTTONEAREST));
  // At scale 1.5 a size of 800 by 600 becomes 1200 by 900 pixels; fractions are cut off. The last
  // argument is what WM_NCCREATE reads back as the object. Without WS_VISIBLE the window stays
  // hidden until ShowHostWindow.
  const HWND window = ::CreateWindowExW(
      0, kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, static_cast<int>(origin.x * scale),
      static_cast<int>(origin.y * scale), static_cast<int>(size.width * scale),
      static_cast<int>(size.height * scale), nullptr, nullptr, instance, this);
  if (!window) return false;

  UpdateWindowTheme(window, theme_);
  // A false result does not destroy the window here; the next CreateHostWindow or the destructor
  // does.
  return HandleCreated();
}

void Win32Window::DestroyHostWindow() {
  // Runs on each call, even with no window, and again from the nested WM_DESTROY, so
  // HandleDestroyed must tolerate repeated calls.
  HandleDestroyed();
  if (window_) {
    const HWND window = window_;
    // Cleared first: DestroyWindow sends WM_DESTROY before it returns, and that handler calls this
    // method again, which must not find the handle a second time.
    window_ = nullptr;
    ::DestroyWindow(window);
  }
  if (LiveWindows() == 0 && ClassRegistered()) {
    ::UnregisterClassW(kWindowClassName, ::GetModuleHandleW(nullptr));
    ClassRegistered() = false;
  }
}

bool Win32Window::ShowHostWindow() {
  // ShowWindow reports whether the window was visible before, not whether the call worked: showing
  // a hidden window gives false.
  return ::ShowWindow(window_, SW_SHOWNORMAL) != 0;
}

void Win32Window::SetContent(HWND content) {
  // Kept so that WM_SIZE can resize the content and WM_ACTIVATE can give it the focus. The host
  // window must already exist, as it becomes the parent and supplies the size.
  content_ = content;
  ::SetParent(content, window_);
  const RECT frame = ClientArea();
  ::MoveWindow(content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top,
               TRUE);
  ::SetFocus(content);
}

RECT Win32Window::ClientArea() const {
  RECT frame{};
  ::GetClientRect(window_, &frame);
  return frame;
}

LRESULT CALLBACK Win32Window::WindowProcedure(HWND window, UINT message, WPARAM wparam,
                                              LPARAM lparam) {
  // A few messages, such as the first WM_GETMINMAXINFO, come before this one; they find no object
  // in the user data and get the default handling.
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    auto* self = static_cast<Win32Window*>(create->lpCreateParams);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    // Windows honours this call only while WM_NCCREATE is being handled.
    EnableFrameScaling(window);
    // Set before CreateWindowExW returns, because messages sent during creation already use
    // window_. The default procedure below must still run for creation to go on.
    self->window_ = window;
  } else if (auto* self =
                 reinterpret_cast<Win32Window*>(::GetWindowLongPtrW(window, GWLP_USERDATA))) {
    return self->HandleMessage(window, message, wparam, lparam);
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      // Windows is already destroying the window, so the null handle makes DestroyHostWindow do
      // only the rest of the cleanup.
      window_ = nullptr;
      DestroyHostWindow();
      if (quitWhenClosed_) ::PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      // No message reaches this object once its window is gone.
      ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      break;
    case WM_SIZE:
      if (content_) {
        const RECT frame = ClientArea();
        ::MoveWindow(content_, frame.left, frame.top, frame.right - frame.left,
                     frame.bottom - frame.top, TRUE);
      }
      return 0;
    case WM_ACTIVATE:
      if (content_) ::SetFocus(content_);
      return 0;
    case WM_GETMINMAXINFO: {
      // Windows expects the minimum in pixels, so it is worked out anew for the monitor the window
      // is on.
      const double scale = ScaleOf(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST));
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize.x = static_cast<LONG>(kMinimumWindowWidth * scale);
      info->ptMinTrackSize.y = static_cast<LONG>(kMinimumWindowHeight * scale);
      return 0;
    }
    case WM_DPICHANGED: {
      // Windows proposes a rectangle fitted to the new DPI. Taking it changes the size, and the
      // WM_SIZE that follows resizes the content.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(window, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DWMCOLORIZATIONCOLORCHANGED:
      UpdateWindowTheme(window, theme_);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace tovi::host::win32
