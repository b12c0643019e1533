// The Windows host program tovi_vpn.exe of the Windows build, run under Wine on a virtual X
// display of its own: Wine's X11 driver shows its Win32 window to the X server, where xwininfo
// sees its title and size. Each test has a Wine prefix and wineserver of its own (a registry for
// its DPI, its own service manager and pipe names), an installation folder with the program, its
// data folder, the service program (on the fake network layer: the adapter, address and route
// writes of the real one are not run under Wine) and the stand-in proxy core. The program's
// stand-in engine reads method calls from a script file and writes what happens to an events file.
#include <gtest/gtest.h>

#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovi/os/fake/temp_dir.h"
#include "virtual_display.h"

namespace tovi::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr char kTitle[] = "tovi-connect";
// The Part's edge case: a work area of 1920 x 1040 physical pixels (no window manager: the
// screen is the work area).
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1040;
// Wine is slow to start on a loaded machine; every wait is for an event, bounded by these.
constexpr int kStepLimitMs = 90000;
constexpr int kExitLimitMs = 90000;
constexpr unsigned kCompletionMessage = 0x8049;
constexpr char kGoodConfig[] = R"({"outbounds":[{"protocol":"freedom","tag":"proxy"}]})";

bool WaitUntil(const std::function<bool()>& done, int limitMs = kStepLimitMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limitMs) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string WindowsPath(const fs::path& path) {
  std::string text = "Z:" + path.string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

// What the X server holds of the window titled "tovi-connect", as xwininfo reports it.
struct XWindow {
  bool viewable = false;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

std::optional<XWindow> QueryXWindow(const std::string& display) {
  QProcess xwininfo;
  xwininfo.start("xwininfo", {"-display", QString::fromStdString(display), "-name", kTitle});
  if (!xwininfo.waitForFinished(20000) || xwininfo.exitCode() != 0) return std::nullopt;
  const QString text = QString::fromUtf8(xwininfo.readAllStandardOutput());
  auto number = [&](const char* label) {
    const QRegularExpression pattern(QString(label) + R"(:\s*(-?\d+))");
    return pattern.match(text).captured(1).toInt();
  };
  XWindow window;
  window.viewable = text.contains("Map State: IsViewable");
  window.x = number("Absolute upper-left X");
  window.y = number("Absolute upper-left Y");
  window.width = number("Width");
  window.height = number("Height");
  return window;
}

// How many windows of that title the X server has.
int CountXWindows(const std::string& display) {
  QProcess xwininfo;
  xwininfo.start("xwininfo", {"-display", QString::fromStdString(display), "-root", "-tree"});
  if (!xwininfo.waitForFinished(20000)) return -1;
  return static_cast<int>(
      QString::fromUtf8(xwininfo.readAllStandardOutput()).count(QString("\"%1\"").arg(kTitle)));
}

// A Wine prefix with a persistent wineserver of its own, removed afterwards.
class WinePrefix {
 public:
  // `environment` reaches every program of the prefix, the service manager's services too.
  WinePrefix(const std::string& display, std::optional<int> logPixels,
             const QProcessEnvironment& environment = {}) {
    environment_ = QProcessEnvironment::systemEnvironment();
    for (const QString& key : environment.keys()) environment_.insert(key, environment.value(key));
    environment_.insert("WINEPREFIX", QString::fromStdString(folder_.Path().string()));
    environment_.insert("WINEDEBUG", "-all");
    environment_.insert("WINEDLLOVERRIDES", "mscoree,mshtml=");
    environment_.insert("DISPLAY", QString::fromStdString(display));
    Server({"-p"});
    ready_ = Run({"wineboot"}) == 0;
    // Wine draws the frame itself: the X window is the whole Win32 window.
    ready_ = ready_ && Run({"reg", "add", R"(HKCU\Software\Wine\X11 Driver)", "/v", "Decorated",
                            "/t", "REG_SZ", "/d", "N", "/f"}) == 0;
    if (logPixels) {
      const QString dpi = QString::number(*logPixels);
      ready_ = ready_ && Run({"reg", "add", R"(HKCU\Control Panel\Desktop)", "/v", "LogPixels",
                              "/t", "REG_DWORD", "/d", dpi, "/f"}) == 0;
      ready_ = ready_ &&
               Run({"reg", "add",
                    R"(HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts)",
                    "/v", "LogPixels", "/t", "REG_DWORD", "/d", dpi, "/f"}) == 0;
    }
  }
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;
  ~WinePrefix() { Server({"-k"}); }

  bool Ready() const { return ready_; }
  const fs::path& Path() const { return folder_.Path(); }
  fs::path NativeLog() const {
    return folder_.Path() / "drive_c/ProgramData/tovi-connect/runner_native.log";
  }

  // Starts a Windows program under Wine, without address space randomisation (see the cross
  // toolchain).
  std::unique_ptr<QProcess> Start(const QStringList& arguments,
                                  const QProcessEnvironment& extra = {}) const {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = environment_;
    for (const QString& key : extra.keys()) environment.insert(key, extra.value(key));
    process->setProcessEnvironment(environment);
    process->start("setarch", QStringList{"-R", TOVI_WINE64} + arguments);
    return process;
  }
  // The exit code; -1 when it did not end in time.
  int Run(const QStringList& arguments, std::string* output = nullptr) const {
    auto process = Start(arguments);
    if (!process->waitForFinished(kExitLimitMs)) {
      process->kill();
      process->waitForFinished();
      return -1;
    }
    if (output) *output = process->readAllStandardOutput().toStdString();
    return process->exitCode();
  }

 private:
  void Server(const QStringList& arguments) {
    QProcess server;
    server.setProcessEnvironment(environment_);
    server.start(TOVI_WINESERVER, arguments);
    server.waitForFinished(30000);
  }

  os::fake::TempDir folder_;
  QProcessEnvironment environment_;
  bool ready_ = false;
};

// The installation: the program with its data folder, the service and the proxy core beside it,
// and the window probe.
fs::path Install(const fs::path& folder, bool withData) {
  const fs::path place = folder / "install";
  fs::create_directories(place);
  fs::copy_file(TOVI_WINDOWS_HOST_PROGRAM, place / "tovi_vpn.exe");
  if (withData) {
    fs::copy(fs::path(TOVI_WINDOWS_HOST_PROGRAM).parent_path() / "data", place / "data",
             fs::copy_options::recursive);
  }
  fs::copy_file(TOVI_WINDOWS_SERVICE_PROGRAM, place / "tovi_vpn_service.exe");
  fs::copy_file(TOVI_WINDOWS_STAND_IN_CORE, place / "xray.exe");
  fs::copy_file(TOVI_WINDOWS_WINDOW_PROBE, place / "tovi_window_probe.exe");
  return place;
}

class HostRun {
 public:
  // `name` keeps the files of two runs in one prefix apart.
  HostRun(const WinePrefix& wine, const fs::path& install, bool holdFrame,
          const QStringList& arguments = {}, const std::string& name = "host")
      : script_(wine.Path() / (name + "_script.jsonl")),
        events_(wine.Path() / (name + "_events.jsonl")) {
    std::ofstream(script_).flush();
    QProcessEnvironment extra;
    extra.insert("TOVI_ENGINE_SCRIPT", QString::fromStdString(WindowsPath(script_)));
    extra.insert("TOVI_ENGINE_EVENTS", QString::fromStdString(WindowsPath(events_)));
    if (holdFrame) extra.insert("TOVI_ENGINE_HOLD_FRAME", "1");
    process_ = wine.Start(
        QStringList{QString::fromStdString((install / "tovi_vpn.exe").string())} + arguments,
        extra);
  }
  ~HostRun() {
    if (process_->state() != QProcess::NotRunning) {
      process_->kill();
      process_->waitForFinished();
    }
  }

  void Send(const json& command) { SendBatch(command.dump()); }
  // Lines appended at once are run in one poll.
  void SendBatch(const std::string& lines) {
    std::ofstream(script_, std::ios::app) << lines << '\n' << std::flush;
  }
  std::vector<json> Events() const {
    std::vector<json> events;
    std::ifstream in(events_);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) events.push_back(json::parse(line, nullptr, false));
    }
    return events;
  }
  std::optional<json> Find(const std::function<bool(const json&)>& match) const {
    for (const json& event : Events()) {
      if (match(event)) return event;
    }
    return std::nullopt;
  }
  std::optional<json> WaitForEvent(const std::string& name) const {
    std::optional<json> found;
    WaitUntil([&] {
      found = Find([&](const json& e) { return e["event"] == name; });
      return found.has_value();
    });
    return found;
  }
  std::optional<json> Call(int id, const std::string& channel, const std::string& method,
                           std::optional<json> args = std::nullopt) {
    json command = {{"id", id}, {"channel", channel}, {"method", method}};
    if (args) command["args"] = *args;
    Send(command);
    std::optional<json> reply;
    WaitUntil([&] {
      reply = Find([&](const json& e) { return e["event"] == "reply" && e["id"] == id; });
      return reply.has_value();
    });
    return reply;
  }
  // The exit code, -1 when it did not end in time, -2 when it crashed.
  int Finish() {
    if (!process_->waitForFinished(kExitLimitMs)) return -1;
    return process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -2;
  }
  bool Running() {
    process_->waitForFinished(0);
    return process_->state() != QProcess::NotRunning;
  }

 private:
  fs::path script_;
  fs::path events_;
  std::unique_ptr<QProcess> process_;
};

json ProbeWindow(const WinePrefix& wine, const fs::path& install, const QStringList& command) {
  std::string output;
  wine.Run(
      QStringList{QString::fromStdString((install / "tovi_window_probe.exe").string())} + command,
      &output);
  return json::parse(output, nullptr, false);
}

class Win32HostWineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(TOVI_WINDOWS_HOST_PROGRAM)) {
      GTEST_SKIP() << "the Windows build has no " << TOVI_WINDOWS_HOST_PROGRAM
                   << " (build the windows preset first)";
    }
    ASSERT_TRUE(display.Started());
  }

  std::unique_ptr<WinePrefix> Prefix(std::optional<int> logPixels = std::nullopt,
                                     const QProcessEnvironment& environment = {}) {
    auto wine = std::make_unique<WinePrefix>(display.Name(), logPixels, environment);
    EXPECT_TRUE(wine->Ready());
    return wine;
  }

  tools::VirtualDisplay display{kScreenWidth, kScreenHeight};
};

struct DpiCase {
  int dpi;
  XWindow expected;
  int minimumWidth;
  int minimumHeight;
  // The user's AppsUseLightTheme (none: absent) and the page background the view shows for it.
  std::optional<int> appsUseLightTheme;
  QColor background;
};

class Win32HostDpiTest : public Win32HostWineTest, public ::testing::WithParamInterface<DpiCase> {};

// At 96 DPI: 550 x 932 at (685, 54); at 144 DPI the same physical work area is 1280 x 693
// logical pixels: 550 x 633 at (365, 30), that is 825 x 949 at (547, 45) physical.
INSTANTIATE_TEST_SUITE_P(
    Dpi, Win32HostDpiTest,
    ::testing::Values(
        DpiCase{96, {true, 685, 54, 550, 932}, 360, 640, std::nullopt, QColor(0xF3, 0xF6, 0xFB)},
        DpiCase{144, {true, 547, 45, 825, 949}, 540, 960, 0, QColor(0x11, 0x14, 0x18)}),
    [](const auto& info) { return "Dpi" + std::to_string(info.param.dpi); });

TEST_P(Win32HostDpiTest, OneWindowOfTheRuleShownOnlyAfterTheFirstFrame) {
  const DpiCase& c = GetParam();
  auto wine = Prefix(c.dpi);
  if (c.appsUseLightTheme) {
    ASSERT_EQ(wine->Run({"reg", "add",
                         R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize)",
                         "/v", "AppsUseLightTheme", "/t", "REG_DWORD", "/d",
                         QString::number(*c.appsUseLightTheme), "/f"}),
              0);
  }
  const fs::path install = Install(wine->Path(), true);
  HostRun host(*wine, install, /*holdFrame=*/true, {"--start-hidden", "caf\u00e9"});

  // The engine runs with its first frame held: the window exists, hidden.
  const std::optional<json> started = host.WaitForEvent("engine_started");
  ASSERT_TRUE(started) << "the engine did not start";
  EXPECT_EQ((*started)["arguments"], json::array({"--start-hidden", "caf\u00e9"}));
  std::vector<std::string> plugins;
  for (const json& event : host.Events()) {
    if (event["event"] == "plugin") plugins.push_back(event["name"]);
  }
  EXPECT_EQ(plugins, (std::vector<std::string>{"ConnectivityStatusPlugin", "SecureStoragePlugin",
                                               "ShareSheetPlugin", "UrlLauncherPlugin"}));
  const json hidden = ProbeWindow(*wine, install, {"state"});
  EXPECT_EQ(hidden["found"], true);
  EXPECT_EQ(hidden["visible"], false);
  const std::optional<XWindow> before = QueryXWindow(display.Name());
  EXPECT_FALSE(before && before->viewable);

  host.Send({{"frame", true}});
  ASSERT_TRUE(host.WaitForEvent("frame"));
  std::optional<XWindow> shown;
  ASSERT_TRUE(WaitUntil([&] { return (shown = QueryXWindow(display.Name())) && shown->viewable; }))
      << "no window titled " << kTitle;
  EXPECT_EQ(shown->x, c.expected.x);
  EXPECT_EQ(shown->y, c.expected.y);
  EXPECT_EQ(shown->width, c.expected.width);
  EXPECT_EQ(shown->height, c.expected.height);
  EXPECT_EQ(CountXWindows(display.Name()), 1);

  // As the user sees it: the stand-in view fills the client area with the system theme's page
  // background (light without a setting).
  const std::optional<tools::VirtualDisplay::Window> xWindow = display.FindWindow(kTitle);
  ASSERT_TRUE(xWindow);
  // Mapped is not yet painted: Wine's paint of the client area reaches the X window a moment
  // later (on a loaded machine, after the first look).
  QImage shot;
  WaitUntil([&] {
    shot = display.Grab(*xWindow);
    return !shot.isNull() && shot.pixelColor(shot.width() / 2, shot.height() / 2) == c.background;
  });
  ASSERT_FALSE(shot.isNull());
  fs::create_directories(TOVI_SCREENSHOT_DIR);
  shot.save(QString("%1/win32_host_%2dpi.png").arg(TOVI_SCREENSHOT_DIR).arg(c.dpi));
  EXPECT_EQ(shot.pixelColor(shot.width() / 2, shot.height() / 2), c.background);

  // Sized smaller than its minimum, it stops there.
  const json sized = ProbeWindow(*wine, install, {"size", "100", "100"});
  EXPECT_EQ(sized["width"], c.minimumWidth);
  EXPECT_EQ(sized["height"], c.minimumHeight);
  std::optional<XWindow> small;
  EXPECT_TRUE(WaitUntil([&] {
    return (small = QueryXWindow(display.Name())) && small->width == c.minimumWidth &&
           small->height == c.minimumHeight;
  })) << (small ? small->width : -1)
      << " x " << (small ? small->height : -1);

  // A font change reaches the engine.
  constexpr unsigned kFontChange = 0x001D;
  host.Send({{"post", {{"message", kFontChange}}}});
  EXPECT_TRUE(host.WaitForEvent("fonts_reloaded"));

  host.Send({{"close", true}});
  EXPECT_EQ(host.Finish(), 0);
}

TEST_F(Win32HostWineTest, SecondStartRestoresAndRaisesTheFirstAndEndsWithZero) {
  auto wine = Prefix();
  const fs::path install = Install(wine->Path(), true);
  HostRun first(*wine, install, /*holdFrame=*/false, {}, "first");
  ASSERT_TRUE(first.WaitForEvent("frame"));
  ASSERT_TRUE(WaitUntil([&] {
    const auto shown = QueryXWindow(display.Name());
    return shown && shown->viewable;
  }));
  const json minimised = ProbeWindow(*wine, install, {"minimize"});
  ASSERT_EQ(minimised["iconic"], true);

  HostRun second(*wine, install, /*holdFrame=*/false, {}, "second");
  EXPECT_EQ(second.Finish(), 0);
  EXPECT_FALSE(second.Find([](const json& e) { return e["event"] == "engine_started"; }));

  const json restored = ProbeWindow(*wine, install, {"state"});
  EXPECT_EQ(restored["iconic"], false);
  EXPECT_EQ(restored["visible"], true);
  EXPECT_EQ(restored["foreground"], true);
  const auto shown = QueryXWindow(display.Name());
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->viewable);
  EXPECT_EQ(shown->width, 550);
  EXPECT_EQ(CountXWindows(display.Name()), 1);
  EXPECT_TRUE(first.Running());

  first.Send({{"close", true}});
  EXPECT_EQ(first.Finish(), 0);
}

// Installs the service in the prefix's service manager, as its own --install does.
void InstallService(const WinePrefix& wine, const fs::path& install) {
  const int installed =
      wine.Run({QString::fromStdString((install / "tovi_vpn_service.exe").string()), "--install"});
  // Wine 8 answers 124 (invalid level) to the non-crash failure-action flag; the service is
  // created all the same.
  ASSERT_TRUE(installed == 0 || installed == 124) << installed;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(Win32HostWineTest, ChannelsReachTheServiceThroughTheBridgeAndTheHostAnswersIdentity) {
  auto wine = Prefix();
  const fs::path install = Install(wine->Path(), true);
  InstallService(*wine, install);
  HostRun host(*wine, install, /*holdFrame=*/false);
  ASSERT_TRUE(host.WaitForEvent("frame"));

  auto success = [](const std::optional<json>& reply) {
    return reply && (*reply)["kind"] == "success" ? (*reply)["value"] : json("no success");
  };
  // Stopped: answered by the host itself, nothing is started.
  EXPECT_EQ(success(host.Call(1, "v2ray", "isRunning")), false);

  // "start" starts the service through the service manager; from then on the service answers.
  EXPECT_EQ(success(host.Call(2, "v2ray", "start",
                              json{{"config_data", kGoodConfig},
                                   {"apps_filter_mode", "off"},
                                   {"selected_apps", json::array()}})),
            true);
  EXPECT_EQ(success(host.Call(3, "v2ray", "isRunning")), true);
  EXPECT_EQ(success(host.Call(4, "v2ray", "status")), true);
  EXPECT_EQ(success(host.Call(5, "v2ray", "getXrayVersion")), "Bundled Xray (Windows service)");
  EXPECT_EQ(success(host.Call(6, "v2ray", "logConnectionProbe",
                              json{{"message", "probe line from the window test"}})),
            true);
  EXPECT_NE(ReadFile(wine->NativeLog()).find("probe line from the window test"), std::string::npos);
  // The service's answer is the proxy core's output (the host's own would be empty).
  const json coreOutput = success(host.Call(7, "v2ray", "getXrayLastError"));
  ASSERT_TRUE(coreOutput.is_string());
  EXPECT_NE(coreOutput.get<std::string>().find("started"), std::string::npos) << coreOutput;
  const std::optional<json> unknown = host.Call(8, "v2ray", "noSuchMethod");
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["kind"], "notImplemented");
  EXPECT_EQ(success(host.Call(9, "v2ray", "stop")), true);

  // A start the service refuses is answered with its error, not left hanging.
  const std::optional<json> refused =
      host.Call(10, "v2ray", "start", json{{"config_data", "not a configuration"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["kind"], "error");
  EXPECT_EQ((*refused)["code"], "START_FAILED");
  const std::string refusal = (*refused)["message"];
  EXPECT_FALSE(refusal.empty());
  EXPECT_EQ(success(host.Call(11, "v2ray", "getXrayLastError")), refusal);
  EXPECT_EQ(success(host.Call(12, "v2ray", "isRunning")), false);

  // The machine identity is the host's own answer, from the prefix's registry.
  std::string query;
  wine->Run({"reg", "query", R"(HKLM\SOFTWARE\Microsoft\Cryptography)", "/v", "MachineGuid"},
            &query);
  const std::string guid = QRegularExpression(R"(MachineGuid\s+REG_SZ\s+(\S+))")
                               .match(QString::fromStdString(query))
                               .captured(1)
                               .toStdString();
  ASSERT_FALSE(guid.empty()) << query;
  EXPECT_EQ(success(host.Call(13, "device_identity", "getWindowsDeviceId")), guid);
  const std::optional<json> other = host.Call(14, "device_identity", "getwindowsdeviceid");
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["kind"], "notImplemented");

  host.Send({{"close", true}});
  EXPECT_EQ(host.Finish(), 0);
}

TEST_F(Win32HostWineTest, ClosingWithCallsPendingAnswersThemBeforeTheEngineGoes) {
  auto wine = Prefix();
  const fs::path install = Install(wine->Path(), true);
  InstallService(*wine, install);
  // The proxy core holds the start until the close has landed: on a loaded machine the start
  // could otherwise be over before the script is read. The service's core reads its behaviour
  // from beside it.
  const fs::path hold = wine->Path() / "hold_start";
  std::ofstream(hold).flush();
  std::ofstream(install / "xray.exe.behaviour") << "hold=" << WindowsPath(hold) << '\n';
  HostRun host(*wine, install, /*holdFrame=*/false);
  ASSERT_TRUE(host.WaitForEvent("frame"));
  // Hiding a window, Wine waits up to 2 s for a window manager, which this display has not; the
  // window is hidden beforehand, so that the close below is not held up.
  ASSERT_EQ(ProbeWindow(*wine, install, {"hide"})["visible"], false);

  // The start is in flight once the bridge's worker has asked the service manager; it then
  // waits for the service's pipe and the held proxy core.
  host.Send({{"id", 1},
             {"channel", "v2ray"},
             {"method", "start"},
             {"args", {{"config_data", kGoodConfig}}}});
  ASSERT_TRUE(WaitUntil([&] {
    const int state = ProbeWindow(*wine, install, {"service"}).value("state", 0);
    return state == 2 || state == 4;  // start pending, running
  }));
  // One poll of the script: a call queued behind the start, a completion message nobody posted,
  // and the close.
  std::ostringstream batch;
  batch << json{{"id", 2}, {"channel", "v2ray"}, {"method", "isRunning"}}.dump() << '\n'
        << json{{"post", {{"message", kCompletionMessage}, {"lparam", 0x5eed}}}}.dump() << '\n'
        << json{{"close", true}}.dump();
  host.SendBatch(batch.str());
  // The whole batch is run in the poll that read it: the close has landed once the queued call
  // is seen.
  ASSERT_TRUE(WaitUntil([&] {
    return host.Find([](const json& e) { return e["event"] == "call" && e["id"] == 2; })
        .has_value();
  }));
  fs::remove(hold);
  EXPECT_EQ(host.Finish(), 0);

  const std::vector<json> events = host.Events();
  std::string all;
  for (const json& event : events) all += event.dump() + "\n";
  SCOPED_TRACE(all);
  auto position = [&](const std::function<bool(const json&)>& match) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (match(events[i])) return static_cast<int>(i);
    }
    return -1;
  };
  const int started = position([](const json& e) { return e["event"] == "reply" && e["id"] == 1; });
  const int queued = position([](const json& e) { return e["event"] == "reply" && e["id"] == 2; });
  const int shutdown = position([](const json& e) { return e["event"] == "engine_shutdown"; });
  ASSERT_GE(started, 0) << "the call in flight was not answered";
  ASSERT_GE(queued, 0) << "the queued call was not answered";
  ASSERT_GE(shutdown, 0);
  EXPECT_LT(started, shutdown);
  EXPECT_LT(queued, shutdown);
  EXPECT_EQ(events[started]["kind"], "success");
  EXPECT_EQ(events[queued]["kind"], "error");
  EXPECT_EQ(events[queued]["code"], "CANCELLED");
  EXPECT_EQ(events[queued]["message"], "Windows app is closing");
  // Nothing after the engine's end.
  EXPECT_EQ(shutdown, static_cast<int>(events.size()) - 1);
}

TEST_F(Win32HostWineTest, WithoutItsDataFolderTheProgramEndsWithOneAndTheNativeLogLine) {
  auto wine = Prefix();
  const fs::path install = Install(wine->Path(), false);
  HostRun host(*wine, install, /*holdFrame=*/false);
  EXPECT_EQ(host.Finish(), 1);
  EXPECT_TRUE(host.Events().empty());
  const std::string log = ReadFile(wine->NativeLog());
  const std::string expected =
      "UI engine project file missing: " + WindowsPath(install / "data" / "app_assets");
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  const std::optional<XWindow> window = QueryXWindow(display.Name());
  EXPECT_FALSE(window && window->viewable);
}

}  // namespace
}  // namespace tovi::host
