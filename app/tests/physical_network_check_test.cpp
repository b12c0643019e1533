// The physical network check's reading of its process: real processes (a shell told what to
// print and how to end), a hung one killed at the limit and reaped, and a missing program.
#include "services/physical_network_check.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "await_task.h"
#include "log_capture.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using testing::LogCapture;

const QString kStatus = QStringLiteral("Internet watchdog: Windows physical adapter status: ");
const QString kInconclusive = QStringLiteral(
    "Internet watchdog: Windows physical adapter result inconclusive; keeping VPN alive");

PhysicalNetworkCheck::Command Shell(const QString& script) {
  return {QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}};
}

TEST(PhysicalNetworkCheckTest, ReadsTheAnswerAsTheWindowsCheckDoes) {
  struct Case {
    const char* name;
    QString script;
    bool up;
    QString text;
    bool inconclusive;
  };
  const std::vector<Case> cases = {
      {"up", "printf UP", true, "UP", false},
      {"down", "printf DOWN", false, "DOWN", false},
      // Trimmed and upper-cased; standard error follows standard output.
      {"lower case with line end", "printf ' down\\n'", false, "DOWN", false},
      {"down on standard error", "printf DOWN >&2", false, "DOWN", false},
      {"down with a warning", "printf DOWN; printf warning >&2", false, "DOWN\nWARNING", false},
      // A loss is reported only by a check that ended well.
      {"down with a failing exit", "printf DOWN; exit 1", true, "DOWN", true},
      {"down, then killed by a signal", "printf DOWN; kill -9 $$", true, "DOWN", true},
      {"garbage", "printf 'no adapters?'", true, "NO ADAPTERS?", true},
      {"nothing", "exit 0", true, "", true},
      {"an error text", "echo 'Get-NetAdapter : access denied' >&2; exit 1", true,
       "GET-NETADAPTER : ACCESS DENIED", true},
      // Any "UP" in the text wins, as on Windows.
      {"up inside a word", "printf 'SETUP DOWN'", true, "SETUP DOWN", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const PhysicalNetworkCheck check(Shell(c.script));
    EXPECT_EQ(Await(check.hasWindowsPhysicalNetworkUp()), c.up);
    QStringList expected = {kStatus + c.text};
    if (c.inconclusive) expected << kInconclusive;
    EXPECT_EQ(log.lines, expected);
  }
}

// Whether a process of that pid still exists, a zombie included.
bool Exists(qint64 pid) {
  return QFile::exists(QStringLiteral("/proc/%1").arg(pid));
}

TEST(PhysicalNetworkCheckTest, HungCheckIsKilledAndReapedAtTheLimitAndCountsAsUp) {
  QTemporaryDir folder;
  const QString pidFile = folder.filePath(QStringLiteral("pid"));
  LogCapture log;
  // The shell becomes the sleep: the pid written is the process the check started.
  const PhysicalNetworkCheck check(
      Shell(QStringLiteral("echo $$ > '%1'; exec sleep 60").arg(pidFile)));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(Await(check.hasWindowsPhysicalNetworkUp()));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, kPhysicalCheckLimit);
  EXPECT_LT(took, kPhysicalCheckLimit + 1s);
  EXPECT_EQ(log.lines, QStringList{QStringLiteral(
                           "Internet watchdog: Windows physical adapter check timed out: "
                           "TimeoutException: the operation timed out; treating physical state "
                           "as inconclusive/up")});
  QFile file(pidFile);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const qint64 pid = file.readAll().trimmed().toLongLong();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(Exists(pid)) << "the hung check was left behind";
}

TEST(PhysicalNetworkCheckTest, ScaledLimitAndOneProcessPerLook) {
  QTemporaryDir folder;
  LogCapture log;
  std::vector<qint64> pids;
  for (int look = 0; look < 3; ++look) {
    const QString pidFile = folder.filePath(QStringLiteral("pid%1").arg(look));
    const PhysicalNetworkCheck check(
        Shell(QStringLiteral("echo $$ > '%1'; exec sleep 60").arg(pidFile)), TimeScale(0.1));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(Await(check.hasWindowsPhysicalNetworkUp()));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    pids.push_back(file.readAll().trimmed().toLongLong());
  }
  for (const qint64 pid : pids) EXPECT_FALSE(Exists(pid)) << pid;
  EXPECT_EQ(log.lines.size(), 3);
}

TEST(PhysicalNetworkCheckTest, MissingProgramCountsAsUp) {
  LogCapture log;
  const PhysicalNetworkCheck check({QStringLiteral("/nonexistent/tovi_physical_network"), {}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(Await(check.hasWindowsPhysicalNetworkUp()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_EQ(log.lines.size(), 1);
  EXPECT_TRUE(log.lines[0].startsWith(
      QStringLiteral("Internet watchdog: Windows physical adapter check failed: ")))
      << log.lines[0].toStdString();
  EXPECT_TRUE(
      log.lines[0].endsWith(QStringLiteral("; treating physical state as inconclusive/up")));
}

// The object may go while its check runs: the check keeps what it needs.
TEST(PhysicalNetworkCheckTest, CheckOutlivesItsObject) {
  auto check =
      std::make_unique<PhysicalNetworkCheck>(Shell(QStringLiteral("sleep 0.2; printf DOWN")));
  QCoro::Task<bool> running = check->hasWindowsPhysicalNetworkUp();
  check.reset();
  EXPECT_FALSE(Await(std::move(running)));
}

}  // namespace
}  // namespace tovi::app
