/*
 * Runs a view window and the engine behind it, painting a plain themed background and treating a
 * frame as a counted event. ViewController owns both: Engine checks the project's files, and
 * EngineView's window procedure turns posted render messages and a timer into Engine::RenderFrame
 * and Engine::PollScript. When there is a script driver, engine events are recorded through it and
 * its commands come back as frames, window messages and channel calls. The view refers to the
 * engine, so it has to be destroyed first.
 */
#include "tovi/host/engine/view_controller.h"

#include <shellscalingapi.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "tovi/common/utf.h"
#include "tovi/host/engine/script_driver.h"
#include "tovi/os/theme_setting.h"

namespace tovi::host::engine {

namespace {

constexpr wchar_t kViewClassName[] = L"ToviEngineView";
// Posted to the view: render the next frame.
constexpr UINT kRenderMessage = WM_APP + 0x10;
constexpr UINT_PTR kScriptTimer = 1;
constexpr UINT kScriptPollMs = 20;

// The application theme's page backgrounds (light, dark), as 0x00BBGGRR.
constexpr COLORREF kLightBackground = RGB(0xF3, 0xF6, 0xFB);
constexpr COLORREF kDarkBackground = RGB(0x11, 0x14, 0x18);

#ifdef TOVI_ENGINE_TEST_DRIVER
constexpr wchar_t kScriptVariable[] = L"TOVI_ENGINE_SCRIPT";
constexpr wchar_t kEventsVariable[] = L"TOVI_ENGINE_EVENTS";
constexpr wchar_t kHoldFrameVariable[] = L"TOVI_ENGINE_HOLD_FRAME";

// The first call gives the size with the terminator, the second the length without it: "abc" gives
// 4, then 3. A value that grew in between reports at least size and comes back empty, like an
// unset one.
std::wstring Environment(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD written = ::GetEnvironmentVariableW(name, value.data(), size);
  value.resize(written < size ? written : 0);
  return value;
}
#endif

// Until the stored choice is read, the application follows the system theme (light when unknown).
COLORREF BackgroundColour() {
  std::uint32_t light = 1;
  if (os::SystemThemeSetting().ReadAppsUseLightTheme(light) != os::kErrorSuccess) light = 1;
  return light == 0 ? kDarkBackground : kLightBackground;
}

void RequireProjectPath(const std::wstring& path, bool folder) {
  // With an error code, a failed lookup counts as a missing path instead of raising a filesystem
  // error of its own.
  std::error_code error;
  const std::filesystem::path place(path);
  const bool present = folder ? std::filesystem::is_directory(place, error)
                              : std::filesystem::is_regular_file(place, error);
  if (!present) throw std::runtime_error("UI engine project file missing: " + PathToUtf8(place));
}

// The class is registered once per process, with the procedure of the first call. A failure is not
// retried; it shows later as a view without a window.
void RegisterViewClass(WNDPROC procedure) {
  static const bool registered = [procedure] {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = kViewClassName;
    return ::RegisterClassW(&windowClass) != 0;
  }();
  (void)registered;
}

}  // namespace

Engine::Engine(const EngineProject& project) : project_(project) {
  RequireProjectPath(project_.assetsPath, true);
  RequireProjectPath(project_.icuDataPath, false);
  RequireProjectPath(project_.aotLibraryPath, false);
#ifdef TOVI_ENGINE_TEST_DRIVER
  const std::wstring script = Environment(kScriptVariable);
  const std::wstring events = Environment(kEventsVariable);
  if (!script.empty() && !events.empty()) {
    script_ = std::make_unique<ScriptDriver>(script, events);
    frameHeld_ = !Environment(kHoldFrameVariable).empty();
  }
#endif
}

Engine::~Engine() {
  if (script_) script_->Event({{"event", "engine_shutdown"}});
}

PluginRegistrar& Engine::RegistrarForPlugin(const std::string& name) {
  // A new name gets an empty entry that is filled below; later calls with it return the same
  // registrar, and the event is recorded once.
  auto& registrar = registrars_[name];
  if (!registrar) {
    registrar = std::make_unique<PluginRegistrar>(name, messenger_);
    if (script_) script_->Event({{"event", "plugin"}, {"name", name}});
  }
  return *registrar;
}

void Engine::SetNextFrameCallback(std::function<void()> callback) {
  nextFrame_ = std::move(callback);
}

void Engine::ReloadSystemFonts() {
  if (script_) script_->Event({{"event", "fonts_reloaded"}});
}

// The first frame is posted, not rendered here, so it waits for the message loop and a callback
// set after the controller is built can still catch it.
void Engine::Started(HWND view, int width, int height) {
  if (script_) {
    script_->Event({{"event", "engine_started"},
                    {"width", width},
                    {"height", height},
                    {"entrypoint", project_.entrypoint},
                    {"arguments", project_.entrypointArguments}});
    ::SetTimer(view, kScriptTimer, kScriptPollMs, nullptr);
  }
  ::PostMessageW(view, kRenderMessage, 0, 0);
}

void Engine::RenderFrame(bool release) {
  // While held, render messages are dropped uncounted; a script's frame command passes release and
  // lifts the hold for later frames too.
  if (release) frameHeld_ = false;
  if (frameHeld_) return;
  ++frames_;
  if (script_) script_->Event({{"event", "frame"}, {"number", frames_}});
  // Emptied before the call, so a callback runs for one frame and may set the next one without
  // losing it.
  if (auto callback = std::exchange(nextFrame_, nullptr)) callback();
}

void Engine::PollScript(HWND view) {
  if (!script_) return;
  ScriptDriver::Actions actions;
  actions.renderFrame = [this] { RenderFrame(true); };
  // Posted to the top-level window, so the close is handled from the message queue and not inside
  // the poll.
  actions.close = [view] { ::PostMessageW(::GetAncestor(view, GA_ROOT), WM_CLOSE, 0, 0); };
  actions.post = [view](unsigned message, std::uintptr_t wparam, std::uintptr_t lparam) {
    ::PostMessageW(::GetAncestor(view, GA_ROOT), message, static_cast<WPARAM>(wparam),
                   static_cast<LPARAM>(lparam));
  };
  script_->Poll(messenger_, actions);
}

EngineView::EngineView(Engine& engine, int width, int height) : engine_(engine) {
  RegisterViewClass(&EngineView::Procedure);
  // A message-only window until the host makes it the child of its window.
  window_ = ::CreateWindowExW(0, kViewClassName, L"", WS_CHILD | WS_VISIBLE, 0, 0, width, height,
                              HWND_MESSAGE, nullptr, ::GetModuleHandleW(nullptr), this);
}

// The pointer is cleared first because DestroyWindow sends messages before it returns; they then
// go to DefWindowProcW and not to a view being destroyed.
EngineView::~EngineView() {
  if (window_) {
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    ::DestroyWindow(window_);
  }
}

LRESULT CALLBACK EngineView::Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The view's address arrives as the last argument of CreateWindowExW and is kept in the window's
  // user data; messages that find none there get default handling.
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  } else if (auto* view =
                 reinterpret_cast<EngineView*>(::GetWindowLongPtrW(window, GWLP_USERDATA))) {
    return view->Handle(message, wparam, lparam);
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

LRESULT EngineView::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kRenderMessage:
      engine_.RenderFrame(false);
      return 0;
    case WM_TIMER:
      if (wparam == kScriptTimer) {
        engine_.PollScript(window_);
        return 0;
      }
      break;
    // Reports the erase as done, since WM_PAINT fills the area itself and erasing first could
    // flicker.
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      if (HDC context = ::BeginPaint(window_, &paint)) {
        if (HBRUSH brush = ::CreateSolidBrush(BackgroundColour())) {
          ::FillRect(context, &paint.rcPaint, brush);
          ::DeleteObject(brush);
        }
        ::EndPaint(window_, &paint);
      }
      return 0;
    }
    default:
      break;
  }
  return ::DefWindowProcW(window_, message, wparam, lparam);
}

ViewController::ViewController(int width, int height, const EngineProject& project)
    : engine_(std::make_unique<Engine>(project)),
      view_(std::make_unique<EngineView>(*engine_, width, height)) {
  // Without a window the controller keeps its engine but does not start it: no timer, no first
  // frame, and ForceRedraw does nothing.
  if (!view_->NativeWindow()) {
    view_.reset();
    return;
  }
  engine_->Started(view_->NativeWindow(), width, height);
}

ViewController::~ViewController() {
  view_.reset();
  engine_.reset();
}

std::optional<LRESULT> ViewController::HandleTopLevelWindowProc(HWND, UINT, WPARAM, LPARAM) {
  // The stand-in has no plug-in that takes top-level messages.
  return std::nullopt;
}

void ViewController::ForceRedraw() {
  if (!view_) return;
  ::InvalidateRect(view_->NativeWindow(), nullptr, FALSE);
  ::PostMessageW(view_->NativeWindow(), kRenderMessage, 0, 0);
}

// Falls back to the screen's DPI when the monitor is null or gives no answer, then to the default
// of 96, so the result is never 0.
UINT EngineDpiForMonitor(HMONITOR monitor) {
  UINT dpiX = 0;
  UINT dpiY = 0;
  if (monitor && ::GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY) == S_OK && dpiX)
    return dpiX;
  HDC screen = ::GetDC(nullptr);
  const int dpi = screen ? ::GetDeviceCaps(screen, LOGPIXELSX) : USER_DEFAULT_SCREEN_DPI;
  if (screen) ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

// Only the error flags are reset, because a stream that has failed drops its output until they are
// cleared; nothing is reopened.
void ResyncEngineOutputStreams() {
  std::cout.clear();
  std::cerr.clear();
  std::wcout.clear();
  std::wcerr.clear();
}

}  // namespace tovi::host::engine
