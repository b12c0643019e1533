/*
 * Walks the demo host through its window the way a user would, keeping a record of each step run
 * and of the progress texts seen on the way. A step polls the window's pictures until the item it
 * needs is there, sends a real click or key press, then polls again until a picture shows the
 * result. What the window claims is checked against the outside in several steps: the backend's
 * requests, the client's routes, a page fetched from the client. Steps build on each other, so the
 * caller runs them in a workable order, and after a failure the rest are skipped. The tap and
 * switch steps share one list of states, which the report prints as a single timeline.
 */
#include "demo_run.h"

#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace tovi::demo {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kShowLimit = 20s;
// The home screen's start-up (session, servers, registration) before the button takes taps.
constexpr auto kReadyLimit = 30s;
// Bounds one wait, not one step: typing a code waits for the field and then for its text, each
// with this limit.
constexpr auto kDialogLimit = 20s;
// The connection's own bounds: the core's readiness, the helper's 25 s and the probe's 8 s.
constexpr auto kConnectLimit = 60s;
// Bounds the wait for the host process to end in CloseWindow. The Disconnect step goes through
// TapPowerButton and so is bounded by kConnectLimit.
constexpr auto kDisconnectLimit = 30s;
constexpr auto kClockLimit = 5s;
// Only delays a screenshot until the overlay has faded; running out of it fails nothing.
constexpr auto kSettleLimit = 2s;
constexpr char kPowerButton[] = "PowerButtonWidget";
// The Material style's text field is a QML type of its own.
constexpr const char* kTextFields[] = {"TextField", "QQuickTextField"};
constexpr char kConnectedBadge[] = "Connected";
constexpr char kOkButton[] = "OK";
constexpr char kDrawerButton[] = "drawerButton";
constexpr char kDrawerSignIn[] = "drawerEntry_signIn";
constexpr char kAccessKeyField[] = "accessKeyField";
constexpr char kLogInButton[] = "logInButton";
constexpr char kSignInPage[] = "signInPage";
constexpr char kDrawerHeader[] = "drawerHeader";
// Also bounds the wait for the menu to slide in before its screenshot.
constexpr auto kMenuCloseLimit = 1500ms;
// The home screen's start-up view, shown until the button takes taps.
constexpr char kLoadingView[] = "HomeLoadingView";
// The power button's tap handler: enabled once the button takes taps.
constexpr char kPowerTap[] = "powerTap";
constexpr char kSelectServer[] = "selectServerButton";
constexpr char kPickerOk[] = "pickerOkButton";
constexpr char kServerTitle[] = "serverCardTitle";
// The report's marks for what the driver did.
constexpr char kTapMark[] = "[tap]";
constexpr char kChoiceMark[] = "[server chosen]";
constexpr char kTunnelInterface[] = "zuzavuzeroz0";
// The tunnel's source net as the internet sees it.
constexpr char kTunnelSourcePrefix[] = "198.19.0.";
// Texts of the power button's overlay, and the states they stand for.
constexpr const char* kProgressTexts[] = {"Connecting\u2026", "Disconnecting\u2026",
                                          "Switching server\u2026", kConnectedBadge};

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Accepts minutes and seconds with two digits each, and optional hours of any length: "00:07" and
// "1:02:03" match, "0:07" does not. The expression is built once, as this runs for the texts of
// picture after picture.
bool IsClock(const std::string& text) {
  static const std::regex clock(R"(^(\d+:)?\d\d:\d\d$)");
  return std::regex_match(text, clock);
}

// Returns the first clock-like text, or an empty string when there is none; ClockTicks relies on
// the empty result to tell "no clock" from a clock.
std::string ClockText(const WindowPicture& picture) {
  for (const std::string& text : picture.Texts()) {
    if (IsClock(text)) return text;
  }
  return {};
}

const WindowItem* TextField(const WindowPicture& picture) {
  for (const char* type : kTextFields) {
    if (const WindowItem* item = picture.OfType(type)) return item;
  }
  return nullptr;
}

// The separator goes in only once something is in the output, so "a" and "b" give "a | b" with
// none at the ends.
std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : " | ") + text;
  return out;
}

}  // namespace

// The progress texts a picture shows: those already on screen before a tap are not the tap's.
std::set<std::string> ProgressTextsIn(const WindowPicture& picture) {
  std::set<std::string> shown;
  for (const char* text : kProgressTexts) {
    if (picture.WithText(text)) shown.insert(text);
  }
  return shown;
}

bool ShowsConnected(const WindowPicture& picture) {
  return picture.WithText(kConnectedBadge) != nullptr;
}

// The two /1 routes together cover all of IPv4 and, being more specific than a /0 default route,
// win over it without replacing it. With only one of them half the addresses would bypass the
// tunnel, so both must be present.
bool TunnelRoutesSet(const DemoNetwork& network) {
  const std::string routes = network.Internet().Client().Ip("-4 route show");
  return routes.find(std::string("0.0.0.0/1 dev ") + kTunnelInterface) != std::string::npos &&
         routes.find(std::string("128.0.0.0/1 dev ") + kTunnelInterface) != std::string::npos;
}

// Both references are kept for the life of the run, so the network and the window driver must
// outlive it.
DemoRun::DemoRun(DemoNetwork& network, WindowDriver& window) : network_(network), window_(window) {}

// A skipped step leaves no record: if the second of three steps fails, the report lists two, and
// the last record is the one that failed. Nothing here clears the failure, so it holds for the
// rest of the run.
bool DemoRun::Step(const std::string& name, const std::function<bool(std::string&)>& body) {
  if (failed_) return false;
  StepRecord record;
  record.name = name;
  const auto started = Clock::now();
  record.ok = body(record.detail);
  record.took = Since(started);
  failed_ = !record.ok;
  // What the window showed when the step gave up.
  if (failed_) window_.Screenshot("failed-step");
  steps_.push_back(record);
  return record.ok;
}

// The time measured includes starting the host. The wait for the window and the wait for its first
// visible picture each have the full kShowLimit.
bool DemoRun::ShowWindow(std::string& detail) {
  const auto started = Clock::now();
  window_.Forget();
  if (!network_.StartHost(detail)) return false;
  if (!window_.Window(kShowLimit)) {
    detail = "no window titled \"" + std::string(WindowDriver::kTitle) + "\" appeared";
    return false;
  }
  if (!window_.WaitFor([](const WindowPicture& picture) { return picture.visible; }, kShowLimit)) {
    detail = "the host wrote no picture of a shown window";
    return false;
  }
  // The first start is the one a user waits for.
  const std::chrono::milliseconds took = Since(started);
  // Zero stands for "not measured yet". With starts of 800 ms and then 600 ms, shown_ stays 800
  // while the second step's detail says 600.
  if (shown_.count() == 0) shown_ = took;
  window_.Screenshot(++starts_ == 1 ? "01-window" : "01-window-again");
  detail = "shown after " + std::to_string(took.count()) + " ms";
  return true;
}

bool DemoRun::ClickNamed(const std::string& name, std::string& detail) {
  return ClickFound([&](const WindowPicture& picture) { return picture.Named(name); }, name,
                    detail);
}

bool DemoRun::ClickFound(const std::function<const WindowItem*(const WindowPicture&)>& find,
                         const std::string& what, std::string& detail) {
  // Inside the window and at rest: a menu or a sheet still moving has its items elsewhere.
  std::optional<WindowItem> previous;
  // Holds state between calls: the item must have the same place and size in two looks in a row.
  // An item seen at x = -200, 40, 90 and 90 is accepted at the fourth look.
  const auto settled = [&](const WindowPicture& picture) {
    const WindowItem* item = find(picture);
    // An item 200 wide at x = 250 in a window 400 wide ends at 450 and is refused. Forgetting the
    // previous place here means an item that leaves and comes back must be seen at rest twice
    // again.
    if (!item || item->x < 0 || item->y < 0 || item->x + item->width > picture.width ||
        item->y + item->height > picture.height) {
      previous.reset();
      return false;
    }
    const bool still = previous && previous->x == item->x && previous->y == item->y &&
                       previous->width == item->width && previous->height == item->height;
    previous = *item;
    return still;
  };
  const auto shown = window_.WaitFor(settled, kDialogLimit);
  if (!shown) {
    detail = "no " + what + " at rest in the window; it shows: " + Joined(window_.Last().Texts());
    return false;
  }
  // The search runs again on the very picture that passed, so the item is there and the click goes
  // to the place that was checked.
  if (!window_.Click(*find(*shown))) {
    detail = "xdotool failed";
    return false;
  }
  return true;
}

// Clicks the field first so that it has the focus when the keys arrive, then waits for the text to
// show up in a picture. The field is looked up afresh in each picture.
bool DemoRun::TypeInto(const std::function<const WindowItem*(const WindowPicture&)>& field,
                       const std::string& code, std::string& detail) {
  const auto shown = window_.WaitFor(
      [&](const WindowPicture& picture) { return field(picture) != nullptr; }, kDialogLimit);
  if (!shown) {
    detail = "no code field; the window shows: " + Joined(window_.Last().Texts());
    return false;
  }
  if (!window_.Click(*field(*shown)) || !window_.Type(code)) {
    detail = "xdotool failed";
    return false;
  }
  if (!window_.WaitFor(
          [&](const WindowPicture& picture) {
            const WindowItem* item = field(picture);
            // Compares lengths only: a code of 8 bytes passes once the field reports 8. A field
            // that already held text which the typing adds to would never match.
            return item && item->textLength == code.size();
          },
          kDialogLimit)) {
    detail = "the code did not reach the field";
    return false;
  }
  return true;
}

// The window's look is not enough for a sign-in to pass: the backend must have received at least
// one login request. This overwrites the detail, so a caller that adds to it does so afterwards.
bool DemoRun::SignedIn(const std::string& how, std::string& detail) {
  const std::size_t signIns = network_.Backend().Requests("POST", "/api/login_by_code").size();
  detail = "signed in " + how + " (" + std::to_string(signIns) + " sign-in request)";
  return signIns >= 1;
}

bool DemoRun::SignInByCode(const std::string& code, std::string& detail) {
  if (!TypeInto(TextField, code, detail)) return false;
  window_.Screenshot("02-code-dialog");
  // Taken from the last picture read, without a wait of its own: the button belongs to the dialog
  // whose field has just shown the code.
  const WindowItem* ok = window_.Last().WithText(kOkButton);
  if (!ok) {
    detail = "no OK button: " + Joined(window_.Last().Texts());
    return false;
  }
  window_.Click(*ok);
  // Gone once it is no longer visible: faded out, it still takes the presses for a moment.
  if (!window_.WaitFor(
          [](const WindowPicture& picture) {
            return TextField(picture) == nullptr && !picture.ModalPopupShown();
          },
          kDialogLimit)) {
    detail = "the dialog stayed open: " + Joined(window_.Last().Texts());
    return false;
  }
  window_.Screenshot("03-signed-in");
  return SignedIn("through the access-code dialog with " + code, detail);
}

bool DemoRun::SignInThroughPage(const std::string& code, std::string& detail) {
  if (!ClickNamed(kDrawerButton, detail)) return false;
  // The picture once the menu has slid in: its sign-in entry inside the window and at rest.
  std::optional<WindowItem> previous;
  // The result is ignored because this wait only serves the screenshot. If the menu is not at rest
  // in time, the click below does its own, longer wait and reports the failure.
  window_.WaitFor(
      [&](const WindowPicture& picture) {
        const WindowItem* entry = picture.Named(kDrawerSignIn);
        if (!entry || entry->x < 0 || entry->x + entry->width > picture.width) {
          previous.reset();
          return false;
        }
        const bool still = previous && previous->x == entry->x && previous->y == entry->y;
        previous = *entry;
        return still;
      },
      kMenuCloseLimit);
  window_.Screenshot("02-menu");
  if (!ClickNamed(kDrawerSignIn, detail)) return false;
  // The menu stays beneath the page; one left over it is closed as a user closes it, with
  // Escape, and the report says so.
  const auto menuGone = [](const WindowPicture& picture) {
    return picture.Named(kDrawerHeader) == nullptr;
  };
  const bool menuOverPage = !window_.WaitFor(menuGone, kMenuCloseLimit);
  if (menuOverPage) window_.Key("Escape");
  // Once the menu has gone: a click while it closes would land on it.
  const auto field = [](const WindowPicture& picture) {
    // Hiding the field while the menu's header is in the picture makes TypeInto's wait for the
    // field a wait for the menu to go as well.
    return picture.Named(kDrawerHeader) ? nullptr : picture.Named(kAccessKeyField);
  };
  if (!TypeInto(field, code, detail)) return false;
  window_.Screenshot("03-sign-in-page");
  if (!ClickNamed(kLogInButton, detail)) return false;
  // A sign-in replaces the pages with a new home screen.
  if (!window_.WaitFor(
          [](const WindowPicture& picture) {
            // The page being gone is not enough, as the new home screen may not be there yet; the
            // power button shows that it is.
            return picture.Named(kSignInPage) == nullptr && picture.OfType(kPowerButton);
          },
          kDialogLimit)) {
    detail = "the sign-in page stayed: " + Joined(window_.Last().Texts());
    return false;
  }
  window_.Screenshot("04-signed-in");
  const bool signedIn = SignedIn("on the sign-in page with " + code, detail);
  if (menuOverPage) detail += "; the menu stayed over the sign-in page (closed with Escape)";
  return signedIn;
}

// Asks less than TapPowerButton does: an open dialog or a disabled tap handler does not hold it
// up, so it can pass while the access-code dialog is showing.
bool DemoRun::HomeReady(std::string& detail) {
  const auto ready = window_.WaitFor(
      [](const WindowPicture& picture) {
        return picture.OfType(kPowerButton) && !picture.OfType(kLoadingView);
      },
      kReadyLimit);
  if (!ready)
    detail = "the home screen did not finish its start-up: " + Joined(window_.Last().Texts());
  return ready.has_value();
}

// Passes only if the host exits with 0 within the limit.
bool DemoRun::CloseWindow(std::string& detail) {
  window_.Close();
  const int code = network_.Host().Wait(kDisconnectLimit);
  detail = "the host ended with " + std::to_string(code);
  window_.Forget();
  return code == 0;
}

// Shared by connecting and disconnecting, which differ only in `done`. Once the click is sent,
// `took` is set whether the wait succeeds or gives up.
bool DemoRun::TapPowerButton(const std::function<bool(const WindowPicture&)>& done,
                             std::chrono::milliseconds& took, std::string& detail) {
  const auto ready = window_.WaitFor(
      [](const WindowPicture& picture) {
        const WindowItem* tap = picture.Named(kPowerTap);
        return tap && tap->enabled && !picture.OfType(kLoadingView) && !picture.ModalPopupShown();
      },
      kReadyLimit);
  if (!ready) {
    detail = "the window has no power button that takes taps; it shows: " +
             Joined(window_.Last().Texts());
    return false;
  }
  // Taken before the click, so the time the click itself needs counts towards the result.
  const auto tapped = Clock::now();
  if (!window_.Click(*ready->Named(kPowerTap))) {
    detail = "xdotool failed";
    return false;
  }
  states_.push_back({kTapMark, std::chrono::milliseconds(0)});
  std::set<std::string> shown = ProgressTextsIn(*ready);
  const auto end = window_.WaitFor(
      [&](const WindowPicture& picture) {
        // Noted before `done` is asked, since the wait ends on the picture that satisfies it and
        // its texts would otherwise be lost.
        NoteStates(picture, shown, tapped);
        return done(picture);
      },
      kConnectLimit);
  took = Since(tapped);
  if (!end) {
    detail = "gave up after " + std::to_string(took.count()) +
             " ms; the window shows: " + Joined(window_.Last().Texts());
    return false;
  }
  return true;
}

// `shown` is replaced by this picture's texts rather than added to, so a text that goes away and
// returns is noted again. From "Connected", a switch that shows "Switching server…" and then
// "Connected" notes both, while the first "Connected" is not noted.
void DemoRun::NoteStates(const WindowPicture& picture, std::set<std::string>& shown,
                         std::chrono::steady_clock::time_point since) {
  std::set<std::string> now;
  for (const char* text : kProgressTexts) {
    if (!picture.WithText(text)) continue;
    now.insert(text);
    if (!shown.count(text)) states_.push_back({text, Since(since)});
  }
  shown = std::move(now);
}

// The time is added to the list as soon as the badge shows, before the routes are checked, so a
// step that fails on its routes still leaves its measurement.
bool DemoRun::Connect(std::string& detail) {
  if (!TapPowerButton(ShowsConnected, connected_, detail)) return false;
  connects_.push_back(connected_);
  // The picture once the overlay has faded.
  window_.WaitFor([](const WindowPicture& picture) { return !picture.WithText(kProgressTexts[0]); },
                  kSettleLimit);
  window_.Screenshot("05-connected");
  if (!TunnelRoutesSet(network_)) {
    detail = "\"Connected\" without the tunnel's routes";
    return false;
  }
  detail = "connected " + std::to_string(connected_.count()) + " ms after the tap";
  return true;
}

// Compares with the last picture already read, for example "00:03 -> 00:04". If that one had no
// clock, the first clock to appear passes and the detail starts with "?".
bool DemoRun::ClockTicks(std::string& detail) {
  const std::string first = ClockText(window_.Last());
  const auto ticked = window_.WaitFor(
      [&](const WindowPicture& picture) {
        const std::string now = ClockText(picture);
        return !now.empty() && now != first;
      },
      kClockLimit);
  if (!ticked) {
    detail = "no connection clock ticking; the window shows: " + Joined(window_.Last().Texts());
    return false;
  }
  detail = (first.empty() ? std::string("?") : first) + " -> " + ClockText(*ticked);
  window_.Screenshot("06-clock");
  return true;
}

bool DemoRun::ReadThroughTunnel(std::string& detail) {
  std::string url;
  for (const MappedHost& host : network_.Hosts()) {
    if (host.address == netns::kProbeHosts[0]) url = "https://" + host.name;
  }
  const std::string page = network_.CurlFromClient(url + "/cdn-cgi/trace");
  const std::size_t at = page.find("ip=");
  // Cuts out what lies between "ip=" and the end of its line. With "ip=" at 10 and the newline at
  // 23, it takes 23 - 10 - 3 = 10 characters from 13 on. Without a newline the length is huge and
  // substr stops at the end of the page.
  tunnelSource_ = at == std::string::npos ? "" : page.substr(at + 3, page.find('\n', at) - at - 3);
  detail = url + " answered ip=" + tunnelSource_;
  // A starts-with test; an empty source, from a page without "ip=", fails it.
  return tunnelSource_.rfind(kTunnelSourcePrefix, 0) == 0;
}

bool DemoRun::Disconnect(std::string& detail) {
  std::chrono::milliseconds took{0};
  // Both texts must be gone: the badge may disappear while "Disconnecting…" still shows, and that
  // is not idle yet.
  const auto idle = [](const WindowPicture& picture) {
    return !ShowsConnected(picture) && !picture.WithText(kProgressTexts[1]);
  };
  // The time goes to a local variable, so the list of connecting times holds no disconnects.
  if (!TapPowerButton(idle, took, detail)) return false;
  window_.Screenshot("07-disconnected");
  // The service takes its routes away before it answers the stop.
  if (TunnelRoutesSet(network_)) {
    detail = "idle in the window, but the tunnel's routes are still there";
    return false;
  }
  detail = "idle " + std::to_string(took.count()) + " ms after the tap";
  return true;
}

bool DemoRun::SwitchServer(const std::string& country, const std::string& server,
                           std::string& detail) {
  if (!ClickNamed(kSelectServer, detail)) return false;
  // The country's card opens on its header, then the server's row.
  const auto withText = [](const std::string& text) {
    // Captures the text by value, because the returned function is used after the parameter has
    // gone.
    return [text](const WindowPicture& picture) { return picture.WithText(text); };
  };
  if (!ClickFound(withText(country), country, detail)) return false;
  window_.Screenshot("08-server-picker");
  if (!ClickFound(withText(server), server, detail)) return false;
  window_.Screenshot("09-server-chosen");
  if (!ClickNamed(kPickerOk, detail)) return false;
  // Starts after the OK click has been sent, unlike the power button's clock, which starts before
  // it.
  const auto tapped = Clock::now();
  states_.push_back({kChoiceMark, std::chrono::milliseconds(0)});
  std::set<std::string> shown = ProgressTextsIn(window_.Last());
  const auto connected = window_.WaitFor(
      [&](const WindowPicture& picture) {
        NoteStates(picture, shown, tapped);
        const WindowItem* title = picture.Named(kServerTitle);
        // The switch stops the tunnel and starts it again: done once the window is at rest,
        // connected, and the routes are back.
        const bool moving = picture.WithText(kProgressTexts[0]) ||
                            picture.WithText(kProgressTexts[1]) ||
                            picture.WithText(kProgressTexts[2]);
        // The badge and the routes may still be those of the old connection, so the title must
        // name the new server and no progress text may show. The routes come last because checking
        // them runs a command, which is skipped until the window's own conditions hold.
        return title && title->text == server && ShowsConnected(picture) && !moving &&
               TunnelRoutesSet(network_);
      },
      kConnectLimit);
  if (!connected) {
    detail = "not connected to " + server + ": " + Joined(window_.Last().Texts());
    return false;
  }
  window_.Screenshot("10-switched");
  detail = "connected to " + server + " " + std::to_string(Since(tapped).count()) +
           " ms after the choice";
  return true;
}

// "ok" is padded to the width of "FAILED" so the step names line up. The states share one line,
// and their times start again at each mark, as in "[tap] @0 Connecting… @120 Connected @900".
std::string DemoRun::Report() const {
  std::ostringstream out;
  out << "demo report\n";
  for (const StepRecord& step : steps_) {
    out << "  " << (step.ok ? "ok    " : "FAILED") << " " << step.name << " (" << step.took.count()
        << " ms)" << (step.detail.empty() ? "" : ": " + step.detail) << "\n";
  }
  if (!states_.empty()) {
    out << "  states seen in the window (ms after the tap or the choice before them):";
    for (const SeenState& state : states_) out << " " << state.text << " @" << state.after.count();
    out << "\n";
  }
  return out.str();
}

}  // namespace tovi::demo
