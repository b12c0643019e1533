// A virtual X display for window tests: an Xvfb of its own with one screen of the size the test
// sets (no window manager, so the screen is the work area and windows stay where they are put),
// and the X server's own view of the windows on it.
#pragma once

#include <QImage>
#include <QRect>
#include <QSize>

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

struct xcb_connection_t;

namespace tovi::tools {

class VirtualDisplay {
 public:
  using Window = std::uint32_t;

  // Ready on return; Started() says whether Xvfb came up.
  VirtualDisplay(int width, int height);
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  ~VirtualDisplay();

  // Writes a font configuration of Noto (with its colour emoji) and the Material Design icons alone
  // into the folder, so that screenshots repeat whatever else the machine has; returns its path,
  // for FONTCONFIG_FILE.
  static std::string PinFonts(const std::string& folder);

  bool Started() const { return connection_ != nullptr; }
  // The DISPLAY value, ":N".
  const std::string& Name() const { return name_; }

  // A mapped top-level window with this title.
  std::optional<Window> FindWindow(const std::string& title) const;
  // In the screen's pixels.
  std::optional<QRect> Geometry(Window window) const;
  // The smallest size the window asks to be resized to (its WM_NORMAL_HINTS).
  std::optional<QSize> MinimumSize(Window window) const;
  // The window's pixels as the X server holds them.
  QImage Grab(Window window) const;
  Window InputFocus() const;
  // The mapped top-level window above all others.
  std::optional<Window> TopWindow() const;

  // The server's time now (a property change's stamp).
  std::uint32_t ServerTime();

  // A plain mapped window of the test's own, on top, with the input focus taken at `focusTime`
  // (the server's current time by default). Without a window manager the server ignores a later
  // focus request stamped earlier than the last change.
  Window CreateWindow(const QRect& place, std::uint32_t focusTime = 0);
  // What a window manager sends when the user closes the window.
  void RequestClose(Window window);

 private:
  std::string name_;
  pid_t server_ = -1;
  xcb_connection_t* connection_ = nullptr;
  Window root_ = 0;
};

}  // namespace tovi::tools
