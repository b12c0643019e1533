// One host per user, with real host processes: a later start raises the first and ends with 0, a
// crashed host's socket is taken over, starts at the same time give one first instance, and a
// trust bundle that cannot be loaded ends the host and frees its place.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "qt_test_app.h"
#include "tovi/os/fake/temp_dir.h"

namespace tovi::host {
namespace {

constexpr int kLineTimeoutMs = 10000;
constexpr char kSocketName[] = "tovi-connect.instance";

class HostProcess {
 public:
  HostProcess(const QProcessEnvironment& environment, const QStringList& arguments = {}) {
    process_.setProcessEnvironment(environment);
    process_.start(TOVI_SINGLE_INSTANCE_PROGRAM, arguments);
  }
  ~HostProcess() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(kLineTimeoutMs);
    }
  }

  // Waits for the next line of output and returns it ("" at the end of the output).
  std::string NextLine() {
    QElapsedTimer timer;
    timer.start();
    while (!process_.canReadLine()) {
      if (process_.state() == QProcess::NotRunning) {
        return process_.bytesAvailable() > 0 ? process_.readAll().trimmed().toStdString() : "";
      }
      if (timer.elapsed() > kLineTimeoutMs) return "(no line)";
      process_.waitForReadyRead(50);
    }
    return process_.readLine().trimmed().toStdString();
  }

  // Closes the standard input (the host ends) or waits for the host to end on its own.
  int Finish(bool closeInput = false) {
    if (closeInput) process_.closeWriteChannel();
    if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(kLineTimeoutMs)) {
      return -1;
    }
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -2;
  }

  std::string Errors() { return process_.readAllStandardError().toStdString(); }
  qint64 Pid() const { return process_.processId(); }
  void Crash() {
    ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
    process_.waitForFinished(kLineTimeoutMs);
  }

 private:
  QProcess process_;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() {
    testing::TestApplication();
    environment_.insert("XDG_RUNTIME_DIR", QString::fromStdString(folder_.Path().string()));
    environment_.insert("TOVI_PROGRAMDATA", QString::fromStdString(folder_.Path().string()));
  }

  std::unique_ptr<HostProcess> Start(const QStringList& arguments = {}) {
    return std::make_unique<HostProcess>(environment_, arguments);
  }
  // A later start: ends by itself with 0 after it asked the first to raise its window.
  void StartSecond() {
    QElapsedTimer timer;
    timer.start();
    HostProcess second(environment_);
    EXPECT_EQ(second.NextLine(), "second");
    EXPECT_EQ(second.Finish(), 0);
    std::printf("a second start ended after %lld ms (goal: under 1000 ms)\n",
                static_cast<long long>(timer.elapsed()));
    EXPECT_LT(timer.elapsed(), 1000);
  }
  bool SocketExists() const { return std::filesystem::exists(folder_.Path() / kSocketName); }

  os::fake::TempDir folder_;
  QProcessEnvironment environment_ = QProcessEnvironment::systemEnvironment();
};

TEST_F(SingleInstanceTest, LaterStartsRaiseTheFirstAndEnd) {
  auto first = Start();
  ASSERT_EQ(first->NextLine(), "first");
  ASSERT_EQ(first->NextLine(), "ready");
  StartSecond();
  EXPECT_EQ(first->NextLine(), "raise");
  StartSecond();
  EXPECT_EQ(first->NextLine(), "raise");

  // A host that ends cleanly takes its socket with it; the next start is the first again.
  EXPECT_EQ(first->Finish(true), 0);
  EXPECT_FALSE(SocketExists());
  auto next = Start();
  EXPECT_EQ(next->NextLine(), "first");
}

TEST_F(SingleInstanceTest, CrashedHostsSocketIsTakenOver) {
  auto crashed = Start();
  ASSERT_EQ(crashed->NextLine(), "first");
  ASSERT_EQ(crashed->NextLine(), "ready");
  crashed->Crash();
  ASSERT_TRUE(SocketExists());

  auto first = Start();
  ASSERT_EQ(first->NextLine(), "first");
  ASSERT_EQ(first->NextLine(), "ready");
  StartSecond();
  EXPECT_EQ(first->NextLine(), "raise");
}

TEST_F(SingleInstanceTest, StartsAtTheSameTimeGiveOneFirst) {
  constexpr int kStarts = 6;
  for (int round = 0; round < 10; ++round) {
    std::vector<std::unique_ptr<HostProcess>> hosts;
    for (int i = 0; i < kStarts; ++i) hosts.push_back(Start());
    std::vector<HostProcess*> firsts;
    int seconds = 0;
    for (auto& host : hosts) {
      const std::string line = host->NextLine();
      if (line == "first") {
        firsts.push_back(host.get());
      } else {
        EXPECT_EQ(line, "second");
        EXPECT_EQ(host->Finish(), 0);
        ++seconds;
      }
    }
    ASSERT_EQ(firsts.size(), 1u) << "round " << round;
    EXPECT_EQ(seconds, kStarts - 1);
    HostProcess& first = *firsts.front();
    EXPECT_EQ(first.NextLine(), "ready");
    for (int i = 0; i < seconds; ++i) EXPECT_EQ(first.NextLine(), "raise") << i;
    EXPECT_EQ(first.Finish(true), 0);
  }
}

// The host's open descriptors.
int OpenDescriptors(qint64 pid) {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error);
       !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    ++count;
  }
  return count;
}

// A connection to the first host's socket that sends nothing; -1 when it could not be made.
int SilentConnection(const std::filesystem::path& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A full backlog waits for the host to accept, within a bound.
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// About a thousand connections of the same user that never send their request: the first host
// keeps only a few, each for a short time, so its descriptors last; a real later start still
// raises it, and a silent connection is closed by the host.
TEST_F(SingleInstanceTest, SilentConnectionsNeitherPileUpNorKeepALaterStartOut) {
  constexpr int kSilent = 1000;
  // Room for this side's descriptors (the host inherits the same limit).
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < kSilent + 200) {
    GTEST_SKIP() << "the descriptor limit is too low for the flood";
  }
  const rlimit saved = files;
  files.rlim_cur = kSilent + 200 > files.rlim_cur ? kSilent + 200 : files.rlim_cur;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  auto first = Start();
  ASSERT_EQ(first->NextLine(), "first");
  ASSERT_EQ(first->NextLine(), "ready");
  const int before = OpenDescriptors(first->Pid());
  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) {
    const int fd = SilentConnection(folder_.Path() / kSocketName);
    if (fd >= 0) silent.push_back(fd);
  }
  EXPECT_EQ(silent.size(), static_cast<std::size_t>(kSilent));
  // The host has taken them all in by the time the later start's request arrives behind them
  // (its time is not measured here: the flood is still being taken in).
  HostProcess second(environment_);
  EXPECT_EQ(second.NextLine(), "second");
  EXPECT_EQ(second.Finish(), 0);
  EXPECT_EQ(first->NextLine(), "raise");
  const int during = OpenDescriptors(first->Pid());
  std::printf("host descriptors: %d before the flood, %d with %zu silent connections open\n",
              before, during, silent.size());
  EXPECT_LT(during, before + 32);

  // The one connection still held by the host is closed by it: the far end reads the end.
  const int last = SilentConnection(folder_.Path() / kSocketName);
  ASSERT_GE(last, 0);
  pollfd ended{last, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, kLineTimeoutMs), 1);
  char byte = 0;
  EXPECT_EQ(::read(last, &byte, 1), 0);
  ::close(last);
  for (const int fd : silent) ::close(fd);
  EXPECT_EQ(first->Finish(true), 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Without a runtime folder: a folder of the user's own under the temporary folder, made private;
// one that belongs to someone else is not used.
TEST_F(SingleInstanceTest, FallbackFolderIsPrivate) {
  environment_.remove("XDG_RUNTIME_DIR");
  environment_.insert("TMPDIR", QString::fromStdString(folder_.Path().string()));
  const auto fallback = folder_.Path() / ("tovi-connect-" + std::to_string(::geteuid()));
  const auto mode = [&] {
    struct stat info {};
    ::lstat(fallback.c_str(), &info);
    return info.st_mode & 0777;
  };
  {
    auto first = Start();
    ASSERT_EQ(first->NextLine(), "first");
    EXPECT_EQ(mode(), 0700u);
    StartSecond();
    EXPECT_EQ(first->NextLine(), "ready");
    EXPECT_EQ(first->NextLine(), "raise");
  }

  ::chmod(fallback.c_str(), 0777);
  {
    auto first = Start();
    EXPECT_EQ(first->NextLine(), "first");
    EXPECT_EQ(mode(), 0700u);
  }

  if (::geteuid() != 0) GTEST_SKIP() << "handing the folder to another user needs root";
  ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
  auto first = Start();
  EXPECT_EQ(first->NextLine(), "unprotected");
  EXPECT_EQ(first->NextLine(), "ready");
  ::chown(fallback.c_str(), 0, 0);
}

struct BundleCase {
  const char* name;
  const char* content;  // nullptr: no bundle file
  const char* error;
};

void PrintTo(const BundleCase& bundle, std::ostream* out) {
  *out << bundle.name;
}

class TrustBundleStartTest : public SingleInstanceTest,
                             public ::testing::WithParamInterface<BundleCase> {};

// The host ends with 1 and a log line, and the next start is the first one again.
TEST_P(TrustBundleStartTest, BundleThatCannotBeLoadedEndsTheHost) {
  const auto data = folder_.Path() / "data";
  std::filesystem::create_directories(data / "assets" / "certificates");
  if (GetParam().content != nullptr) {
    std::ofstream(data / "assets" / "certificates" / "mozilla-ca.pem") << GetParam().content;
  }
  const QStringList arguments = {"--data", QString::fromStdString(data.string())};

  auto host = Start(arguments);
  EXPECT_EQ(host->NextLine(), "first");
  EXPECT_EQ(host->NextLine(), "");
  EXPECT_EQ(host->Finish(), 1);
  EXPECT_NE(host->Errors().find(GetParam().error), std::string::npos);
  std::ifstream log(folder_.Path() / "tovi-connect" / "runner_native.log");
  const std::string logged{std::istreambuf_iterator<char>(log), {}};
  EXPECT_NE(logged.find(GetParam().error), std::string::npos) << logged;

  auto next = Start();
  EXPECT_EQ(next->NextLine(), "first");
  EXPECT_EQ(next->NextLine(), "ready");
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, TrustBundleStartTest,
    ::testing::Values(BundleCase{"Missing", nullptr, "Unable to read the certificate bundle"},
                      BundleCase{"NotPem", "not a certificate\n", "holds no PEM certificate"}),
    [](const ::testing::TestParamInfo<BundleCase>& info) { return std::string(info.param.name); });

TEST_F(SingleInstanceTest, ReadableBundleLetsTheHostGoOn) {
  const auto certificates = folder_.Path() / "data" / "assets" / "certificates";
  std::filesystem::create_directories(certificates);
  std::filesystem::copy_file(TOVI_TEST_CA_PEM, certificates / "mozilla-ca.pem");
  auto host = Start({"--data", QString::fromStdString((folder_.Path() / "data").string())});
  EXPECT_EQ(host->NextLine(), "first");
  EXPECT_EQ(host->NextLine(), "ready");
  EXPECT_EQ(host->Finish(true), 0);
}

}  // namespace
}  // namespace tovi::host
