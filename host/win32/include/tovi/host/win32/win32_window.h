// The base of the main window: the window class, creation hidden at a DPI-scaled place, the
// minimum tracking size, DPI and colourisation changes, the content child that fills the client
// area, and the hooks a derived window fills in once its handle exists and before it goes.
#pragma once

#include <windows.h>

#include <string>

#include "tovi/host/win32/window_theme.h"

namespace tovi::host::win32 {

struct WindowPoint {
  int x = 0;
  int y = 0;
};
struct WindowSize {
  int width = 0;
  int height = 0;
};

class Win32Window {
 public:
  explicit Win32Window(WindowThemeSeams theme = {});
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;
  virtual ~Win32Window();

  // Origin and size in logical pixels, scaled for the monitor nearest the origin. The window is
  // not shown. False when it cannot be created; otherwise HandleCreated's answer.
  bool CreateHostWindow(const std::wstring& title, const WindowPoint& origin,
                        const WindowSize& size);
  void DestroyHostWindow();
  // Shows the window in its normal state; true when it was visible before.
  bool ShowHostWindow();
  void SetContent(HWND content);
  void SetQuitWhenClosed(bool quitWhenClosed) { quitWhenClosed_ = quitWhenClosed; }
  RECT ClientArea() const;
  HWND WindowHandle() const { return window_; }

  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  // The class name every main window of this program has.
  static const wchar_t* ClassName();

 protected:
  virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  virtual bool HandleCreated() { return true; }
  virtual void HandleDestroyed() {}

 private:
  static int& LiveWindows();
  static bool& ClassRegistered();

  WindowThemeSeams theme_;
  bool quitWhenClosed_ = false;
  HWND window_ = nullptr;
  HWND content_ = nullptr;
};

}  // namespace tovi::host::win32
