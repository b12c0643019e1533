// Drives the host's real window through the X server, as a user would: real pointer and key
// events (xdotool) at the places of the window's items, which it learns from the picture the host
// writes under a driver (TOVI_ITEM_GEOMETRY_FILE); screenshots from the X server's own pixels.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "virtual_display.h"

namespace tovi::demo {

struct WindowItem {
  // The QML component's name (its file's), or the Qt Quick class.
  std::string type;
  std::string name;
  // Empty for a field the user types into: the window gives only its length.
  std::string text;
  std::string placeholder;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool enabled = true;
  std::size_t textLength = 0;
  // A popup still visible (through its exit transition too) and whether it takes every press.
  bool popup = false;
  bool modal = false;
};

struct WindowPicture {
  bool visible = false;
  int width = 0;
  int height = 0;
  std::vector<WindowItem> items;

  const WindowItem* Find(const std::function<bool(const WindowItem&)>& match) const;
  const WindowItem* OfType(const std::string& type) const;
  const WindowItem* WithText(const std::string& text) const;
  // The item of that objectName.
  const WindowItem* Named(const std::string& name) const;
  // A modal popup is visible, even faded out: a press anywhere outside it goes nowhere.
  bool ModalPopupShown() const;
  // Every text the window shows, in the order of its items.
  std::vector<std::string> Texts() const;
};

class WindowDriver {
 public:
  static constexpr char kTitle[] = "tovi-connect";

  WindowDriver(tools::VirtualDisplay& display, std::filesystem::path picture,
               std::filesystem::path screenshots);

  // The host's window, once it is mapped.
  std::optional<tools::VirtualDisplay::Window> Window(std::chrono::milliseconds wait);
  std::optional<WindowPicture> Picture() const;
  // Waits for a picture that `ready` accepts; the last one seen stays in Last().
  std::optional<WindowPicture> WaitFor(const std::function<bool(const WindowPicture&)>& ready,
                                       std::chrono::milliseconds wait);
  const WindowPicture& Last() const { return last_; }
  // Waits end early once this answers true (the user stopped the run).
  void SetAbandoned(std::function<bool()> abandoned) { abandoned_ = std::move(abandoned); }

  // A left click at the item's centre.
  bool Click(const WindowItem& item);
  // Keys for the text, to the window under the pointer.
  bool Type(const std::string& text);
  // One key by its X name ("Escape").
  bool Key(const std::string& name);
  // The window's pixels as <screenshots>/<name>.png; false when there is no window.
  bool Screenshot(const std::string& name);
  // What a window manager sends when the user closes the window.
  void Close();
  // The window went: the next Window() looks for a new one, and the next picture is the new
  // window's (the last one's picture said "visible" before the new window drew a frame).
  void Forget();

 private:
  bool Xdotool(const std::string& arguments) const;
  // Without a window manager nobody gives the window the keyboard: it asks for it on a click,
  // which the server may refuse; the focus is set here as a window manager would.
  bool Focus();

  tools::VirtualDisplay& display_;
  std::filesystem::path picture_;
  std::filesystem::path screenshots_;
  std::optional<tools::VirtualDisplay::Window> window_;
  WindowPicture last_;
  std::function<bool()> abandoned_;
};

}  // namespace tovi::demo
