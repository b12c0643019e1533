// The host program under a virtual X display of its own: where its window opens and the size it
// can be resized to, the theme's background as it is shown, one host per user with real
// processes, closing while a call is held on the bridge, and a trust bundle that cannot be loaded.
// What the X server holds is checked, and the screenshots are written to the build tree.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qt_test_app.h"
#include "theme/app_theme.h"
#include "tovi/os/fake/temp_dir.h"
#include "virtual_display.h"

namespace tovi::host {
namespace {

using namespace std::chrono_literals;
using tools::VirtualDisplay;

constexpr char kTitle[] = "tovi-connect";
constexpr auto kShowLimit = 10s;
constexpr int kExitLimitMs = 15000;
// The goals the start-up is measured against.
constexpr qint64 kShownGoalMs = 1000;
constexpr qint64 kIdleMemoryGoalKb = 150 * 1024;

class HostProcess {
 public:
  HostProcess(const QString& program, const QProcessEnvironment& environment) {
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    timer_.start();
    process_.start(program, {});
  }
  ~HostProcess() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(kExitLimitMs);
    }
  }

  // The exit code, -1 when it did not end in time, -2 when it crashed.
  int Finish() {
    if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(kExitLimitMs)) {
      return -1;
    }
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -2;
  }
  bool Running() {
    process_.waitForFinished(0);
    return process_.state() != QProcess::NotRunning;
  }
  std::string NextLine() {
    QElapsedTimer timer;
    timer.start();
    while (!process_.canReadLine()) {
      if (process_.state() == QProcess::NotRunning || timer.elapsed() > kExitLimitMs) return {};
      process_.waitForReadyRead(20);
    }
    return process_.readLine().trimmed().toStdString();
  }
  std::vector<std::string> RemainingLines() {
    std::vector<std::string> lines;
    for (const QByteArray& line : process_.readAllStandardOutput().split('\n')) {
      if (!line.trimmed().isEmpty()) lines.push_back(line.trimmed().toStdString());
    }
    return lines;
  }
  // Kilobytes resident.
  // Resident, proportional and anonymous memory in KiB (-1 where unread): the resident figure
  // counts the whole shared GL stack, which other programs share; the other two do not.
  struct Memory {
    qint64 residentKb = -1;
    qint64 proportionalKb = -1;
    qint64 anonymousKb = -1;
  };
  Memory ReadMemory() const {
    std::ifstream rollup("/proc/" + std::to_string(process_.processId()) + "/smaps_rollup");
    Memory memory;
    const std::pair<const char*, qint64*> fields[] = {{"Rss:", &memory.residentKb},
                                                      {"Pss:", &memory.proportionalKb},
                                                      {"Anonymous:", &memory.anonymousKb}};
    std::string line;
    while (std::getline(rollup, line)) {
      for (const auto& [name, value] : fields) {
        if (line.rfind(name, 0) == 0) *value = std::stoll(line.substr(std::strlen(name)));
      }
    }
    return memory;
  }
  qint64 Elapsed() const { return timer_.elapsed(); }

 private:
  QProcess process_;
  QElapsedTimer timer_;
};

// The window once the X server shows it mapped, and when that was (ms since the start).
struct ShownWindow {
  VirtualDisplay::Window window = 0;
  qint64 shownAfterMs = -1;
};

class HostWindowTest : public ::testing::Test {
 protected:
  HostWindowTest() {
    testing::TestApplication();
    const QString root = QString::fromStdString(folder_.Path().string());
    QDir().mkpath(root + "/runtime");
    ::chmod((root + "/runtime").toLocal8Bit().constData(), 0700);
    environment_.insert("XDG_RUNTIME_DIR", root + "/runtime");
    environment_.insert("XDG_CONFIG_HOME", root + "/config");
    environment_.insert("XDG_DATA_HOME", root + "/data");
    environment_.insert("TOVI_PROGRAMDATA", root);
    environment_.insert("FONTCONFIG_FILE",
                        QString::fromStdString(VirtualDisplay::PinFonts(folder_.Path().string())));
    // No desktop portal answers: the system theme is unknown, hence light.
    environment_.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root + "/no-bus");
    environment_.insert("QT_QPA_PLATFORM", "xcb");
    environment_.remove("QT_SCALE_FACTOR");
    QDir().mkpath(TOVI_SCREENSHOT_DIR);
  }

  std::unique_ptr<VirtualDisplay> Display(int width, int height) {
    auto display = std::make_unique<VirtualDisplay>(width, height);
    EXPECT_TRUE(display->Started()) << "no Xvfb";
    environment_.insert("DISPLAY", QString::fromStdString(display->Name()));
    return display;
  }

  std::unique_ptr<HostProcess> Start(const QString& program = TOVI_HOST_PROGRAM) {
    return std::make_unique<HostProcess>(program, environment_);
  }

  static std::optional<ShownWindow> WaitShown(const VirtualDisplay& display, HostProcess& host) {
    const auto deadline = std::chrono::steady_clock::now() + kShowLimit;
    while (std::chrono::steady_clock::now() < deadline && host.Running()) {
      if (const auto window = display.FindWindow(kTitle)) {
        return ShownWindow{*window, host.Elapsed()};
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  // The window's pixels once its corner has the colour (the window is mapped before its first
  // frame is drawn), or the last ones seen when it never does.
  static QImage WaitForColour(const VirtualDisplay& display, VirtualDisplay::Window window,
                              const QColor& colour) {
    QImage image;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
      image = display.Grab(window);
      if (!image.isNull() && image.pixelColor(5, 5) == colour) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return image;
  }

  void StoreTheme(const char* mode) {
    const QString folder =
        QString::fromStdString((folder_.Path() / "config/tovi-connect").string());
    QDir().mkpath(folder);
    QFile file(folder + "/tovi_vpn.conf");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray("[General]\ntheme_mode=") + mode + "\n");
  }

  static void Save(const QImage& image, const std::string& name) {
    const QString path = QString(TOVI_SCREENSHOT_DIR) + "/" + QString::fromStdString(name) + ".png";
    EXPECT_TRUE(image.save(path)) << path.toStdString();
    std::printf("screenshot: %s\n", path.toLocal8Bit().constData());
  }

  os::fake::TempDir folder_;
  QProcessEnvironment environment_ = QProcessEnvironment::systemEnvironment();
};

struct GeometryCase {
  const char* name;
  int screenWidth;
  int screenHeight;
  const char* scale;  // QT_SCALE_FACTOR, or none
  QRect logical;      // where the window opens, logical pixels

  friend void PrintTo(const GeometryCase& test, std::ostream* out) { *out << test.name; }
};

class HostWindowGeometryTest : public HostWindowTest,
                               public ::testing::WithParamInterface<GeometryCase> {};

// One real window per group of cases: a work area it fits in (96 and 144 DPI), one narrower than
// the window, one at the edge where it fits again, one too small to fit it to at all, and one too
// small for even the smallest size the user may resize it to.
TEST_P(HostWindowGeometryTest, OpensCentredOnTheWorkArea) {
  const GeometryCase& test = GetParam();
  auto display = Display(test.screenWidth, test.screenHeight);
  const double scale = test.scale ? std::stod(test.scale) : 1.0;
  if (test.scale) environment_.insert("QT_SCALE_FACTOR", test.scale);
  auto host = Start();
  const auto shown = WaitShown(*display, *host);
  ASSERT_TRUE(shown) << "no window";

  const auto placed = display->Geometry(shown->window);
  ASSERT_TRUE(placed);
  // A fractional scale rounds each edge to a whole pixel of the screen.
  const int slack = test.scale ? 1 : 0;
  EXPECT_NEAR(placed->x(), test.logical.x() * scale, slack);
  EXPECT_NEAR(placed->y(), test.logical.y() * scale, slack);
  EXPECT_NEAR(placed->width(), test.logical.width() * scale, slack);
  EXPECT_NEAR(placed->height(), test.logical.height() * scale, slack);
  const auto minimum = display->MinimumSize(shown->window);
  ASSERT_TRUE(minimum);
  EXPECT_NEAR(minimum->width(), 360 * scale, slack);
  EXPECT_NEAR(minimum->height(), 640 * scale, slack);

  const QColor background = app::AppTheme::light().background;
  const QImage image = WaitForColour(*display, shown->window, background);
  EXPECT_EQ(image.pixelColor(5, 5), background);
  // The earliest picture with something drawn on the background: the first frames, whose
  // loading card shows its ring and step spinners from the start.
  QImage drawn;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  do {
    drawn = display->Grab(shown->window);
    if (!drawn.isNull() && drawn.pixelColor(drawn.width() / 2, drawn.height() / 2) != background) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  Save(drawn, std::string("host_window_") + test.name);
}

INSTANTIATE_TEST_SUITE_P(
    WorkAreas, HostWindowGeometryTest,
    ::testing::Values(GeometryCase{"fits_96dpi", 1920, 1040, nullptr, {685, 54, 550, 932}},
                      GeometryCase{"fits_144dpi", 1920, 1040, "1.5", {365, 30, 550, 633}},
                      GeometryCase{"narrow_600", 600, 800, nullptr, {30, 30, 540, 740}},
                      GeometryCase{"edge_610", 610, 1100, nullptr, {30, 84, 550, 932}},
                      GeometryCase{"tiny_120", 120, 1000, nullptr, {0, 34, 550, 932}},
                      GeometryCase{"under_minimum", 400, 600, nullptr, {30, 30, 340, 540}}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) { return info.param.name; });

struct ThemeCase {
  const char* name;
  const char* stored;  // theme_mode in the preferences, or none
  bool dark;

  friend void PrintTo(const ThemeCase& test, std::ostream* out) { *out << test.name; }
};

class HostWindowThemeTest : public HostWindowTest,
                            public ::testing::WithParamInterface<ThemeCase> {};

// The window's clear colour is the theme's background: the system theme (light here) at first,
// the stored theme once it is loaded.
TEST_P(HostWindowThemeTest, ShowsTheThemesBackground) {
  const ThemeCase& test = GetParam();
  if (test.stored) StoreTheme(test.stored);
  auto display = Display(1280, 1024);
  auto host = Start();
  const auto shown = WaitShown(*display, *host);
  ASSERT_TRUE(shown) << "no window";

  const QColor expected = (test.dark ? app::AppTheme::dark() : app::AppTheme::light()).background;
  WaitForColour(*display, shown->window, expected);
  // Something is drawn on it: the home screen's view in the middle of the window. The window's
  // own background is the theme's before the first frame, so the view is waited for.
  const auto drawnOn = [&](const QImage& image) {
    for (int y = image.height() / 4; y < image.height() * 3 / 4; y += 4) {
      for (int x = 0; x < image.width(); ++x) {
        if (image.pixelColor(x, y) != expected) return true;
      }
    }
    return false;
  };
  QImage image;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  do {
    // The stored theme has had its change by now; a little more shows that it stays.
    std::this_thread::sleep_for(300ms);
    image = display->Grab(shown->window);
    ASSERT_FALSE(image.isNull());
  } while (!drawnOn(image) && std::chrono::steady_clock::now() < deadline);
  Save(image, std::string("host_window_theme_") + test.name);
  for (const QPoint& point : {QPoint(5, 5), QPoint(image.width() - 6, image.height() - 6),
                              QPoint(image.width() / 2, image.height() / 4)}) {
    EXPECT_EQ(image.pixelColor(point).name().toStdString(), expected.name().toStdString())
        << "at " << point.x() << "," << point.y();
  }
  EXPECT_TRUE(drawnOn(image));
}

INSTANTIATE_TEST_SUITE_P(Themes, HostWindowThemeTest,
                         ::testing::Values(ThemeCase{"light_system", nullptr, false},
                                           ThemeCase{"dark_stored", "dark", true}),
                         [](const ::testing::TestParamInfo<ThemeCase>& info) {
                           return info.param.name;
                         });

TEST_F(HostWindowTest, LaterStartRaisesAndFocusesTheFirstAndEnds) {
  auto display = Display(1280, 1024);
  // Without a window manager the host takes the focus with the last server time it saw, and
  // the server ignores a focus change stamped earlier than the last: the test's own window
  // takes the focus at a time from before the host started.
  const std::uint32_t beforeTheHost = display->ServerTime();
  auto first = Start();
  const auto shown = WaitShown(*display, *first);
  ASSERT_TRUE(shown) << "no window";
  // Another window over it, with the focus.
  const auto other = display->CreateWindow(QRect(0, 0, 1280, 1024), beforeTheHost);
  ASSERT_EQ(display->InputFocus(), other);
  ASSERT_EQ(display->TopWindow(), other);

  QElapsedTimer timer;
  timer.start();
  auto second = Start();
  EXPECT_EQ(second->Finish(), 0);
  std::printf("a second start ended after %lld ms\n", static_cast<long long>(timer.elapsed()));

  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline &&
         (display->InputFocus() != shown->window || display->TopWindow() != shown->window)) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(display->TopWindow(), shown->window);
  EXPECT_EQ(display->InputFocus(), shown->window);
  EXPECT_TRUE(first->Running());
}

// The user closes the window while "start" is held on the service side: the UI thread waits for
// the call in flight, its answer reaches the application, and only then does the engine go.
TEST_F(HostWindowTest, ClosingWhileStartIsHeldAnswersItBeforeTheEngineGoes) {
  auto display = Display(1280, 1024);
  auto host = Start(TOVI_HOST_WINDOW_PROGRAM);
  const auto shown = WaitShown(*display, *host);
  ASSERT_TRUE(shown) << "no window";
  ASSERT_EQ(host->NextLine(), "start taken");

  QElapsedTimer closing;
  closing.start();
  display->RequestClose(shown->window);
  EXPECT_EQ(host->Finish(), 0);
  const std::vector<std::string> lines = host->RemainingLines();
  EXPECT_EQ(lines, (std::vector<std::string>{"start answered success", "engine gone"}));
  // The close waited for the held call (1.5 s from when it was taken).
  EXPECT_GT(closing.elapsed(), 500);
  EXPECT_FALSE(display->FindWindow(kTitle));
}

// A benchmark (ctest host_window_idle_benchmark, run alone): the figures beside their goals, from
// the process's start to its window on screen and the memory it holds once idle. It fails only when
// nothing could be measured.
class HostStartBenchmark : public HostWindowTest {};

TEST_F(HostStartBenchmark, StartUpTimeAndIdleMemory) {
  auto display = Display(1920, 1040);
  std::vector<qint64> times;
  HostProcess::Memory memory;
  for (int run = 0; run < 3; ++run) {
    auto host = Start();
    const auto shown = WaitShown(*display, *host);
    ASSERT_TRUE(shown) << "no window";
    times.push_back(shown->shownAfterMs);
    if (run == 0) {
      std::this_thread::sleep_for(2s);
      memory = host->ReadMemory();
    }
    display->RequestClose(shown->window);
    EXPECT_EQ(host->Finish(), 0);
  }
  std::sort(times.begin(), times.end());
  std::printf("start to window shown: %lld ms median of 3 (%lld .. %lld) (goal: at most %lld ms)\n",
              static_cast<long long>(times[1]), static_cast<long long>(times.front()),
              static_cast<long long>(times.back()), static_cast<long long>(kShownGoalMs));
  std::printf(
      "idle memory: resident %.1f MiB, proportional (PSS) %.1f MiB, private anonymous %.1f MiB "
      "(goal: PSS and private anonymous at most %lld MiB)\n",
      memory.residentKb / 1024.0, memory.proportionalKb / 1024.0, memory.anonymousKb / 1024.0,
      static_cast<long long>(kIdleMemoryGoalKb / 1024));
  ASSERT_EQ(times.size(), 3u);
  EXPECT_GT(times.front(), 0);
  EXPECT_GT(memory.proportionalKb, 0) << "the idle memory could not be read";
  EXPECT_GT(memory.anonymousKb, 0) << "the idle memory could not be read";
}

// The host ends with 1 at once, without a window, when its trust bundle is not PEM; the reason
// is the native log's line.
TEST_F(HostWindowTest, UnreadableTrustBundleEndsTheHostWithoutAWindow) {
  auto display = Display(1280, 1024);
  const std::filesystem::path host = folder_.Path() / "host";
  std::filesystem::create_directories(host / "data/assets/certificates");
  std::filesystem::copy_file(TOVI_HOST_PROGRAM, host / "tovi_vpn");
  std::ofstream(host / "data/assets/certificates/mozilla-ca.pem") << "not a certificate\n";

  auto process = Start(QString::fromStdString((host / "tovi_vpn").string()));
  EXPECT_EQ(process->Finish(), 1);
  EXPECT_FALSE(display->FindWindow(kTitle));
  std::ifstream log(folder_.Path() / "tovi-connect" / "runner_native.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("holds no PEM certificate"), std::string::npos) << text;
}

}  // namespace
}  // namespace tovi::host
