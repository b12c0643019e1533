#include "tovi/service/xray_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "engine_sandbox.h"
#include "tovi/common/utf.h"
#include "tovi/os/fake/file_security.h"

#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tovi::service {
namespace {

using namespace std::chrono_literals;
using testing::EngineSandbox;
using ::testing::HasSubstr;
using testing::kClientConfig;
using testing::kClientConfigWithErrorLog;
using ::testing::Not;
using testing::ReadFile;
using testing::SetStandInBehaviour;

constexpr const char* kStandIn = TOVI_STAND_IN_XRAY_PATH;
constexpr const char* kEngineHost = TOVI_ENGINE_HOST_PATH;
// Has to stay above the start delays the tests ask for (200 and 300 ms), or a slow but healthy
// core would count as silent. It is also the time that a start with a silent core takes.
constexpr auto kShortReadiness = 1000ms;

// Whether a process with that id still runs (a zombie does not).
bool ProcessAlive(std::uint32_t pid) {
#ifdef _WIN32
  // SYNCHRONIZE is the one right that the wait below needs. A process that cannot be opened counts
  // as ended.
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  // An ended process can still be opened while someone holds a handle to it, so opening it proves
  // nothing. A wait of zero time returns WAIT_TIMEOUT just while the process has not ended.
  const bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return alive;
#else
  // The line has the form "412 (name) S 1 ...", and the file is gone once the process has been
  // reaped.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The name in parentheses may itself hold spaces and parentheses, so the search runs from the
  // end. In "412 (a) b) S 1" the last ')' is the one after "b", and the state letter stands two
  // places further on.
  const auto close = line.rfind(')');
  // The first two conditions keep a line without a state from being indexed past its end. 'Z' is a
  // child that has ended but that its parent has not yet waited for.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
#endif
}

// Polls, because a process may take a moment to go after its end was asked for. The process is
// looked at before the clock, so even a limit of zero gets one look, and an end seen late still
// counts.
bool EndsWithin(std::uint32_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (ProcessAlive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Gives the number in the first readiness line of the log, or -1 if there is none. The native log
// grows over several starts, so after two ready starts this is still the number of the first. The
// CR LF in the pattern keeps a half-written line from matching.
long ReadyAfterMs(const std::string& log) {
  std::smatch match;
  static const std::regex kReady("Xray ready after ([0-9]+) ms\r\n");
  return std::regex_search(log, match, kReady) ? std::stol(match[1]) : -1;
}

class XrayEngineTest : public ::testing::Test {
 protected:
  // The behaviour is a variable of the whole test process, so one left set would reach the cores
  // of later tests. It is reset on both sides of a test, also when an assertion has ended the body
  // early.
  void SetUp() override { SetStandInBehaviour(""); }
  void TearDown() override { SetStandInBehaviour(""); }

  std::unique_ptr<XrayEngine> MakeEngine(std::chrono::milliseconds readiness = kShortReadiness) {
    auto engine = std::make_unique<XrayEngine>(sandbox_.Environment(readiness));
    // Start refuses to work without an alias, as RewriteFailureStartsNothing shows by clearing it
    // again.
    engine->SetInterfaceAlias(testing::kInterfaceAlias);
    return engine;
  }

  bool ConfigFileExists() const {
    return std::filesystem::exists(sandbox_.RuntimeFile("xray_config_runtime.json"));
  }

  // Must be declared before sandbox_: members are initialised in this order, and the sandbox
  // creates its folders under this path. On destruction the sandbox goes first, then the folder.
  os::fake::TempDir root_;
  EngineSandbox sandbox_{root_.Path(), kStandIn};
};

TEST_F(XrayEngineTest, ReadyCoreStartsAndStops) {
  SetStandInBehaviour("delay=300");
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->Start(kClientConfig, "", {})) << engine->LastError();

  EXPECT_TRUE(engine->IsRunning());
  EXPECT_EQ(engine->StatusText(), "VPN engine started by keloconnect");
  EXPECT_EQ(engine->ServerAddresses(), std::vector<std::string>{"192.0.2.10"});
  EXPECT_EQ(ReadFile(sandbox_.RuntimeFile("xray_config_runtime.json")), engine->RuntimeConfig());
  EXPECT_THAT(engine->RuntimeConfig(), HasSubstr(R"("interface":"eth-test")"));
  const std::string log = sandbox_.NativeLogText();
  const long readyAfter = ReadyAfterMs(log);
  // The lower bound shows that Start waited for the core's line and did not return at launch.
  EXPECT_GE(readyAfter, 300);
  EXPECT_LT(readyAfter, 2000);
  // If the readiness line is missing, find gives npos, the largest size, and the comparison fails
  // as well.
  EXPECT_LT(log.find("Xray ready after "), log.find("VPN engine started by keloconnect\r\n"));
  // After a successful start LastError holds the core's output and not an empty text, so a caller
  // must judge by Start's result and not by whether LastError is empty.
  EXPECT_EQ(engine->LastError(), ReadFile(sandbox_.RuntimeFile("xray_runtime_error.log")));

  const auto started = sandbox_.processes.Started();
  ASSERT_EQ(started.size(), 1u);
  const auto core = sandbox_.ProgramFolder() / testing::kCoreName;
  EXPECT_EQ(started[0].application, core);
  EXPECT_EQ(started[0].commandLine,
            "\"" + PathToUtf8(core) + "\" run -config \"" +
                PathToUtf8(sandbox_.RuntimeFolder() / "xray_config_runtime.json") + "\"");
  // The program folder, with its trailing separator.
  EXPECT_EQ(started[0].workingDirectory, sandbox_.ProgramFolder() / "");

  // Read before Stop, since the engine reports 0 afterwards.
  const std::uint32_t pid = engine->ProcessId();
  ASSERT_TRUE(engine->Stop());
  EXPECT_FALSE(engine->IsRunning());
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_EQ(engine->StatusText(), "");
  EXPECT_FALSE(ConfigFileExists());
  // A second stop finds nothing to do.
  EXPECT_TRUE(engine->Stop());
  EXPECT_EQ(engine->ProcessId(), 0u);
}

// The configuration with a credential that a test can look for.
constexpr const char* kConfigWithCredential =
    R"({"log":{"loglevel":"none"},"outbounds":[{"protocol":"vless","settings":{"vnext":[)"
    R"({"address":"192.0.2.10","port":443,"users":[{"encryption":"none",)"
    R"("id":"0e5a1d5c-credential"}]}]},"tag":"proxy"},{"protocol":"freedom","tag":"direct"}]})";

TEST_F(XrayEngineTest, TheRuntimeConfigIsTheServicesAloneAndOneLeftBehindGoes) {
  const auto config = sandbox_.RuntimeFile("xray_config_runtime.json");
  // The sandbox makes just the data folder. The runtime folder inside it has to exist before a
  // file can be planted there.
  std::filesystem::create_directories(sandbox_.RuntimeFolder());
  std::ofstream(config, std::ios::binary) << "left by a run that was killed";
  auto engine = MakeEngine();
  // No start has run yet: making the engine is enough to remove the file, so a credential from a
  // killed run does not wait for the next connection.
  EXPECT_FALSE(ConfigFileExists());

#ifdef _WIN32
  ASSERT_TRUE(engine->Start(kConfigWithCredential, "", {})) << engine->LastError();
  EXPECT_TRUE(os::fake::PrivateToTheService(config)) << os::fake::FileSecuritySddl(config);
#else
  // Whatever the mask the service was started with.
  const mode_t previous = ::umask(0);
  // With a mask of 0 the system takes no permission bits away, so the 0600 found below must come
  // from the engine itself. The mask belongs to the whole process; the result is kept in a
  // variable so that the mask is restored before an assertion can leave the test.
  const bool started = engine->Start(kConfigWithCredential, "", {});
  ::umask(previous);
  ASSERT_TRUE(started) << engine->LastError();
  struct stat info {};
  ASSERT_EQ(::stat(config.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
  // regular file's 0100600 becomes 0600.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());
#endif
  EXPECT_EQ(ReadFile(config), engine->RuntimeConfig());
  EXPECT_TRUE(engine->Stop());

  // The list of started processes spans the sandbox's life, so the count of 1 below is the earlier
  // start: a config that cannot be written launches no core.
  sandbox_.fileSystem.writeErrors[config] = os::kErrorAccessDenied;
  EXPECT_FALSE(engine->Start(kConfigWithCredential, "", {}));
  EXPECT_EQ(engine->LastError(), "Failed to write VPN runtime config");
  EXPECT_EQ(sandbox_.processes.Started().size(), 1u);
}

TEST_F(XrayEngineTest, TheCoresLogsAreMadeAnewForTheServiceAlone) {
  std::filesystem::create_directories(sandbox_.RuntimeFolder());
  for (const char* name : {"xray_runtime_error.log", "xray_access.log", "xray_error.log"}) {
    std::ofstream(sandbox_.RuntimeFile(name), std::ios::binary) << "old " << name << "\n";
#ifndef _WIN32
    // Set explicitly, because the mode the stream created the file with depends on the process's
    // mask. Neither the old text nor this wide mode may survive the start.
    ASSERT_EQ(::chmod(sandbox_.RuntimeFile(name).c_str(), 0666), 0);
#endif
  }
#ifndef _WIN32
  // A reader that opened the old error log before this start (Windows deletes no file that a
  // reader holds without sharing its deletion).
  std::ifstream oldReader(sandbox_.RuntimeFile("xray_error.log"), std::ios::binary);
  // The stream has to be open before Start. An open descriptor stays with the file it was opened
  // on, even when the name later leads to a new one.
  ASSERT_TRUE(oldReader);
#endif
  SetStandInBehaviour("delay=200");
  auto engine = MakeEngine();
#ifdef _WIN32
  ASSERT_TRUE(engine->Start(kClientConfigWithErrorLog, "", {})) << engine->LastError();
#else
  const mode_t previous = ::umask(0);
  const bool started = engine->Start(kClientConfigWithErrorLog, "", {});
  ::umask(previous);
  ASSERT_TRUE(started) << engine->LastError();
#endif
  // The core wrote its start line into its new error log, and nothing old is left.
  EXPECT_GE(ReadyAfterMs(sandbox_.NativeLogText()), 200);
  EXPECT_THAT(ReadFile(sandbox_.RuntimeFile("xray_error.log")), HasSubstr("core: Xray "));
  for (const char* name : {"xray_runtime_error.log", "xray_access.log", "xray_error.log"}) {
    const auto path = sandbox_.RuntimeFile(name);
    EXPECT_THAT(ReadFile(path), Not(HasSubstr("old "))) << name;
#ifdef _WIN32
    EXPECT_TRUE(os::fake::PrivateToTheService(path))
        << name << " " << os::fake::FileSecuritySddl(path);
#else
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
    EXPECT_EQ(info.st_uid, ::geteuid()) << name;
#endif
  }
#ifndef _WIN32
  // The old reader holds the old file: nothing of this run reaches it.
  const std::string seen((std::istreambuf_iterator<char>(oldReader)), {});
  // The text is read just now, after the core has written. Had the engine emptied and reused the
  // old file, this reader would see the new start line here.
  EXPECT_EQ(seen, "old xray_error.log\n");
#endif
  ASSERT_TRUE(engine->Stop());

  // A log that cannot be made anew starts nothing.
  sandbox_.fileSystem.writeErrors[sandbox_.RuntimeFile("xray_access.log")] = os::kErrorAccessDenied;
  EXPECT_FALSE(engine->Start(kClientConfigWithErrorLog, "", {}));
  EXPECT_EQ(engine->LastError(), "Cannot open VPN process output");
  EXPECT_EQ(sandbox_.processes.Started().size(), 1u);
}

TEST_F(XrayEngineTest, TheNativeLogNeverCarriesTheCredential) {
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->Start(kConfigWithCredential, "", {})) << engine->LastError();
  // Shows that the credential did reach the core's config, so its absence from the log below is
  // not due to the rewrite dropping it.
  EXPECT_THAT(engine->RuntimeConfig(), HasSubstr("0e5a1d5c-credential"));
  ASSERT_TRUE(engine->Stop());

  // The JSON library quotes the input it stopped at: here a piece of the credential. Its owner
  // gets the whole text; the log, which every local user may read, not the quote.
  const std::string broken =
      std::string(R"({"outbounds":[{"settings":{"vnext":[{"users":[{"id":")") +
      "0e5a1d5c-credential\x01";
  // The control character \x01 is not allowed inside a JSON string, so the parser stops there with
  // the credential as the token it read last.
  EXPECT_FALSE(engine->Start(broken, "", {}));
  EXPECT_THAT(engine->LastError(), HasSubstr("[json.exception.parse_error.101]"));
  EXPECT_THAT(engine->LastError(), HasSubstr("last read: '\"0e5a1d5c-credential"));
  const std::string log = sandbox_.NativeLogText();
  EXPECT_THAT(log, HasSubstr("[json.exception.parse_error.101] parse error at line 1"));
  // Searches for the first eight characters alone, so that a shortened quote would be found too.
  // The log covers both starts, the good one and the broken one.
  EXPECT_THAT(log, Not(HasSubstr("0e5a1d5c")));
}

TEST_F(XrayEngineTest, SilentCoreIsNotAFailure) {
  // The core runs but writes no start line, so Start waits out the limit and then succeeds with a
  // note in the log.
  SetStandInBehaviour("silent");
  auto engine = MakeEngine(kShortReadiness);
  ASSERT_TRUE(engine->Start(kClientConfig, "", {})) << engine->LastError();
  EXPECT_TRUE(engine->IsRunning());
  std::smatch match;
  const std::string log = sandbox_.NativeLogText();
  // Between the two messages the pattern allows nothing but a timestamp, so the start message must
  // directly follow the note about readiness.
  ASSERT_TRUE(std::regex_search(
      log, match,
      std::regex("Xray did not report readiness within ([0-9]+) ms; continuing to tunnel "
                 "validation\r\n[-0-9:. ]+VPN engine started by keloconnect\r\n")))
      << log;
  // At least the whole limit was waited, and less than half a second more.
  EXPECT_GE(std::stol(match[1]), 1000);
  EXPECT_LT(std::stol(match[1]), 1500);
}

// The product's own limit, once in real time.
TEST_F(XrayEngineTest, SilentCoreIsGivenFifteenSeconds) {
  SetStandInBehaviour("silent");
  auto engine = MakeEngine(kXrayReadinessTimeout);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine->Start(kClientConfig, "", {}));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 15000ms);
  // The log gives the time really waited, which may be a little over the limit; "within 15"
  // matches 15000 as well as 15012.
  EXPECT_THAT(sandbox_.NativeLogText(), HasSubstr("Xray did not report readiness within 15"));
}

TEST_F(XrayEngineTest, CoreThatEndsDuringStartupFailsTheStart) {
  const struct {
    const char* behaviour;
    const char* lastError;  // empty: the core's own output
  } cases[] = {
      {"parse-error", ""},
      {"exit-quietly", "Xray exited during startup"},
  };
  // Each round makes a new engine in the same sandbox, so a config file left by the first round
  // would show in the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    SetStandInBehaviour(c.behaviour);
    auto engine = MakeEngine();
    EXPECT_FALSE(engine->Start(kClientConfig, "", {}));
    const std::string output = ReadFile(sandbox_.RuntimeFile("xray_runtime_error.log"));
    // With no fixed text given, LastError must equal what the core itself wrote, so the
    // expectation is taken from its output file.
    const std::string expected = *c.lastError ? std::string(c.lastError) : output;
    if (!*c.lastError) {
      EXPECT_THAT(output, HasSubstr("failed to load config files"));
    }
    EXPECT_EQ(engine->LastError(), expected);
    EXPECT_FALSE(engine->IsRunning());
    EXPECT_FALSE(ConfigFileExists());
    EXPECT_EQ(engine->StatusText(), "");
    // The native log stores each line end as CR LF.
    EXPECT_THAT(sandbox_.NativeLogText(),
                HasSubstr(std::regex_replace(expected, std::regex("\n"), "\r\n")));
  }
}

TEST_F(XrayEngineTest, LongOutputGivesItsLastBytesAsValidText) {
  SetStandInBehaviour("flood=20000");
  auto engine = MakeEngine();
  EXPECT_FALSE(engine->Start(kClientConfig, "", {}));
  const std::string output = ReadFile(sandbox_.RuntimeFile("xray_runtime_error.log"));
  ASSERT_EQ(output.size(), 20000u);
  const std::string tail = engine->LastError();
  // The last 8192 bytes, less the bytes of a character cut at their start.
  EXPECT_LE(tail.size(), 8192u);
  // A UTF-8 character has at most four bytes, so a cut can leave at most three of its bytes at the
  // front: 8192 - 3 = 8189.
  EXPECT_GE(tail.size(), 8189u);
  // The tail must be the exact end of the file, so no replacement character was put in for the cut
  // one.
  EXPECT_EQ(output.substr(output.size() - tail.size()), tail);
  EXPECT_NO_THROW(ToUtf16(tail));
}

TEST_F(XrayEngineTest, MissingCoreIsFileNotFound) {
  std::filesystem::remove(sandbox_.ProgramFolder() / testing::kCoreName);
  auto engine = MakeEngine();
  EXPECT_FALSE(engine->Start(kClientConfig, "", {}));
  // 2 is the Windows code for a file that was not found, and the same text is expected on Linux.
  EXPECT_EQ(engine->LastError(), "Cannot start bundled Xray. Error=2");
  EXPECT_FALSE(ConfigFileExists());
  EXPECT_THAT(sandbox_.NativeLogText(), HasSubstr("Cannot start bundled Xray. Error=2\r\n"));
}

TEST_F(XrayEngineTest, OnlyStartLinesAddedToTheCoresErrorLogCount) {
  std::filesystem::create_directories(sandbox_.RuntimeFolder());
  // Planted before the start: the silent core writes no start line, so if the engine reported
  // readiness it could only have taken it from this old one.
  std::ofstream(sandbox_.RuntimeFile("xray_error.log"), std::ios::binary)
      << "2025/01/01 00:00:00 [Warning] core: Xray 1.8.0 started\n";
  SetStandInBehaviour("silent");
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->Start(kClientConfigWithErrorLog, "", {}));
  EXPECT_THAT(sandbox_.NativeLogText(), HasSubstr("Xray did not report readiness within "));
  EXPECT_EQ(ReadyAfterMs(sandbox_.NativeLogText()), -1);
  ASSERT_TRUE(engine->Stop());

  // A core that logs to its error log is noticed there.
  SetStandInBehaviour("delay=200");
  ASSERT_TRUE(engine->Start(kClientConfigWithErrorLog, "", {}));
  // The first start left no readiness line, as checked above, so the number found here belongs to
  // this second start.
  EXPECT_GE(ReadyAfterMs(sandbox_.NativeLogText()), 200);
  // The start line is not in the captured output, so the engine must have noticed it in the error
  // log.
  EXPECT_THAT(ReadFile(sandbox_.RuntimeFile("xray_runtime_error.log")),
              Not(HasSubstr("core: Xray ")));
}

TEST_F(XrayEngineTest, StartWhileRunningIsRefusedAndTouchesNothing) {
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->Start(kClientConfig, "", {}));
  const std::uint32_t pid = engine->ProcessId();
  // Passes other rules than the running core has. The refusal replaces LastError, while the
  // process, the status text and the config file stay those of the running core.
  EXPECT_FALSE(engine->Start(kClientConfig, "allow", {"C:\\a.exe"}));
  EXPECT_EQ(engine->LastError(), "VPN engine is already running");
  EXPECT_EQ(engine->ProcessId(), pid);
  EXPECT_TRUE(engine->IsRunning());
  EXPECT_EQ(engine->StatusText(), "VPN engine started by keloconnect");
  EXPECT_TRUE(ConfigFileExists());
}

TEST_F(XrayEngineTest, AppRulesRestartOnlyARunningCore) {
  auto engine = MakeEngine();
  // With no core running there is nothing to restart, and the call counts as a success.
  EXPECT_TRUE(engine->ApplyAppRules("allow", {"C:\\Apps\\a.exe"}));
  EXPECT_TRUE(sandbox_.processes.Started().empty());

  ASSERT_TRUE(engine->Start(kClientConfig, "", {}));
  const std::uint32_t first = engine->ProcessId();
  ASSERT_TRUE(engine->ApplyAppRules("allow", {"C:\\Apps\\a.exe"})) << engine->LastError();
  // Rules take effect through a new core process with a rewritten config, so a caller must not
  // keep the old process id.
  EXPECT_NE(engine->ProcessId(), first);
  EXPECT_FALSE(ProcessAlive(first));
  EXPECT_THAT(engine->RuntimeConfig(), HasSubstr("a.exe"));
  EXPECT_EQ(sandbox_.processes.Started().size(), 2u);

  // A restart that fails leaves its reason for the client.
  SetStandInBehaviour("parse-error");
  // The old core is stopped before the new one is tried, so a restart that fails leaves no core
  // running at all.
  EXPECT_FALSE(engine->ApplyAppRules("disallow", {"C:\\Apps\\b.exe"}));
  EXPECT_THAT(engine->LastError(), HasSubstr("failed to load config files"));
  EXPECT_FALSE(engine->IsRunning());
}

TEST_F(XrayEngineTest, FailedStepsLeaveNothingBehind) {
  const struct {
    // A pointer to the member that holds a step's error, so one loop can make a different step
    // fail in each round.
    os::WinError os::fake::FakeProcesses::*error;
    const char* lastError;
  } cases[] = {
      {&os::fake::FakeProcesses::outputFileError, "Cannot open VPN process output"},
      {&os::fake::FakeProcesses::nullInputError, "Cannot open VPN process output"},
      {&os::fake::FakeProcesses::jobError, "Cannot create VPN process job"},
      {&os::fake::FakeProcesses::startError, "Cannot start bundled Xray. Error=5"},
      {&os::fake::FakeProcesses::assignError, "Cannot supervise VPN engine"},
      {&os::fake::FakeProcesses::resumeError, "Cannot resume VPN engine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastError);
    // The dot binds tighter than .*, so c.error is read first and then picks the member of
    // processes.
    sandbox_.processes.*c.error = os::kErrorAccessDenied;
    auto engine = MakeEngine();
    EXPECT_FALSE(engine->Start(kClientConfig, "", {}));
    EXPECT_EQ(engine->LastError(), c.lastError);
    EXPECT_FALSE(engine->IsRunning());
    // Holds also for the last two cases, where the process has already been created when its step
    // fails.
    EXPECT_EQ(engine->ProcessId(), 0u);
    EXPECT_FALSE(ConfigFileExists());
    // Without this reset the next round would still fail at this earlier step and report its text.
    // The checks above are EXPECTs, which do not leave the loop, so the reset is reached.
    sandbox_.processes.*c.error = os::kErrorSuccess;
  }
}

TEST_F(XrayEngineTest, RewriteFailureStartsNothing) {
  auto engine = MakeEngine();
  // Clears the alias that MakeEngine set. The rewrite puts that alias into the config, so the
  // start fails before a process is made.
  engine->SetInterfaceAlias("");
  EXPECT_FALSE(engine->Start(kClientConfig, "", {}));
  EXPECT_EQ(engine->LastError(), "Physical network interface is unavailable");
  EXPECT_TRUE(sandbox_.processes.Started().empty());
  EXPECT_THAT(sandbox_.NativeLogText(), HasSubstr("Physical network interface is unavailable"));
}

TEST_F(XrayEngineTest, RewriteErrorThatQuotesACutCharacterIsKeptAsValidText) {
  auto engine = MakeEngine();
  // Not JSON: the parser's text quotes the first byte of the two-byte "\u00e9".
  EXPECT_FALSE(engine->Start("\xC3\xA9", "", {}));
  // The byte C3 without its second byte A9 is not valid UTF-8, so the quote ends in U+FFFD (EF BF
  // BD) instead.
  EXPECT_EQ(engine->LastError(),
            "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
            "while parsing value - invalid literal; last read: '\xEF\xBF\xBD'");
  EXPECT_NO_THROW(ToUtf16(engine->LastError()));
}

TEST_F(XrayEngineTest, CoreThatSurvivesTerminationKeepsTheEngineLaunched) {
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->Start(kClientConfig, "", {}));
  // One termination has no effect: the first Stop finds the core still running, and the second one
  // gets through.
  sandbox_.processes.swallowedTerminations = 1;
  EXPECT_FALSE(engine->Stop());
  EXPECT_EQ(engine->LastError(),
            "VPN engine is still running after termination; cleanup will retry");
  EXPECT_THAT(sandbox_.NativeLogText(),
              HasSubstr("VPN engine is still running after termination; cleanup will retry\r\n"));
  // A failed Stop must not forget the core. The engine keeps the process, the config file and the
  // status, so that a later Stop can finish the work.
  EXPECT_TRUE(engine->IsRunning());
  EXPECT_TRUE(ConfigFileExists());
  EXPECT_EQ(engine->StatusText(), "VPN engine started by keloconnect");
  // The retry succeeds.
  EXPECT_TRUE(engine->Stop());
  EXPECT_FALSE(engine->IsRunning());
  EXPECT_FALSE(ConfigFileExists());
}

TEST_F(XrayEngineTest, CoreThatEndsOnItsOwnIsNoLongerRunning) {
  // Long enough after readiness that a loaded machine still sees it start; a core that ends
  // before its start was seen fails the start instead.
  SetStandInBehaviour("exit-after=1500");
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->Start(kClientConfig, "", {}));
  const auto deadline = std::chrono::steady_clock::now() + 6s;
  // IsRunning has to turn false without a Stop, from the state of the process itself. The deadline
  // keeps a core that does not end from hanging the test.
  while (engine->IsRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(engine->IsRunning());
  // Nothing runs any more: new rules start nothing, but the stop still cleans up.
  EXPECT_TRUE(engine->ApplyAppRules("allow", {"C:\\a.exe"}));
  EXPECT_EQ(sandbox_.processes.Started().size(), 1u);
  EXPECT_TRUE(engine->Stop());
  EXPECT_FALSE(ConfigFileExists());
}

TEST_F(XrayEngineTest, DestroyingTheEngineEndsTheCore) {
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->Start(kClientConfig, "", {}));
  const std::uint32_t pid = engine->ProcessId();
  // Destroyed without a Stop: the destructor itself has to end the core and remove the config.
  engine.reset();
  EXPECT_TRUE(EndsWithin(pid, 2000ms));
  EXPECT_FALSE(ConfigFileExists());
}

// The service killed outright (SIGKILL on Linux, the process ended on Windows): its core goes.
TEST_F(XrayEngineTest, KilledServiceTakesItsCoreAlong) {
  std::unique_ptr<os::StandardHandle> output;
  std::unique_ptr<os::StandardHandle> input;
  const auto hostLog = root_.Path() / "host.log";
  // The system's real processes, not the sandbox's fake, because the host is a program of its own
  // and is really killed.
  os::Processes& processes = os::SystemProcesses();
  ASSERT_EQ(processes.CreateOutputFile(hostLog, output), 0u);
  ASSERT_EQ(processes.OpenNullInput(input), 0u);
  os::ProcessStart start;
  start.application = kEngineHost;
  // The host gets the fixture's root and builds its sandbox over the same folders. It copies no
  // core, so it runs the one that the fixture has installed there.
  start.commandLine =
      "\"" + PathToUtf8(start.application) + "\" \"" + PathToUtf8(root_.Path()) + "\"";
  start.workingDirectory = root_.Path();
  // These are plain pointers, so the handles they point to must stay open until StartSuspended has
  // returned.
  start.input = input.get();
  start.output = output.get();
  start.error = output.get();
  std::unique_ptr<os::Process> host;
  ASSERT_EQ(processes.StartSuspended(start, host), 0u);
  output.reset();
  // Whatever happens below, the host does not outlive the test.
  struct HostGuard {
    // Set up before Resume, so a failed assertion, which returns from the test, also ends a host
    // that is still suspended. The guard is declared after the process object and therefore
    // destroyed before it. In the good case the host has already ended by then, and the results of
    // the second attempt are ignored.
    os::Process& host;
    ~HostGuard() {
      host.Terminate(9);
      host.Wait(2000ms);
    }
  } guard{*host};
  ASSERT_EQ(host->Resume(), 0u);

  std::uint32_t corePid = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::smatch match;
  // The line end is part of the pattern, so an id that is only partly written, such as "41" of
  // "4123", is not taken. The optional CR allows for text output on Windows.
  static const std::regex kPid("xray pid ([0-9]+)\r?\n");
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = ReadFile(hostLog);
    if (std::regex_search(text, match, kPid)) {
      corePid = static_cast<std::uint32_t>(std::stoul(match[1]));
      break;
    }
    // The wait is also the pause between two reads. A host that ended early, for instance because
    // its engine did not start, stops the loop, and its output appears in the failed assertion.
    if (host->Wait(20ms) == os::WaitResult::kEnded) break;
  }
  ASSERT_NE(corePid, 0u) << text;
  // Without this check a core that had ended earlier would pass the last expectation, though the
  // kill had nothing to do with it.
  ASSERT_TRUE(ProcessAlive(corePid));

  // Only the host is terminated. Its destructors do not run, so the core's end cannot come from
  // the engine's own cleanup.
  ASSERT_EQ(host->Terminate(9), 0u);
  ASSERT_EQ(host->Wait(2000ms), os::WaitResult::kEnded);
  EXPECT_TRUE(EndsWithin(corePid, 3000ms));
}

TEST(LogReportsXrayStartedTest, FindsTheStartLineAfterTheOffset) {
  os::fake::TempDir folder;
  const auto path = folder.Path() / "log";
  const struct {
    const char* text;
    // Bytes before the offset do not count. "old core: Xray 1 started" with its line end is 25
    // bytes, so offset 25 hides just that line, and a second start line after it is found. An
    // offset of 1000 lies past the end of a 21-byte file and finds nothing.
    std::uintmax_t offset;
    bool ready;
  } cases[] = {
      {"2025/01/01 [Warning] core: Xray 1.8.24 started\n", 0, true},
      {"core: Xray 1.8.24 started", 0, true},
      // The two parts may lie on different lines; only the first "core: Xray " counts.
      {"core: Xray 1.8.24\nlater started\n", 0, true},
      {"core: Xray started", 0, true},
      {" started core: Xray 1.8.24", 0, false},
      {"core: Xray 1.8.24 starting\n", 0, false},
      {"core: Xray ", 0, false},
      {"core: Xray", 0, false},
      {"", 0, false},
      {"old core: Xray 1 started\n", 25, false},
      {"old core: Xray 1 started\nnew core: Xray 2 started\n", 25, true},
      {"core: Xray 1 started\n", 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Truncates the file, so a case does not see the text of the one before it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(XrayEngine::LogReportsXrayStarted(path, c.offset), c.ready);
  }
  // A log that does not exist counts as one without a start line.
  EXPECT_FALSE(XrayEngine::LogReportsXrayStarted(folder.Path() / "missing", 0));
}

}  // namespace
}  // namespace tovi::service
