#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tovi/os/fake/temp_dir.h"
#include "tovi/os/process.h"

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

namespace tovi {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStandIn = TOVI_STAND_IN_XRAY_PATH;
constexpr const char* kBehaviourVariable = "TOVI_STAND_IN_XRAY";

// Replaces the whole list, so a test that sets another behaviour repeats tun=skip if it still
// wants it. Call it before Start: the child reads the environment it was started with, and later
// changes here do not reach it.
void SetBehaviour(const std::string& behaviour) {
#ifdef _WIN32
  _putenv_s(kBehaviourVariable, behaviour.c_str());
#else
  ::setenv(kBehaviourVariable, behaviour.c_str(), 1);
#endif
}

// A file that does not exist yet reads as an empty string, so callers can poll for one the child
// has still to create.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string Quoted(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return "\"" + std::string(text.begin(), text.end()) + "\"";
}

// NAME is a placeholder that the TUN tests replace with a device name; the others skip the device
// and leave it. The log member names no error log, so the readiness line goes to standard output,
// where OutputShows finds it.
constexpr const char* kValidConfig =
    R"({"inbounds":[{"protocol":"tun","settings":{"MTU":1280,"name":"NAME"},"tag":"tun-in"}],)"
    R"("log":{"access":"none","loglevel":"warning"},)"
    R"("outbounds":[{"protocol":"freedom","tag":"direct"}]})";

class StandInXrayTest : public ::testing::Test {
 protected:
  void SetUp() override { SetBehaviour("tun=skip"); }
  void TearDown() override {
    SetBehaviour("");
    // Nothing outlives its test, also when the test failed half-way.
    for (const auto& process : started_) {
      process->Terminate(0);
      process->Wait(2000ms);
    }
  }

  std::filesystem::path WriteConfig(const std::string& text,
                                    const std::string& name = "config.json") {
    const auto path = folder_.Path() / name;
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // child can read it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // The stand-in, suspended, its output in output.log.
  // Owned by the fixture, so that it can end it after the test.
  os::Process* Start(const std::string& commandTail,
                     const std::filesystem::path& application = kStandIn) {
    std::unique_ptr<os::StandardHandle> output;
    std::unique_ptr<os::StandardHandle> input;
    // Each start in a test uses the same log path. BehavesAsAsked compares the exact output size
    // of a single run, so it relies on text from an earlier run being gone.
    EXPECT_EQ(processes_.CreateOutputFile(Log(), output), 0u);
    EXPECT_EQ(processes_.OpenNullInput(input), 0u);
    os::ProcessStart start;
    start.application = application;
    start.commandLine = Quoted(application) + " " + commandTail;
    start.workingDirectory = folder_.Path();
    start.input = input.get();
    start.output = output.get();
    // Configuration and relay errors go to standard error, so sharing the log lets one read find
    // them too.
    start.error = output.get();
    std::unique_ptr<os::Process> process;
    // Kept for tests that expect the start to fail; they get only a null pointer back.
    lastError_ = processes_.StartSuspended(start, process);
    if (!process) return nullptr;
    // The vector holds pointers, so the raw pointer returned stays valid when later starts make it
    // grow.
    started_.push_back(std::move(process));
    return started_.back().get();
  }

  std::filesystem::path Log() const { return folder_.Path() / "output.log"; }

  // Polls the output log until it holds the text or the time runs out.
  bool OutputShows(const std::string& text, std::chrono::milliseconds within = 5s) {
    // An expected absence costs the full time: EXPECT_FALSE with 500ms waits all of it.
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadAll(Log()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Declared first and so destroyed last, after the process objects in started_.
  os::fake::TempDir folder_;
  os::Processes& processes_ = os::SystemProcesses();
  os::WinError lastError_ = 0;
  std::vector<std::unique_ptr<os::Process>> started_;
};

TEST_F(StandInXrayTest, RunsOnlyOnceResumedAndReportsTheTerminationCode) {
  const auto config = WriteConfig(kValidConfig);
  auto* process = Start("run -config " + Quoted(config));
  ASSERT_TRUE(process);
  EXPECT_NE(process->Id(), 0u);
  // Time in which a child that was not really suspended would have printed its banner.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ReadAll(Log()), "");
  std::uint32_t code = 0;
  ASSERT_EQ(process->ExitCode(code), 0u);
  EXPECT_EQ(code, os::kStillActive);

  ASSERT_EQ(process->Resume(), 0u);
  ASSERT_TRUE(OutputShows(" started\n"));
  EXPECT_NE(ReadAll(Log()).find("core: Xray "), std::string::npos);
  EXPECT_EQ(process->Wait(100ms), os::WaitResult::kTimedOut);

  ASSERT_EQ(process->Terminate(7), 0u);
  ASSERT_EQ(process->Wait(2000ms), os::WaitResult::kEnded);
  ASSERT_EQ(process->ExitCode(code), 0u);
  EXPECT_EQ(code, 7u);
}

TEST_F(StandInXrayTest, BehavesAsAsked) {
  // Exit code 23 stands for a refused configuration, whether by request, by a JSON syntax error or
  // by the checks on its members. The code alone does not tell these apart, hence the expected
  // part of the message.
  const struct {
    const char* behaviour;
    const char* config;
    std::uint32_t exitCode;
    const char* output;  // a part of it; empty: no output at all
    size_t size = 0;     // when not zero, the exact output size
  } cases[] = {
      {"tun=skip,exit-quietly", kValidConfig, 0, ""},
      {"tun=skip,parse-error", kValidConfig, 23, "failed to load config files"},
      {"tun=skip", "{not json", 23, "failed to load config files"},
      {"tun=skip", R"({"outbounds":[{"tag":"direct"}]})", 23, "an outbound without protocol"},
      {"tun=skip", R"({"inbounds":[{"protocol":"tun"}],"outbounds":[{"protocol":"dns"}]})", 23,
       "a TUN inbound without name"},
      {"tun=skip,flood=20000", kValidConfig, 1, "proxy/vless", 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour + std::string(" ") + c.config);
    SetBehaviour(c.behaviour);
    const auto config = WriteConfig(c.config);
    auto* process = Start("run -config " + Quoted(config));
    ASSERT_TRUE(process);
    ASSERT_EQ(process->Resume(), 0u);
    ASSERT_EQ(process->Wait(5000ms), os::WaitResult::kEnded);
    std::uint32_t code = 0;
    ASSERT_EQ(process->ExitCode(code), 0u);
    EXPECT_EQ(code, c.exitCode);
    const std::string output = ReadAll(Log());
    if (*c.output == '\0') {
      EXPECT_EQ(output, "");
    } else {
      EXPECT_NE(output.find(c.output), std::string::npos) << output;
    }
    // The flood repeats its line until at least 20000 bytes are there, cuts the text to exactly
    // 20000 and exits before the banner is printed, so nothing else adds to the size.
    if (c.size != 0) {
      EXPECT_EQ(output.size(), c.size);
    }
  }
}

TEST_F(StandInXrayTest, ReadinessGoesToTheConfiguredErrorLog) {
  const auto errorLog = folder_.Path() / "xray error.log";
  // The generic form has forward slashes on Windows too; backslashes would be read as escapes
  // inside the JSON string.
  const std::u8string errorText = errorLog.generic_u8string();
  std::string config = kValidConfig;
  // Has to repeat the member in kValidConfig character for character, or find fails and replace
  // throws.
  const std::string logMember = R"("log":{"access":"none","loglevel":"warning"})";
  config.replace(config.find(logMember), logMember.size(),
                 R"("log":{"error":")" + std::string(errorText.begin(), errorText.end()) +
                     R"(","loglevel":"warning"})");
  SetBehaviour("tun=skip,delay=100");
  auto* process = Start("run -config " + Quoted(WriteConfig(config)));
  ASSERT_TRUE(process);
  ASSERT_EQ(process->Resume(), 0u);
  // Polled here because OutputShows looks only at output.log.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ReadAll(errorLog).find(" started") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(ReadAll(errorLog).find("core: Xray "), std::string::npos);
  // The banner does go to this log, but it reads "Xray 1.8.24 (Xray", without "core: ", so it does
  // not match.
  EXPECT_EQ(ReadAll(Log()).find("core: Xray "), std::string::npos);
}

// A held start says nothing of readiness until its file goes, then at once.
TEST_F(StandInXrayTest, AHeldStartIsReadyOnlyOnceItsFileIsGone) {
  const auto hold = folder_.Path() / "hold";
  std::ofstream(hold) << "";
  const std::u8string holdText = hold.u8string();
  SetBehaviour("tun=skip,hold=" + std::string(holdText.begin(), holdText.end()));
  auto* process = Start("run -config " + Quoted(WriteConfig(kValidConfig)));
  ASSERT_TRUE(process);
  ASSERT_EQ(process->Resume(), 0u);
  EXPECT_FALSE(OutputShows(" started\n", 500ms));
  std::filesystem::remove(hold);
  EXPECT_TRUE(OutputShows(" started\n"));
}

TEST_F(StandInXrayTest, ClosingTheJobEndsTheChild) {
  auto* process = Start("run -config " + Quoted(WriteConfig(kValidConfig)));
  ASSERT_TRUE(process);
  std::unique_ptr<os::Job> job;
  ASSERT_EQ(processes_.CreateKillOnCloseJob(job), 0u);
  // Assigned while still suspended, so the child runs none of its code outside the job.
  ASSERT_EQ(process->AssignToJob(*job), 0u);
  ASSERT_EQ(process->Resume(), 0u);
  ASSERT_TRUE(OutputShows(" started\n"));
  // Drops the only handle this test holds on the job. Terminate is not called, so the end seen
  // below comes from the closing.
  job.reset();
  EXPECT_EQ(process->Wait(2000ms), os::WaitResult::kEnded);
}

TEST_F(StandInXrayTest, WorkingFolderAndQuotedArgumentsReachTheChild) {
  // A relative configuration path is found in the working folder; blanks survive quoting.
  WriteConfig(kValidConfig, "config with blanks.json");
  auto* process = Start("run -config \"config with blanks.json\"");
  ASSERT_TRUE(process);
  ASSERT_EQ(process->Resume(), 0u);
  EXPECT_TRUE(OutputShows(" started\n"));
  process->Terminate(0);
  process->Wait(2000ms);
}

TEST_F(StandInXrayTest, MissingProgramIsFileNotFound) {
  const auto missing = folder_.Path() / "no-such-xray.exe";
  // The null pointer also means nothing was added to started_, so TearDown has no child to end
  // here.
  EXPECT_FALSE(Start("run -config x", missing));
  EXPECT_EQ(lastError_, os::kErrorFileNotFound);
}

#ifndef _WIN32
TEST_F(StandInXrayTest, IgnoresPoliteTerminationForAWhile) {
  SetBehaviour("tun=skip,ignore-term=1000");
  auto* process = Start("run -config " + Quoted(WriteConfig(kValidConfig)));
  ASSERT_TRUE(process);
  ASSERT_EQ(process->Resume(), 0u);
  ASSERT_TRUE(OutputShows(" started\n"));
  ::kill(static_cast<pid_t>(process->Id()), SIGTERM);
  // An ignored signal is discarded, not kept for later, so the test has to send a second one after
  // the period.
  EXPECT_EQ(process->Wait(300ms), os::WaitResult::kTimedOut);
  std::this_thread::sleep_for(1000ms);
  ::kill(static_cast<pid_t>(process->Id()), SIGTERM);
  EXPECT_EQ(process->Wait(2000ms), os::WaitResult::kEnded);
}

TEST_F(StandInXrayTest, AttachesToTheNamedTunDeviceWhenItExists) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare";
  SetBehaviour("");
  // In a network namespace of its own, so that the device never shows on the machine; there
  // the service's part (making the device) is played by ip.
  const std::string name = "tovitun" + std::to_string(::getpid() % 100000);
  std::string config = kValidConfig;
  config.replace(config.find("NAME"), 4, name);
  const std::filesystem::path configPath = WriteConfig(config);
  const std::string script = "ip tuntap add dev " + name + " mode tun && exec " +
                             std::string(kStandIn) + " run -config " + configPath.string();
  auto* process = Start("-n /bin/sh -c \"" + script + "\"", "/usr/bin/unshare");
  ASSERT_TRUE(process);
  ASSERT_EQ(process->Resume(), 0u);
  EXPECT_TRUE(OutputShows("tun: " + name + " attached\n")) << ReadAll(Log());

  // Without a device there is nothing to attach to, and that is no failure.
  SetBehaviour("");
  // A second unshare gives a fresh network namespace, where the device made for the first child
  // does not exist.
  auto* alone =
      Start("-n " + Quoted(kStandIn) + " run -config " + Quoted(configPath), "/usr/bin/unshare");
  ASSERT_TRUE(alone);
  ASSERT_EQ(alone->Resume(), 0u);
  ASSERT_TRUE(OutputShows("core: Xray "));
  // A child prints its attach line before its readiness line, so once readiness shows, a missing
  // "tun: " is final.
  EXPECT_EQ(ReadAll(Log()).find("tun: "), std::string::npos);
}

// The relay itself is proved with real traffic by the two-namespace test
// (tools/network_namespace); here: a relay that cannot reach its far device fails loudly.
TEST_F(StandInXrayTest, ARelayWithoutItsFarDeviceEndsTheCore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare";
  // Five digits at most keep the names under the 16 bytes of IFNAMSIZ: process id 1234567 gives
  // 34567, so tovitun34567 has 12 characters and tovirelay34567 has 14. A longer name would be
  // turned down before any device is looked up.
  const std::string id = std::to_string(::getpid() % 100000);
  const std::string name = "tovitun" + id;
  SetBehaviour("tun=relay:tovi-missing-" + id + ":tovirelay" + id);
  std::string config = kValidConfig;
  config.replace(config.find("NAME"), 4, name);
  const std::string script = "ip tuntap add dev " + name + " mode tun && exec " +
                             std::string(kStandIn) + " run -config " + WriteConfig(config).string();
  auto* process = Start("-n /bin/sh -c \"" + script + "\"", "/usr/bin/unshare");
  ASSERT_TRUE(process);
  ASSERT_EQ(process->Resume(), 0u);
  ASSERT_EQ(process->Wait(5000ms), os::WaitResult::kEnded);
  std::uint32_t code = 0;
  ASSERT_EQ(process->ExitCode(code), 0u);
  // Code 1 also stands for wrong usage and for a flood, so the message below shows that the relay
  // was the cause.
  EXPECT_EQ(code, 1u);
  EXPECT_NE(ReadAll(Log()).find("relay: cannot open the TUN device tovi-missing-" + id),
            std::string::npos)
      << ReadAll(Log());
  // The relay is opened before the delay and the readiness line, so a failed one never reports a
  // start.
  EXPECT_EQ(ReadAll(Log()).find(" started\n"), std::string::npos);
}
#endif

}  // namespace
}  // namespace tovi
