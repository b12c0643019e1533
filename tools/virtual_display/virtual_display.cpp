/*
 * Runs a private Xvfb server as a child process and inspects or drives its windows over one XCB
 * connection. The constructor forks the server, learns its display number through a pipe and
 * retries connecting until a time limit; the destructor disconnects, then stops and reaps the
 * child. The window queries and requests use the stored connection and root window unchecked, so
 * callers need Started() to be true first. Queries wait for the server's reply and turn a failed
 * one into an empty result.
 */
#include "virtual_display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tovi::tools {

namespace {

constexpr char kServer[] = "Xvfb";
// Bounds only the connection retries, not the earlier wait for the display number.
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr char kFontConfiguration[] =
    "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"fonts.dtd\"><fontconfig>"
    "<dir>/usr/share/fonts/truetype/noto</dir>"
    "<dir>/usr/share/fonts/truetype/materialdesignicons-webfont</dir><cachedir>/var/cache/"
    "fontconfig</cachedir>"
    "</fontconfig>\n";

// XCB allocates replies with malloc and leaves freeing them to the caller.
template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

// A null reply is fine: unique_ptr skips the deleter, and callers test the result.
template <typename Reply>
Owned<Reply> Own(Reply* reply) {
  return Owned<Reply>(reply, &std::free);
}

xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
  // The 0 (only_if_exists) makes the server create an atom it does not know yet, so NONE here
  // means the request failed.
  auto reply = Own(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Accepts any property type, so both STRING and UTF-8 titles can be read. The 1024 counts 32-bit
// units: text beyond 4096 bytes is cut. A missing property gives an empty string.
std::string TextProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
  auto reply = Own(xcb_get_property_reply(
      connection,
      xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
      nullptr));
  if (!reply) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                     xcb_get_property_value_length(reply.get()));
}

// Viewable means that the window and all its ancestors are mapped. A window destroyed since it was
// listed gives no reply and counts as unmapped.
bool Mapped(xcb_connection_t* connection, xcb_window_t window) {
  auto reply = Own(xcb_get_window_attributes_reply(
      connection, xcb_get_window_attributes(connection, window), nullptr));
  return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

// The root's children, bottom first.
std::vector<xcb_window_t> TopLevel(xcb_connection_t* connection, xcb_window_t root) {
  auto reply = Own(xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
  if (!reply) return {};
  const xcb_window_t* children = xcb_query_tree_children(reply.get());
  return std::vector<xcb_window_t>(children,
                                   children + xcb_query_tree_children_length(reply.get()));
}

}  // namespace

std::string VirtualDisplay::PinFonts(const std::string& folder) {
  const std::string path = folder + "/fonts.conf";
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the path is returned.
  std::ofstream(path) << kFontConfiguration;
  return path;
}

VirtualDisplay::VirtualDisplay(int width, int height) {
  int pipeFds[2];
  // Close-on-exec on both ends keeps them out of exec'd programs; the child clears it on the write
  // end alone, which Xvfb needs.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
  // 1280 by 720 becomes "1280x720x24". Grab accepts only this depth of 24.
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const std::string displayFd = std::to_string(pipeFds[1]);
  server_ = ::fork();
  // The child asks to be killed when its parent dies, so the server does not linger if the
  // destructor never runs. If exec fails, exiting closes the write end, which the parent sees as
  // end of file.
  if (server_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::fcntl(pipeFds[1], F_SETFD, 0);
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
    ::execlp(kServer, kServer, "-displayfd", displayFd.c_str(), "-screen", "0", screen.c_str(),
             "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // server_ stays negative here, and the destructor then signals nothing.
  if (server_ < 0) {
    ::close(pipeFds[0]);
    return;
  }
  // Xvfb writes its display number once it accepts connections.
  std::string number;
  // The parent has closed its own write end by now; otherwise a server that exits without writing
  // would leave this read blocked forever.
  char c = 0;
  while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(pipeFds[0]);
  // With no number the connection stays null and Started() is false, but the destructor still
  // reaps the child.
  if (number.empty()) return;
  name_ = ":" + number;

  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    xcb_connection_t* connection = xcb_connect(name_.c_str(), nullptr);
    // xcb_connect returns an object even on failure, never null, so a failed attempt must be
    // detected here and still be disconnected.
    if (!xcb_connection_has_error(connection)) {
      connection_ = connection;
      break;
    }
    xcb_disconnect(connection);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (connection_) root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
}

VirtualDisplay::~VirtualDisplay() {
  if (connection_) xcb_disconnect(connection_);
  // The guard matters: kill with -1 would signal every process it may. Waiting afterwards leaves
  // no zombie.
  if (server_ > 0) {
    ::kill(server_, SIGTERM);
    ::waitpid(server_, nullptr, 0);
  }
}

std::optional<VirtualDisplay::Window> VirtualDisplay::FindWindow(const std::string& title) const {
  const xcb_atom_t netName = Atom(connection_, "_NET_WM_NAME");
  // The search runs bottom to top, so of several windows with the same title the lowest one is
  // returned.
  for (xcb_window_t window : TopLevel(connection_, root_)) {
    if (!Mapped(connection_, window)) continue;
    if (TextProperty(connection_, window, netName) == title ||
        TextProperty(connection_, window, XCB_ATOM_WM_NAME) == title) {
      return window;
    }
  }
  return std::nullopt;
}

std::optional<QRect> VirtualDisplay::Geometry(Window window) const {
  auto reply =
      Own(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
  if (!reply) return std::nullopt;
  // The geometry reply is relative to the parent, so the window's origin is translated to the
  // root: a child at (5, 20) in a borderless parent at (100, 50) gives (105, 70).
  auto place = Own(xcb_translate_coordinates_reply(
      connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr));
  if (!place) return std::nullopt;
  return QRect(place->dst_x, place->dst_y, reply->width, reply->height);
}

std::optional<QSize> VirtualDisplay::MinimumSize(Window window) const {
  // WM_SIZE_HINTS: flags, x, y, width, height, min_width, min_height, ...
  constexpr std::uint32_t kMinSizeFlag = 1u << 4;
  auto reply =
      Own(xcb_get_property_reply(connection_,
                                 xcb_get_property(connection_, 0, window, XCB_ATOM_WM_NORMAL_HINTS,
                                                  XCB_ATOM_WM_SIZE_HINTS, 0, 18),
                                 nullptr));
  // The length is in bytes. Reading up to hints[6] takes seven 32-bit fields, 28 bytes; a missing
  // property has length 0.
  if (!reply || xcb_get_property_value_length(reply.get()) < 7 * 4) return std::nullopt;
  const auto* hints = static_cast<const std::int32_t*>(xcb_get_property_value(reply.get()));
  if (!(static_cast<std::uint32_t>(hints[0]) & kMinSizeFlag)) return std::nullopt;
  return QSize(hints[5], hints[6]);
}

QImage VirtualDisplay::Grab(Window window) const {
  // The part of the window on the screen: the server keeps no pixels outside it.
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  const std::optional<QRect> placed = Geometry(window);
  if (!placed) return {};
  const QRect visible =
      placed->intersected(QRect(0, 0, screen->width_in_pixels, screen->height_in_pixels));
  if (visible.isEmpty()) return {};
  // Back to the window's own coordinates. A 300x200 window at (-50, 10) on a 1280x720 screen is
  // visible at (0, 10) as 250x200, so the grab starts at (50, 0) within it.
  const QRect place(visible.topLeft() - placed->topLeft(), visible.size());
  auto reply = Own(xcb_get_image_reply(
      connection_,
      xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window,
                    static_cast<std::int16_t>(place.x()), static_cast<std::int16_t>(place.y()),
                    static_cast<std::uint16_t>(place.width()),
                    static_cast<std::uint16_t>(place.height()), ~0u),
      nullptr));
  if (!reply || reply->depth != 24) return {};
  const int length = xcb_get_image_data_length(reply.get());
  // Format_RGB32 needs four bytes per pixel: 250x200 takes 200000 bytes. Less data would make
  // QImage read past the reply.
  if (length < place.width() * place.height() * 4) return {};
  QImage image(xcb_get_image_data(reply.get()), place.width(), place.height(), place.width() * 4,
               QImage::Format_RGB32);
  // The QImage above only wraps the reply's memory, which is freed on return, hence the deep copy.
  return image.copy();
}

VirtualDisplay::Window VirtualDisplay::InputFocus() const {
  auto reply =
      Own(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  // 0 is also the protocol's value for no focus, so a failed request looks the same.
  return reply ? reply->focus : 0;
}

std::optional<VirtualDisplay::Window> VirtualDisplay::TopWindow() const {
  const std::vector<xcb_window_t> windows = TopLevel(connection_, root_);
  // Children come bottom first, so walking backwards meets the topmost mapped window first.
  for (auto window = windows.rbegin(); window != windows.rend(); ++window) {
    if (Mapped(connection_, *window)) return *window;
  }
  return std::nullopt;
}

std::uint32_t VirtualDisplay::ServerTime() {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  const xcb_window_t window = xcb_generate_id(connection_);
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, XCB_CW_EVENT_MASK, &events);
  // Replacing the property with zero bytes still raises a PropertyNotify, which carries the
  // server's timestamp.
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING,
                      8, 0, nullptr);
  // Without the flush the requests could stay in XCB's buffer and the wait below would never end.
  xcb_flush(connection_);
  std::uint32_t time = XCB_CURRENT_TIME;
  // Other events arriving meanwhile are dropped. A broken connection yields null and ends the loop
  // with XCB_CURRENT_TIME.
  while (auto event = Own(xcb_wait_for_event(connection_))) {
    // The mask removes the top bit, which marks events sent by another client.
    if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
      time = reinterpret_cast<const xcb_property_notify_event_t*>(event.get())->time;
      break;
    }
  }
  xcb_destroy_window(connection_, window);
  return time;
}

VirtualDisplay::Window VirtualDisplay::CreateWindow(const QRect& place, std::uint32_t focusTime) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  const xcb_window_t window = xcb_generate_id(connection_);
  const std::uint32_t background = screen->black_pixel;
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_,
                    static_cast<std::int16_t>(place.x()), static_cast<std::int16_t>(place.y()),
                    static_cast<std::uint16_t>(place.width()),
                    static_cast<std::uint16_t>(place.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL, &background);
  // Mapping comes before focusing because the server refuses focus to a window that is not
  // viewable.
  xcb_map_window(connection_, window);
  xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window,
                      focusTime ? focusTime : XCB_CURRENT_TIME);
  // Round trip: mapped and focused on return.
  Own(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  return window;
}

void VirtualDisplay::RequestClose(Window window) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = Atom(connection_, "WM_PROTOCOLS");
  event.data.data32[0] = Atom(connection_, "WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server delivers the message to the client that created the
  // window. That client decides whether to close, and this call does not wait for it.
  xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(connection_);
}

}  // namespace tovi::tools
