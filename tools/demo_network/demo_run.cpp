#include "demo_run.h"

#include <regex>
#include <sstream>
#include <thread>

namespace tovi::demo {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kShowLimit = 20s;
// The home screen's start-up (session, servers, registration) before the button takes taps.
constexpr auto kReadyLimit = 30s;
constexpr auto kDialogLimit = 20s;
// The connection's own bounds: the core's readiness, the helper's 25 s and the probe's 8 s.
constexpr auto kConnectLimit = 60s;
constexpr auto kDisconnectLimit = 30s;
constexpr auto kClockLimit = 5s;
constexpr char kPowerButton[] = "PowerButtonWidget";
constexpr char kTextField[] = "QQuickTextField";
constexpr char kConnectedBadge[] = "Connected";
constexpr char kOkButton[] = "OK";
constexpr char kTunnelInterface[] = "zuzavuzeroz0";
// The tunnel's source net as the internet sees it.
constexpr char kTunnelSourcePrefix[] = "198.19.0.";
// Texts of the power button's overlay, and the states they stand for.
constexpr const char* kProgressTexts[] = {"Connecting\u2026", "Disconnecting\u2026",
                                          "Switching server\u2026", kConnectedBadge};

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

bool IsClock(const std::string& text) {
  static const std::regex clock(R"(^(\d+:)?\d\d:\d\d$)");
  return std::regex_match(text, clock);
}

std::string ClockText(const WindowPicture& picture) {
  for (const std::string& text : picture.Texts()) {
    if (IsClock(text)) return text;
  }
  return {};
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : " | ") + text;
  return out;
}

}  // namespace

bool ShowsConnected(const WindowPicture& picture) {
  return picture.WithText(kConnectedBadge) != nullptr;
}

bool TunnelRoutesSet(const DemoNetwork& network) {
  const std::string routes = network.Internet().Client().Ip("-4 route show");
  return routes.find(std::string("0.0.0.0/1 dev ") + kTunnelInterface) != std::string::npos &&
         routes.find(std::string("128.0.0.0/1 dev ") + kTunnelInterface) != std::string::npos;
}

DemoRun::DemoRun(DemoNetwork& network, WindowDriver& window) : network_(network), window_(window) {}

bool DemoRun::Step(const std::string& name, const std::function<bool(std::string&)>& body) {
  if (failed_) return false;
  StepRecord record;
  record.name = name;
  const auto started = Clock::now();
  record.ok = body(record.detail);
  record.took = Since(started);
  failed_ = !record.ok;
  steps_.push_back(record);
  return record.ok;
}

bool DemoRun::ShowWindow(std::string& detail) {
  const auto started = Clock::now();
  if (!network_.StartHost(detail)) return false;
  if (!window_.Window(kShowLimit)) {
    detail = "no window titled \"" + std::string(WindowDriver::kTitle) + "\" appeared";
    return false;
  }
  if (!window_.WaitFor([](const WindowPicture& picture) { return picture.visible; }, kShowLimit)) {
    detail = "the host wrote no picture of a shown window";
    return false;
  }
  shown_ = Since(started);
  window_.Screenshot("01-window");
  detail = "shown after " + std::to_string(shown_.count()) + " ms";
  return true;
}

bool DemoRun::SignInByCode(const std::string& code, std::string& detail) {
  const auto field = window_.WaitFor(
      [](const WindowPicture& picture) { return picture.OfType(kTextField) != nullptr; },
      kDialogLimit);
  if (!field) {
    detail = "no access-code dialog; the window shows: " + Joined(window_.Last().Texts());
    return false;
  }
  window_.Screenshot("02-code-dialog");
  if (!window_.Click(*field->OfType(kTextField)) || !window_.Type(code)) {
    detail = "xdotool failed";
    return false;
  }
  const auto typed = window_.WaitFor(
      [&](const WindowPicture& picture) {
        const WindowItem* item = picture.OfType(kTextField);
        return item && item->text == code;
      },
      kDialogLimit);
  const WindowItem* ok = typed ? typed->WithText(kOkButton) : nullptr;
  if (!ok) {
    detail = "the code did not reach the field, or no OK button: " + Joined(window_.Last().Texts());
    return false;
  }
  window_.Screenshot("03-code-typed");
  window_.Click(*ok);
  if (!window_.WaitFor(
          [](const WindowPicture& picture) { return picture.OfType(kTextField) == nullptr; },
          kDialogLimit)) {
    detail = "the dialog stayed open: " + Joined(window_.Last().Texts());
    return false;
  }
  const std::size_t signIns = network_.Backend().Requests("POST", "/api/login_by_code").size();
  detail = "signed in with " + code + " (" + std::to_string(signIns) + " sign-in request)";
  window_.Screenshot("04-signed-in");
  return signIns >= 1;
}

bool DemoRun::TapPowerButton(const std::function<bool(const WindowPicture&)>& done,
                             std::chrono::milliseconds& took, std::string& detail) {
  const auto ready = window_.WaitFor(
      [](const WindowPicture& picture) {
        const WindowItem* button = picture.OfType(kPowerButton);
        return button && button->enabled;
      },
      kReadyLimit);
  if (!ready) {
    detail = "the window has no power button that takes taps; it shows: " +
             Joined(window_.Last().Texts());
    return false;
  }
  const auto tapped = Clock::now();
  if (!window_.Click(*ready->OfType(kPowerButton))) {
    detail = "xdotool failed";
    return false;
  }
  std::string last;
  const auto end = window_.WaitFor(
      [&](const WindowPicture& picture) {
        for (const char* text : kProgressTexts) {
          if (picture.WithText(text) && last != text) {
            last = text;
            states_.push_back({text, Since(tapped)});
          }
        }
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

bool DemoRun::Connect(std::string& detail) {
  if (!TapPowerButton(ShowsConnected, connected_, detail)) return false;
  window_.Screenshot("05-connected");
  if (!TunnelRoutesSet(network_)) {
    detail = "\"Connected\" without the tunnel's routes";
    return false;
  }
  detail = "connected " + std::to_string(connected_.count()) + " ms after the tap";
  return true;
}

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
  tunnelSource_ = at == std::string::npos ? "" : page.substr(at + 3, page.find('\n', at) - at - 3);
  detail = url + " answered ip=" + tunnelSource_;
  return tunnelSource_.rfind(kTunnelSourcePrefix, 0) == 0;
}

bool DemoRun::Disconnect(std::string& detail) {
  std::chrono::milliseconds took{0};
  const auto idle = [](const WindowPicture& picture) {
    return !ShowsConnected(picture) && !picture.WithText(kProgressTexts[1]);
  };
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

std::string DemoRun::Report() const {
  std::ostringstream out;
  out << "demo report\n";
  for (const StepRecord& step : steps_) {
    out << "  " << (step.ok ? "ok    " : "FAILED") << " " << step.name << " (" << step.took.count()
        << " ms)" << (step.detail.empty() ? "" : ": " + step.detail) << "\n";
  }
  if (!states_.empty()) {
    out << "  states seen in the window (ms after the tap):";
    for (const SeenState& state : states_) out << " " << state.text << " @" << state.after.count();
    out << "\n";
  }
  return out.str();
}

}  // namespace tovi::demo
