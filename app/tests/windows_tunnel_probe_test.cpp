// The tunnel probe against a stand-in curl (a real process that answers as each test writes)
// and a scripted channel.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "await_task.h"
#include "log_capture.h"
#include "process_events.h"
#include "services/probe_abort.h"
#include "services/windows_probe_pass.h"
#include "services/windows_tunnel_probe.h"

// Readable failures: Qt's texts and lists as text.
void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}
// GoogleTest finds PrintTo by argument-dependent lookup, so the overloads stand in the global
// namespace beside Qt's own types, not inside tovi::app.
void PrintTo(const QStringList& list, std::ostream* out) {
  *out << '[' << list.join(QStringLiteral("; ")).toStdString() << ']';
}

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using testing::LogCapture;
using testing::ProcessEventsUntil;

constexpr char kStandIn[] = TOVI_STAND_IN_CURL;
constexpr char kFolderVariable[] = "TOVI_STAND_IN_CURL_DIR";
// StandInCurl names its files after the last path segment, here e1, e2 and e3, so endpoints used
// in one test need different endings.
const QString kE1 = QStringLiteral("https://probe.test/e1");
const QString kE2 = QStringLiteral("https://probe.test/e2");
const QString kE3 = QStringLiteral("https://probe.test/e3");
// In milliseconds: 60 s is far beyond the 8 s budget, so a run with this delay ends here by being
// killed, not by answering.
constexpr int kHang = 60000;

// Builds the log line a finished probe is expected to write. The detail is added for a failure
// only, and an empty one still leaves ", detail=" at the end, so a detail passed with ok=true is
// dropped.
QString Line(const QString& url, const QString& ip, int exit, int http, bool ok,
             const QString& detail = {}) {
  // One arg call with all the values fills the places in a single pass, so a percent sign inside a
  // URL is not taken for a further place.
  QString line = QStringLiteral("Windows HTTPS probe: url=%1, localIp=%2, exit=%3, http=%4, ok=%5")
                     .arg(url, ip, QString::number(exit), QString::number(http),
                          ok ? QStringLiteral("true") : QStringLiteral("false"));
  if (!ok) line += QStringLiteral(", detail=") + detail;
  return line;
}

// The command name of a process that still exists (a zombie too), or nothing.
std::optional<QString> Command(qint64 pid) {
  // The entry under /proc lasts until the parent reaps the process, so a file that cannot be
  // opened means the pid is gone, while a killed but unreaped child still counts as present.
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
  const QString text = QString::fromUtf8(stat.readAll());
  // The name stands in parentheses and may hold some itself, hence the first opening and the last
  // closing one: "12 (a) b) S" gives "a) b".
  const auto open = text.indexOf(QLatin1Char('('));
  const auto close = text.lastIndexOf(QLatin1Char(')'));
  return text.mid(open + 1, close - open - 1);
}

// The stand-in's answers and what it recorded, in a folder of the test's own.
class StandInCurl {
 public:
  // The variable belongs to the whole test process and is inherited by what it starts, so it must
  // be set before the first run, and two of these objects at once would overwrite each other's
  // folder.
  StandInCurl() { qputenv(kFolderVariable, folder_.path().toUtf8()); }
  ~StandInCurl() { qunsetenv(kFolderVariable); }

  void reply(const QString& url, const QString& output, int exit, int delayMs = 0,
             const QString& error = {}) {
    QFile file(folder_.filePath(key(url) + QStringLiteral(".reply")));
    // A failed ASSERT returns from this function only, which is why it must return void; the
    // calling test goes on with the failure recorded.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Output and error go in with one arg call: given separately, a "%4" within the output would
    // be replaced by the error text.
    file.write(QStringLiteral("%1 %2\n%3\n%4").arg(exit).arg(delayMs).arg(output, error).toUtf8());
  }
  // The arguments of each run for that URL, in no particular order.
  std::vector<QStringList> runs(const QString& url) const {
    // There is one .args file per run, so the size of the result is the number of times the
    // endpoint was tried. An unreadable file is skipped and shows up as a missing run.
    std::vector<QStringList> result;
    for (const QString& name : entries(key(url) + QStringLiteral(".*.args"))) {
      QFile file(folder_.filePath(name));
      if (!file.open(QIODevice::ReadOnly)) continue;
      QStringList arguments = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
      // Each argument is followed by a newline, so the split leaves one empty piece at the end;
      // without this the comparison with the expected arguments would fail.
      arguments.removeLast();
      result.push_back(arguments);
    }
    return result;
  }
  // Stand-in processes of this test that still exist.
  QList<qint64> left() const {
    // Linux keeps only the first 15 characters of a process name, so the file name is cut to the
    // same length before comparing.
    const QString name = QFileInfo(QString::fromUtf8(kStandIn)).fileName().left(15);
    QList<qint64> result;
    for (const QString& file : entries(QStringLiteral("*.args"))) {
      // The pid is the part before the suffix: "e1.4711.args" gives 4711.
      const qint64 pid = file.section(QLatin1Char('.'), -2, -2).toLongLong();
      // The name is compared as well as the pid, because the system may have given the pid of a
      // finished run to some other process. A process that is gone yields nothing, which equals no
      // name.
      if (Command(pid) == name) result << pid;
    }
    return result;
  }

 private:
  static QString key(const QString& url) { return url.section(QLatin1Char('/'), -1); }
  QStringList entries(const QString& pattern) const {
    return QDir(folder_.path()).entryList({pattern}, QDir::Files);
  }

  QTemporaryDir folder_;
};

// A killed probe is reaped by the event loop, never waited for: none is left once it has run.
bool NoneLeft(const StandInCurl& curl) {
  // The wait's own outcome is not used; the processes are looked up once more, and that answer is
  // returned.
  ProcessEventsUntil([&curl] { return curl.left().isEmpty(); });
  return curl.left().isEmpty();
}

// Reads the value after the flag, in seconds. Without the flag indexOf gives -1 and the first
// argument is read instead, which turns into 0 as it is no number.
double MaxTime(const QStringList& arguments) {
  return arguments.value(arguments.indexOf(QStringLiteral("--max-time")) + 1).toDouble();
}

class WindowsTunnelProbeTest : public ::testing::Test {
 protected:
  bool round(const QStringList& endpoints, std::chrono::milliseconds budget = 8000ms) {
    const auto started = std::chrono::steady_clock::now();
    // This local hides the member of the same name: here it is the program's path, not the object
    // holding the answers.
    const QString curl = QString::fromUtf8(kStandIn);
    const WindowsTunnelProbe::Sink sink = [this](const QString& line) { lines << line; };
    const bool ok = Await(WindowsTunnelProbe::_round(curl, endpoints, budget, sink));
    took = std::chrono::steady_clock::now() - started;
    return ok;
  }

  StandInCurl curl;
  QStringList lines;
  std::chrono::steady_clock::duration took{};
};

// A probe passes only with exit 0, the tunnel address as its source and a status from 200 to 499,
// as the cases 199, 200, 499 and 503 show at the edges. The output must consist of exactly two
// fields, with any blanks around them; three fields leave both address and status empty in the
// line, while a status that is no number reads as 0.
TEST_F(WindowsTunnelProbeTest, OneProbeDecidesByExitSourceAddressAndStatus) {
  const QString tunnel = QStringLiteral("198.19.0.1");
  // Longer than the 240 characters a line keeps of the error text, so that the cut can be seen.
  const QString longError(300, QLatin1Char('x'));
  struct Case {
    QString output;
    int exit;
    int delayMs;
    QString error;
    bool ok;
    QString line;
  };
  const std::vector<Case> cases = {
      {"198.19.0.1 204", 0, 0, "", true, Line(kE1, tunnel, 0, 204, true)},
      // The network path works, whatever the endpoint thinks of the request.
      {"198.19.0.1 404", 0, 0, "", true, Line(kE1, tunnel, 0, 404, true)},
      {"198.19.0.1 499", 0, 300, "", true, Line(kE1, tunnel, 0, 499, true)},
      {"198.19.0.1 200", 0, 0, "", true, Line(kE1, tunnel, 0, 200, true)},
      {"198.19.0.1 503", 0, 0, "", false, Line(kE1, tunnel, 0, 503, false)},
      {"198.19.0.1 199", 0, 0, "", false, Line(kE1, tunnel, 0, 199, false)},
      // curl ignored the interface: the answer did not come through the tunnel.
      {"192.0.2.2 200", 0, 0, "", false, Line(kE1, "192.0.2.2", 0, 200, false)},
      {"198.19.0.1 200 more", 0, 0, "", false, Line(kE1, "", 0, 0, false)},
      {"198.19.0.1 abc", 0, 0, "", false, Line(kE1, tunnel, 0, 0, false)},
      {" \t198.19.0.1 \t 204  ", 0, 0, "", true, Line(kE1, tunnel, 0, 204, true)},
      {"", 0, 0, "", false, Line(kE1, "", 0, 0, false)},
      {"198.19.0.1 204", 35, 0, "curl: (35)  TLS\n\n handshake\tfailed\n", false,
       Line(kE1, tunnel, 35, 204, false, "curl: (35) TLS handshake failed")},
      {" 000", 28, 200, "curl: (28) Connection timed out after 2001 milliseconds\n", false,
       Line(kE1, "", 28, 0, false, "curl: (28) Connection timed out after 2001 milliseconds")},
      {"198.19.0.1 000", 7, 0, longError, false,
       Line(kE1, tunnel, 7, 0, false, longError.left(240))},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.output.toStdString() + " exit " + std::to_string(each.exit));
    lines.clear();
    curl.reply(kE1, each.output, each.exit, each.delayMs, each.error);
    EXPECT_EQ(round({kE1}), each.ok);
    EXPECT_EQ(lines, QStringList{each.line});
    EXPECT_GE(took, std::chrono::milliseconds(each.delayMs));
  }
  EXPECT_TRUE(NoneLeft(curl));
}

TEST_F(WindowsTunnelProbeTest, ProbesRunTogetherWithExactlyTheirArguments) {
  // Both answers are failures on purpose: a success would end the pass and kill the other probe.
  // One after the other the two would need at least 1000 ms, which the 900 ms limit below rules
  // out.
  curl.reply(kE1, "198.19.0.1 503", 0, 500);
  curl.reply(kE2, "198.19.0.1 503", 0, 500);
  EXPECT_FALSE(round({kE1, kE2}));
  // Side by side, not one after the other.
  EXPECT_LT(took, 900ms);
  EXPECT_EQ(lines.size(), 2);
  ASSERT_EQ(curl.runs(kE2).size(), 1u);
  // The order is compared too. The time limit is 4 s per probe although the pass has 8 s, written
  // in seconds with three decimals, and the URL comes last.
  const QStringList expected = {"--disable",
                                "--silent",
                                "--show-error",
                                "--location",
                                "--ipv4",
                                "--interface",
                                "198.19.0.1",
                                "--noproxy",
                                "*",
                                "--proto",
                                "=https",
                                "--proto-redir",
                                "=https",
                                "--connect-timeout",
                                "2",
                                "--max-time",
                                "4.000",
                                "--output",
                                "/dev/null",
                                "--write-out",
                                "%{local_ip} %{http_code}",
                                kE2};
  EXPECT_EQ(curl.runs(kE2)[0], expected);
}

TEST_F(WindowsTunnelProbeTest, TheFirstSuccessDecidesAndItsSiblingIsKilled) {
  curl.reply(kE1, "", 0, kHang);
  curl.reply(kE2, "198.19.0.1 204", 0, 100);
  EXPECT_TRUE(round({kE1, kE2}));
  // Well below the 4 s limit of a single probe, so it is the sibling's success that ended the hung
  // one, not its time-out.
  EXPECT_LT(took, 2s);
  // The killed sibling says nothing.
  EXPECT_EQ(lines, QStringList{Line(kE2, "198.19.0.1", 0, 204, true)});
  // Shows that the sibling was really started; otherwise finding no process left would prove
  // nothing.
  EXPECT_EQ(curl.runs(kE1).size(), 1u);
  EXPECT_TRUE(NoneLeft(curl)) << curl.left().size();
}

TEST_F(WindowsTunnelProbeTest, AHungCurlIsKilledAtItsLimitAndLeavesNoProcess) {
  curl.reply(kE1, "198.19.0.1 204", 0, kHang, "partial");
  curl.reply(kE2, "198.19.0.1 204", 0, kHang);
  EXPECT_FALSE(round({kE1, kE2}));
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(lines.size(), 2);
  // A killed run is logged with exit -1, no address and status 0, whatever answer was prepared for
  // it, and with an empty detail. The two may end in either order, so each line is looked up by
  // content.
  EXPECT_TRUE(lines.contains(Line(kE1, "", -1, 0, false)));
  EXPECT_TRUE(lines.contains(Line(kE2, "", -1, 0, false)));
  EXPECT_TRUE(NoneLeft(curl)) << curl.left().size();
}

TEST_F(WindowsTunnelProbeTest, APassPastItsBudgetEndsAndKillsItsProbes) {
  curl.reply(kE1, "", 0, kHang);
  EXPECT_FALSE(round({kE1}, 700ms));
  EXPECT_LT(took, 1500ms);
  ASSERT_EQ(curl.runs(kE1).size(), 1u);
  // The probe's limit is the smaller of 4 s and the pass's budget: 700 ms gives "0.700".
  EXPECT_EQ(MaxTime(curl.runs(kE1)[0]), 0.7);
  // Here the probe's limit and the pass's budget are the same 700 ms, so either may be noticed
  // first, and either line is accepted.
  EXPECT_TRUE(lines.contains(QStringLiteral("Windows HTTPS probe exceeded its time budget")) ||
              lines.contains(Line(kE1, "", -1, 0, false)))
      << lines.join('\n').toStdString();
  EXPECT_TRUE(NoneLeft(curl));
}

// An abort ends a pass at once: its hung probes are killed (and reaped by the event loop), it
// says so once, and a later abort of the same object starts no pass at all.
TEST_F(WindowsTunnelProbeTest, AnAbortEndsThePassAtOnce) {
  curl.reply(kE1, "198.19.0.1 204", 0, kHang);
  curl.reply(kE2, "198.19.0.1 204", 0, kHang);
  auto abort = std::make_shared<ProbeAbort>();
  const QString stand = QString::fromUtf8(kStandIn);
  const WindowsTunnelProbe::Sink sink = [this](const QString& line) { lines << line; };
  QTimer::singleShot(300ms, abort.get(), [abort] { abort->abort(); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(Await(WindowsTunnelProbe::_round(stand, {kE1, kE2}, 8000ms, sink, abort)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(
      lines,
      QStringList{QStringLiteral("Windows HTTPS probe abandoned: the connection was cancelled")});
  EXPECT_EQ(curl.runs(kE1).size(), 1u);
  EXPECT_TRUE(NoneLeft(curl)) << curl.left().size();

  lines.clear();
  // The object stays aborted, so this pass returns false without a line, and the count for kE1
  // stays at the one run from before.
  EXPECT_FALSE(Await(WindowsTunnelProbe::_round(stand, {kE1, kE2}, 8000ms, sink, abort)));
  EXPECT_TRUE(lines.isEmpty());
  EXPECT_EQ(curl.runs(kE1).size(), 1u);
}

TEST_F(WindowsTunnelProbeTest, AProgramThatCannotStartIsLogged) {
  const QString missing = QDir::temp().filePath(QStringLiteral("tovi-no-such-curl"));
  const WindowsTunnelProbe::Sink sink = [this](const QString& line) { lines << line; };
  EXPECT_FALSE(Await(WindowsTunnelProbe::_round(missing, {kE1, kE2}, 8000ms, sink)));
  // Each endpoint reports its own failed start. The text after "error=" comes from outside the
  // probe, so only its presence is checked.
  ASSERT_EQ(lines.size(), 2);
  for (const QString& line : lines) {
    EXPECT_TRUE(
        line.startsWith(QStringLiteral("Windows HTTPS probe failed: url=https://probe.test/e")))
        << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral(", error="))) << line.toStdString();
  }
}

// The first pass tries kE1 and kE2, the second kE2 and kE3, so only kE2 runs twice. Both share one
// budget of 8 s: with everything hanging, 4 s and the pause of 0.15 s leave 3.85 s for the second.
TEST_F(WindowsTunnelProbeTest, TheSecondPassGetsWhatIsLeftOfTheBudget) {
  for (const QString& url : {kE1, kE2, kE3}) curl.reply(url, "", 0, kHang);
  // The curl passes need neither channel nor report, so none is given; the checks around them
  // belong to _probeWindowsInternet.
  WindowsTunnelProbe probe(nullptr, {}, QString::fromUtf8(kStandIn), {kE1, kE2, kE3});
  const auto started = std::chrono::steady_clock::now();
  const WindowsTunnelProbe::Sink sink = [this](const QString& line) { lines << line; };
  EXPECT_FALSE(Await(probe.validate(QString::fromUtf8(kStandIn), sink)));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 9s);
  ASSERT_EQ(curl.runs(kE1).size(), 1u);
  EXPECT_EQ(MaxTime(curl.runs(kE1)[0]), 4.0);
  ASSERT_EQ(curl.runs(kE2).size(), 2u);
  ASSERT_EQ(curl.runs(kE3).size(), 1u);
  // Pass 1 took its full 4 s and the pause 150 ms: what is left, in whole milliseconds.
  const double second = MaxTime(curl.runs(kE3)[0]);
  // The lower bound allows up to 250 ms for starting and ending processes; the upper one is the
  // exact remainder, which no overhead can raise.
  EXPECT_GT(second, 3.6);
  EXPECT_LE(second, 3.85);
  EXPECT_TRUE(NoneLeft(curl));
}

TEST_F(WindowsTunnelProbeTest, AFailedFirstPassIsFollowedByTheSecond) {
  // Both endpoints of the first pass fail quickly, one by its status and one by its exit code, so
  // the second pass starts with most of the budget left.
  curl.reply(kE1, "198.19.0.1 503", 0);
  curl.reply(kE2, "", 7, 0, "curl: (7) Failed to connect");
  // The pass that E3 decides kills what still runs: a stand-in that had not yet recorded its
  // run would go unseen. E3 answers late enough for E2's second run to be on record.
  curl.reply(kE3, "198.19.0.1 200", 0, 500);
  WindowsTunnelProbe probe(nullptr, {}, QString::fromUtf8(kStandIn), {kE1, kE2, kE3});
  const WindowsTunnelProbe::Sink sink = [this](const QString& line) { lines << line; };
  EXPECT_TRUE(Await(probe.validate(QString::fromUtf8(kStandIn), sink)));
  EXPECT_EQ(curl.runs(kE2).size(), 2u);
  ASSERT_EQ(curl.runs(kE3).size(), 1u);
  // Almost 8 s remain, yet the limit for a single probe still caps this at 4 s.
  EXPECT_EQ(MaxTime(curl.runs(kE3)[0]), 4.0);
  EXPECT_TRUE(lines.contains(Line(kE3, "198.19.0.1", 0, 200, true)))
      << lines.join('\n').toStdString();
}

// The channel's answers, in turn; what was asked and recorded.
class ScriptedChannel : public TunnelProbeChannel {
 public:
  QCoro::Task<bool> isWindowsTunnelReady() override {
    calls << QStringLiteral("tunnelState");
    // With no answers left the adapter counts as up, so a test fills the queue only for the calls
    // where it should be down or where the order matters.
    bool answer = true;
    if (!ready.empty()) {
      answer = ready.front();
      ready.pop_front();
    }
    co_return answer;
  }
  QCoro::Task<bool> isRunningWinVPN() override {
    calls << QStringLiteral("isRunning");
    co_return running;
  }
  QCoro::Task<std::optional<qint64>> _windowsTunnelDownloadBytes() override {
    calls << QStringLiteral("trafficStats");
    // With no readings left the answer is empty, as for a failed read, so a test without counters
    // gets no comparison and no stalled report.
    std::optional<qint64> answer;
    if (!counters.empty()) {
      answer = counters.front();
      counters.pop_front();
    }
    co_return answer;
  }
  void _recordWindowsProbe(const QString& message) override { recorded << message; }

  std::deque<bool> ready;
  bool running = true;
  std::deque<std::optional<qint64>> counters;
  QStringList calls;
  QStringList recorded;
};

struct Reported {
  QString type;
  QString message;
};

class StrictProbeTest : public WindowsTunnelProbeTest {
 protected:
  WindowsTunnelProbe::Result probe(const QString& program = QString::fromUtf8(kStandIn)) {
    const WindowsTunnelProbe::Report report = [this](const QString& type, const QString& text) {
      reports.push_back({type, text});
    };
    // Each call builds a new probe, so nothing carries over between the cases but the channel and
    // the reports of the fixture.
    WindowsTunnelProbe probe(channel, report, program, {kE1, kE2, kE3});
    return Await(probe._probeWindowsInternet());
  }

  std::shared_ptr<ScriptedChannel> channel = std::make_shared<ScriptedChannel>();
  std::vector<Reported> reports;
};

TEST_F(StrictProbeTest, TheProbeAsksTheChannelBeforeAndAfterTheCurlPasses) {
  const QString passed = Line(kE1, "198.19.0.1", 0, 204, true);
  const QString stopped = QStringLiteral("httpsOk=true; ") + passed +
                          QStringLiteral("; service or adapter stopped during verification");
  const QString missing = QDir::temp().filePath(QStringLiteral("tovi-no-such-curl"));
  // Builds the warning for a counter that rose by less than 1024 bytes. It does not turn the
  // result into a failure.
  const auto stalled = [](int bytes) {
    return QStringLiteral(
               "Windows source-bound HTTPS check passed, but tunnel counter rose only %1 bytes; "
               "check adapter statistics")
        .arg(bytes);
  };
  struct Case {
    const char* name;
    QString program;
    std::deque<bool> ready;
    bool running;
    std::deque<std::optional<qint64>> counters;
    bool ok;
    QString detail;
    QStringList calls;
    // The rise a stalled-counter report names.
    std::optional<int> stalled;
  };
  // The full order for a success: adapter and counter before curl runs, then adapter, engine and
  // counter again. The shorter lists in the cases show the question at which the check stopped.
  const QStringList all = {"tunnelState", "trafficStats", "tunnelState", "isRunning",
                           "trafficStats"};
  // The threshold lies between the cases 1000 to 2023, a rise of 1023 that is reported, and 1000
  // to 2024, a rise of 1024 that is not. A fall from 5000 to 10 is not reported either. A missing
  // program is found before the channel is asked anything.
  const std::vector<Case> cases = {
      {"passed", kStandIn, {}, true, {1000, 5000}, true, "", all, {}},
      {"no curl", missing, {}, true, {}, false, "Bundled curl.exe missing", {}, {}},
      {"adapter down",
       kStandIn,
       {false},
       true,
       {},
       false,
       "Windows VPN adapter absent or down",
       {"tunnelState"},
       {}},
      {"adapter down after",
       kStandIn,
       {true, false},
       true,
       {},
       false,
       stopped,
       {"tunnelState", "trafficStats", "tunnelState"},
       {}},
      {"engine stopped after",
       kStandIn,
       {},
       false,
       {},
       false,
       stopped,
       {"tunnelState", "trafficStats", "tunnelState", "isRunning"},
       {}},
      {"counter rose 1023", kStandIn, {}, true, {1000, 2023}, true, "", all, 1023},
      {"counter rose 1024", kStandIn, {}, true, {1000, 2024}, true, "", all, {}},
      {"counter rose 0", kStandIn, {}, true, {1000, 1000}, true, "", all, 0},
      // A failed read is no sample: no comparison, so no report of a stalled counter.
      {"no reading before", kStandIn, {}, true, {std::nullopt, 10}, true, "", all, {}},
      {"no reading after", kStandIn, {}, true, {10, std::nullopt}, true, "", all, {}},
      {"counter went back", kStandIn, {}, true, {5000, 10}, true, "", all, {}},
  };
  curl.reply(kE1, "198.19.0.1 204", 0);
  // kE2 hangs so that kE1 decides and the killed sibling writes no line; an answer from it could
  // change the recorded lines counted below.
  curl.reply(kE2, "", 0, kHang);
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // A new channel per case, so that calls and recorded lines start empty.
    channel = std::make_shared<ScriptedChannel>();
    channel->ready = each.ready;
    channel->running = each.running;
    channel->counters = each.counters;
    reports.clear();
    LogCapture log;
    const WindowsTunnelProbe::Result result = probe(each.program);
    EXPECT_EQ(result.ok, each.ok);
    EXPECT_EQ(result.detail, each.detail);
    EXPECT_EQ(channel->calls, each.calls);
    ASSERT_EQ(reports.size(), each.stalled ? 1u : 0u);
    // Fewer than two calls means the check ended at the missing program or at the first adapter
    // question, before curl was run.
    if (each.calls.size() < 2) {
      // Ended before validation: no line at all.
      EXPECT_TRUE(channel->recorded.isEmpty());
      continue;
    }
    ASSERT_GE(channel->recorded.size(), 2);
    EXPECT_EQ(channel->recorded.first(), passed);
    EXPECT_TRUE(channel->recorded.last().startsWith(
        QStringLiteral("Windows tunnel validation: ok=%1, durationMs=")
            .arg(each.ok ? "true" : "false")))
        << channel->recorded.last().toStdString();
    // Each recorded line must also reach the log, in the same order.
    EXPECT_EQ(log.lines, channel->recorded);
    if (each.stalled) {
      EXPECT_EQ(reports[0].type, "windows_tunnel_counter_stalled");
      EXPECT_EQ(reports[0].message, stalled(*each.stalled));
      // The warning stands between the probe's line and the closing validation line, so there are
      // three instead of two.
      EXPECT_EQ(channel->recorded.size(), 3);
      EXPECT_EQ(channel->recorded[1], reports[0].message);
    } else {
      EXPECT_EQ(channel->recorded.size(), 2);
    }
  }
}

TEST_F(StrictProbeTest, AFailedValidationKeepsEveryLineInTheDetail) {
  curl.reply(kE1, "198.19.0.1 503", 0);
  curl.reply(kE2, "", 7, 0, "curl: (7) Failed to connect");
  curl.reply(kE3, "192.0.2.2 200", 0);
  const WindowsTunnelProbe::Result result = probe();
  EXPECT_FALSE(result.ok);
  ASSERT_TRUE(result.detail.startsWith(QStringLiteral("httpsOk=false; ")));
  // The prefix "httpsOk=false; " is 15 characters long; the rest holds the probes' lines joined by
  // " | ".
  const QStringList parts = result.detail.mid(15).split(QStringLiteral(" | "));
  // Two lines from each pass: kE1 and kE2, then kE2 and kE3.
  EXPECT_EQ(parts.size(), 4);
  EXPECT_TRUE(parts.contains(Line(kE3, "192.0.2.2", 0, 200, false)));
  // A failed validation ends the check: the adapter, the engine and the counter are not asked a
  // second time.
  EXPECT_EQ(channel->calls, (QStringList{"tunnelState", "trafficStats"}));
}

TEST_F(StrictProbeTest, ALongFailureSummaryIsCut) {
  // Each URL is over 500 characters long, so the four lines of the two passes exceed 2000 and the
  // summary has to be cut. The last segment stays e1, e2 or e3, which keeps the reply files' names
  // short.
  const QString path(500, QLatin1Char('p'));
  QStringList endpoints;
  for (const char* key : {"e1", "e2", "e3"}) {
    endpoints << QStringLiteral("https://probe.test/%1/%2").arg(path, QLatin1String(key));
    curl.reply(endpoints.last(), "198.19.0.1 503", 0);
  }
  WindowsTunnelProbe probe(channel, {}, QString::fromUtf8(kStandIn), endpoints);
  const WindowsTunnelProbe::Result result = Await(probe._probeWindowsInternet());
  EXPECT_FALSE(result.ok);
  // The limit covers the whole detail, its "httpsOk=false; " prefix included.
  EXPECT_EQ(result.detail.size(), 1400);
  EXPECT_TRUE(result.detail.startsWith(QStringLiteral("httpsOk=false; Windows HTTPS probe: url=")));
}

TEST_F(StrictProbeTest, ProbesRunningAtOnceKeepTheirOwnReason) {
  // A watchdog's probe still in its curl passes while a start's probe ends.
  for (const QString& url : {kE1, kE2, kE3}) curl.reply(url, "198.19.0.1 503", 0, 300);
  auto slowChannel = std::make_shared<ScriptedChannel>();
  auto slow =
      std::make_unique<WindowsTunnelProbe>(slowChannel, WindowsTunnelProbe::Report{},
                                           QString::fromUtf8(kStandIn), QStringList{kE1, kE2, kE3});
  // A QCoro task starts running when it is called, so this probe is already under way when its
  // object is destroyed and the second one starts.
  QCoro::Task<WindowsTunnelProbe::Result> running = slow->_probeWindowsInternet();
  // The running probe holds nothing of the object that started it.
  slow.reset();
  // Only the fixture's channel reports the adapter down; the slow probe has its own, so the reason
  // of one appearing in the other's detail would mean shared state.
  channel->ready = {false};
  const WindowsTunnelProbe::Result quick = probe();
  const WindowsTunnelProbe::Result late = Await(std::move(running));
  EXPECT_EQ(quick.detail, "Windows VPN adapter absent or down");
  EXPECT_TRUE(late.detail.startsWith(QStringLiteral("httpsOk=false; Windows HTTPS probe: url=")))
      << late.detail.toStdString();
  EXPECT_FALSE(late.detail.contains(QStringLiteral("adapter absent")));
}

}  // namespace
}  // namespace tovi::app
