// The main window's base under Wine, in a prefix of its own (the test writes the user's theme
// setting): the dark title bar following AppsUseLightTheme through a seam that records the
// window manager's call, a colourisation change reading it again, the minimum tracking size, the
// content child filling the client area, the hooks' order and the quit message on close.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "tovi/host/win32/win32_window.h"

namespace tovi::host::win32 {
namespace {

constexpr wchar_t kPersonalizeKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kValueName[] = L"AppsUseLightTheme";

// Writes the DWORD, or deletes the value for nullopt, so a missing setting can be told from 0. A
// failed assertion returns from this helper only; the calling test goes on.
void SetAppsUseLightTheme(std::optional<DWORD> value) {
  if (value) {
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kPersonalizeKey, kValueName, REG_DWORD, &*value,
                                sizeof(DWORD)),
              ERROR_SUCCESS);
  } else {
    // TearDown also deletes after tests that never wrote the value or have already deleted it, so
    // a value that is not found counts as success.
    const LSTATUS status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kPersonalizeKey, kValueName);
    ASSERT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) << status;
  }
}

// Stands in for the system's attribute call: keeps each attribute and value in call order, ignores
// the window handle and reports success.
class RecordingAttribute final : public DarkModeAttribute {
 public:
  std::vector<std::pair<DWORD, BOOL>> calls;
  HRESULT Set(HWND, DWORD attribute, BOOL value) override {
    calls.emplace_back(attribute, value);
    return S_OK;
  }
};

class HookedWindow final : public Win32Window {
 public:
  // Replaces the attribute seam alone; the setting seam keeps its default, the system's theme
  // setting, which is why the tests write the registry. The recorder is held by pointer and must
  // outlive the window.
  explicit HookedWindow(RecordingAttribute& attribute)
      : Win32Window(WindowThemeSeams{.attribute = &attribute}) {}

  std::vector<const char*> hooks;

 protected:
  bool HandleCreated() override {
    hooks.push_back("created");
    return true;
  }
  void HandleDestroyed() override { hooks.push_back("destroyed"); }
};

class Win32WindowTest : public ::testing::Test {
 protected:
  // Runs after the test body's windows have gone, and after a failed assertion too, so the next
  // test does not inherit a value.
  void TearDown() override { SetAppsUseLightTheme(std::nullopt); }

  // Returns the window even when its creation failed, since EXPECT_TRUE records the failure and
  // goes on; the returned pointer is no proof of a handle.
  std::unique_ptr<HookedWindow> Create() {
    auto window = std::make_unique<HookedWindow>(attribute);
    // Within the null display's screen, which bounds a new window's size.
    EXPECT_TRUE(window->CreateHostWindow(L"tovi-connect test", {10, 10}, {400, 700}));
    return window;
  }

  RecordingAttribute attribute;
};

TEST_F(Win32WindowTest, TitleBarFollowsTheLightThemeSettingAndItsChanges) {
  struct Case {
    std::optional<DWORD> value;
    std::vector<std::pair<DWORD, BOOL>> calls;
  };
  // Attribute 20 is turned on for 0 alone: 1 and 2 both give FALSE, and a missing value gives no
  // call at all, not a call with FALSE.
  const std::vector<Case> cases = {
      {0, {{20, TRUE}}}, {1, {{20, FALSE}}}, {2, {{20, FALSE}}}, {std::nullopt, {}}};
  for (const Case& c : cases) {
    SetAppsUseLightTheme(c.value);
    // Creation reads the setting, so the value is written first and the list emptied just before;
    // what is then recorded comes from this one window.
    attribute.calls.clear();
    auto window = Create();
    EXPECT_EQ(attribute.calls, c.calls) << (c.value ? static_cast<int>(*c.value) : -1);
  }

  // A colourisation change reads the setting again; without a value nothing is set.
  SetAppsUseLightTheme(1);
  auto window = Create();
  attribute.calls.clear();
  SetAppsUseLightTheme(0);
  ::SendMessageW(window->WindowHandle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
  SetAppsUseLightTheme(1);
  ::SendMessageW(window->WindowHandle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
  SetAppsUseLightTheme(std::nullopt);
  ::SendMessageW(window->WindowHandle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
  // Three messages leave two records: 0 gives TRUE, 1 gives FALSE, and the third finds the value
  // deleted.
  EXPECT_EQ(attribute.calls, (std::vector<std::pair<DWORD, BOOL>>{{20, TRUE}, {20, FALSE}}));
}

TEST_F(Win32WindowTest, CreatedHiddenAtTheScaledPlaceWithTheMinimumTrackingSize) {
  auto window = Create();
  const HWND handle = window->WindowHandle();
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(::IsWindowVisible(handle));
  const UINT dpi = ::GetDpiForWindow(handle);
  RECT frame{};
  ::GetWindowRect(handle, &frame);
  // Whole-number scaling, multiplied before it is divided: at 96 DPI the left edge is 10 and the
  // width 400, at 144 DPI 15 and 600.
  EXPECT_EQ(frame.left, static_cast<LONG>(10 * dpi / 96));
  EXPECT_EQ(frame.right - frame.left, static_cast<LONG>(400 * dpi / 96));
  EXPECT_EQ(frame.bottom - frame.top, static_cast<LONG>(700 * dpi / 96));

  MINMAXINFO info{};
  ::SendMessageW(handle, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  EXPECT_EQ(info.ptMinTrackSize.x, static_cast<LONG>(360 * dpi / 96));
  EXPECT_EQ(info.ptMinTrackSize.y, static_cast<LONG>(640 * dpi / 96));

  // Sized smaller, the window stops at its minimum.
  ::SetWindowPos(handle, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  ::GetWindowRect(handle, &frame);
  EXPECT_EQ(frame.right - frame.left, info.ptMinTrackSize.x);
  EXPECT_EQ(frame.bottom - frame.top, info.ptMinTrackSize.y);
}

TEST_F(Win32WindowTest, DpiChangeMovesToTheSuggestedPlaceWithoutActivating) {
  auto window = Create();
  const HWND handle = window->WindowHandle();
  ::ShowWindow(handle, SW_SHOWNOACTIVATE);
  const HWND foreground = ::GetForegroundWindow();
  RECT suggested{30, 40, 30 + 600, 40 + 720};
  ::SendMessageW(handle, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
  RECT frame{};
  ::GetWindowRect(handle, &frame);
  EXPECT_EQ(frame.left, suggested.left);
  EXPECT_EQ(frame.top, suggested.top);
  EXPECT_EQ(frame.right, suggested.right);
  EXPECT_EQ(frame.bottom, suggested.bottom);
  EXPECT_EQ(::GetForegroundWindow(), foreground);
}

TEST_F(Win32WindowTest, ContentFillsTheClientAreaAndFollowsItsSize) {
  auto window = Create();
  // A child window needs a parent at creation, so it starts under the message-only parent until
  // SetContent moves it. Its 1 x 1 size cannot match the client area by chance.
  const HWND content = ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 1, 1,
                                         HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(content, nullptr);
  window->SetContent(content);
  EXPECT_EQ(::GetParent(content), window->WindowHandle());
  // At 96 DPI the window starts at 400 x 700: the first size widens it, the second makes it lower.
  // Both stay above the 360 x 640 minimum, which would otherwise replace them.
  for (const SIZE size : {SIZE{500, 700}, SIZE{450, 660}}) {
    ::SetWindowPos(window->WindowHandle(), nullptr, 0, 0, size.cx, size.cy,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    RECT client = window->ClientArea();
    // GetWindowRect answers in screen coordinates; mapping the rectangle's two corners into the
    // parent's client area makes it comparable with ClientArea.
    RECT child{};
    ::GetWindowRect(content, &child);
    ::MapWindowPoints(nullptr, window->WindowHandle(), reinterpret_cast<POINT*>(&child), 2);
    EXPECT_EQ(child.left, client.left);
    EXPECT_EQ(child.top, client.top);
    EXPECT_EQ(child.right, client.right);
    EXPECT_EQ(child.bottom, client.bottom);
  }
}

TEST_F(Win32WindowTest, HooksRunInOrderAndCloseQuitsAndTheClassGoesWithTheLastWindow) {
  {
    auto window = Create();
    window->SetQuitWhenClosed(true);
    // The destruction hook runs first at creation, when there is nothing to release.
    EXPECT_EQ(window->hooks, (std::vector<const char*>{"destroyed", "created"}));
    WNDCLASSW found{};
    EXPECT_TRUE(::GetClassInfoW(::GetModuleHandleW(nullptr), Win32Window::ClassName(), &found));
    EXPECT_EQ(found.style, static_cast<UINT>(CS_HREDRAW | CS_VREDRAW));
    EXPECT_NE(found.hIcon, nullptr);

    ::DestroyWindow(window->WindowHandle());
    EXPECT_EQ(window->WindowHandle(), nullptr);
    EXPECT_EQ(window->hooks, (std::vector<const char*>{"destroyed", "created", "destroyed"}));
    MSG message;
    // DestroyWindow sends its messages before it returns, so the quit message is already pending
    // without a loop. PM_REMOVE takes it away, as it would end a later message loop on this
    // thread.
    ASSERT_TRUE(::PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(message.wParam, 0u);
  }
  WNDCLASSW gone{};
  EXPECT_FALSE(::GetClassInfoW(::GetModuleHandleW(nullptr), Win32Window::ClassName(), &gone));
}

}  // namespace
}  // namespace tovi::host::win32
