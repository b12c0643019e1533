/*
 * Drives the demo's window from outside: it reads a JSON picture of the window's items from a file
 * and sends mouse and key input through xdotool. A caller first finds the window with Window(),
 * then waits for a picture that meets a condition and passes an item from it to Click. The window
 * found is remembered in window_, which input, screenshots and closing depend on. Forget() drops
 * it together with the picture file, so that the next round starts afresh.
 */
#include "window_driver.h"

#include <QImage>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "network_namespace.h"

namespace tovi::demo {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollStep = 50ms;
// Between a key and the next: the window's text field keeps up.
constexpr int kKeyDelayMs = 30;

// Makes one shell word of any text: a single quote closes the string, is added escaped, and opens
// it again, so it's becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

// Gives the first match in the picture's order, or null. The pointer leads into items and is good
// only while this picture lives unchanged.
const WindowItem* WindowPicture::Find(const std::function<bool(const WindowItem&)>& match) const {
  for (const WindowItem& item : items) {
    if (match(item)) return &item;
  }
  return nullptr;
}

const WindowItem* WindowPicture::OfType(const std::string& type) const {
  return Find([&](const WindowItem& item) { return item.type == type; });
}

const WindowItem* WindowPicture::WithText(const std::string& text) const {
  return Find([&](const WindowItem& item) { return item.text == text; });
}

const WindowItem* WindowPicture::Named(const std::string& name) const {
  return Find([&](const WindowItem& item) { return item.name == name; });
}

bool WindowPicture::ModalPopupShown() const {
  return Find([](const WindowItem& item) { return item.popup && item.modal; }) != nullptr;
}

std::vector<std::string> WindowPicture::Texts() const {
  std::vector<std::string> texts;
  for (const WindowItem& item : items) {
    if (!item.text.empty()) texts.push_back(item.text);
  }
  return texts;
}

WindowDriver::WindowDriver(tools::VirtualDisplay& display, std::filesystem::path picture,
                           std::filesystem::path screenshots)
    : display_(display), picture_(std::move(picture)), screenshots_(std::move(screenshots)) {
  std::error_code ignored;
  std::filesystem::create_directories(screenshots_, ignored);
}

std::optional<tools::VirtualDisplay::Window> WindowDriver::Window(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // A window found earlier is returned at once. Otherwise the display is searched before the clock
  // is checked, so a wait of zero still looks once.
  while (!window_) {
    window_ = display_.FindWindow(kTitle);
    if (window_ || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollStep);
  }
  return window_;
}

std::optional<WindowPicture> WindowDriver::Picture() const {
  std::ifstream in(picture_);
  if (!in) return std::nullopt;
  // Parsing without exceptions turns bad or half-written JSON into a value that is no object: it
  // counts as no picture yet, and WaitFor tries again.
  const nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  WindowPicture picture;
  const nlohmann::json window = json.value("window", nlohmann::json::object());
  picture.visible = window.value("visible", false);
  picture.width = window.value("width", 0);
  picture.height = window.value("height", 0);
  for (const nlohmann::json& entry : json.value("items", nlohmann::json::array())) {
    // The values are matched to WindowItem's fields by position, so the order here must follow the
    // struct. A missing key takes its default; an item is enabled unless the file says otherwise.
    picture.items.push_back(
        {entry.value("type", ""), entry.value("name", ""), entry.value("text", ""),
         entry.value("placeholder", ""), entry.value("x", 0.0), entry.value("y", 0.0),
         entry.value("width", 0.0), entry.value("height", 0.0), entry.value("enabled", true),
         entry.value("textLength", std::size_t{0}), entry.value("popup", false),
         entry.value("modal", false)});
  }
  return picture;
}

std::optional<WindowPicture> WindowDriver::WaitFor(
    const std::function<bool(const WindowPicture&)>& ready, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (std::optional<WindowPicture> picture = Picture()) {
      // Kept even when the condition does not hold, so the newest picture read remains after a
      // timeout.
      last_ = *picture;
      if (ready(*picture)) return picture;
    }
    // Checked after the look, so the last look can fall past the deadline: with a wait of 120 ms
    // and instant reads, looks come at about 0, 50, 100 and 150 ms.
    if (std::chrono::steady_clock::now() >= deadline || (abandoned_ && abandoned_())) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

void WindowDriver::Forget() {
  window_.reset();
  std::error_code ignored;
  std::filesystem::remove(picture_, ignored);
}

bool WindowDriver::Click(const WindowItem& item) {
  if (!window_) return false;
  // The middle of the item, relative to the window as --window asks: x 10 and width 25 give 22.5,
  // rounded to 23.
  const long x = std::lround(item.x + item.width / 2);
  const long y = std::lround(item.y + item.height / 2);
  return Xdotool("mousemove --window " + std::to_string(*window_) + " " + std::to_string(x) + " " +
                 std::to_string(y) + " click 1");
}

bool WindowDriver::Focus() {
  // xdotool's keys go to whichever window has the focus, so Key and Type come through here first;
  // --sync waits until the focus has moved.
  return window_ && Xdotool("windowfocus --sync " + std::to_string(*window_));
}

bool WindowDriver::Key(const std::string& name) {
  // The name goes into the shell command unquoted, so it must be a plain key name such as Return.
  return Focus() && Xdotool("key " + name);
}

bool WindowDriver::Type(const std::string& text) {
  if (!Focus()) return false;
  return Xdotool("type --delay " + std::to_string(kKeyDelayMs) + " " + Quoted(text));
}

bool WindowDriver::Screenshot(const std::string& name) {
  if (!window_) return false;
  const QImage image = display_.Grab(*window_);
  return !image.isNull() &&
         image.save(QString::fromStdString((screenshots_ / (name + ".png")).string()));
}

void WindowDriver::Close() {
  // Only asks: window_ stays set, and the window may still be there on return.
  if (window_) display_.RequestClose(*window_);
}

bool WindowDriver::Xdotool(const std::string& arguments) const {
  const std::string command = "DISPLAY=" + display_.Name() + " xdotool " + arguments;
  // The exit status is echoed as the last line of the output, where it can be read back as text. A
  // status of 10 ends in "exit=10" and does not pass for "exit=0".
  const std::string output = netns::ShellOutput(command + " 2>&1; echo \"exit=$?\"");
  if (output.ends_with("exit=0\n")) return true;
  std::fprintf(stderr, "xdotool %s: %s", arguments.c_str(), output.c_str());
  return false;
}

}  // namespace tovi::demo
