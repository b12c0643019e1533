#include "pipe_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "request_cases.h"
#include "test_client.h"
#include "tovi/common/runtime_folder.h"
#include "tovi/common/service_pipe.h"
#include "tovi/common/service_protocol.h"
#include "tovi/common/utf.h"
#include "tovi/os/fake/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include "tovi/os/fake/win32_call_recorder.h"
#include "tovi/os/pipe_client.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tovi/os/fake/child_program.h"
#endif

namespace tovi::service {
namespace {

using namespace std::chrono_literals;
using testing::ClientCopy;
using testing::RunTestClient;

// Answers {"ok":true,"result":<method>}, or raises the JSON library's own error when the
// request has no string "method", like the real dispatcher. "hold" keeps the working thread
// until Release(), so that clients queue up behind it.
class ScriptedSession final : public PipeSession {
 public:
  bool WatchOwnerAndCheckIdle() override {
    ++watches;
    if (inTheGap) {
      std::unique_lock lock(mutex);
      if (!methods.empty() && !gapTaken) {
        gapTaken = true;
        lock.unlock();
        inTheGap();
      }
    }
    return idle.load();
  }
  bool OwnerRecorded() const override { return owner.load(); }
  void StopSessionAfterFailure(std::uint32_t) override { ++stops; }
  // Handed back as the service's session hands back a client that started no session, so
  // that the loop keeps it for the next one.
  void HoldClient(std::uint32_t, os::PeerProcess process) override { held = std::move(process); }
  os::PeerProcess ReleaseHeldClient() override { return std::move(held); }
  nlohmann::json Dispatch(const nlohmann::json& request, std::uint32_t clientPid) override {
    std::unique_lock lock(mutex);
    const std::string method = request.at("method").get<std::string>();
    methods.push_back(method);
    pids.push_back(clientPid);
    if (method == "badUtf8") return BuildOkReply("\xC3");
    if (method == "hold") {
      holding = true;
      released.wait(lock, [this] { return !holding; });
    }
    return BuildOkReply(method);
  }
  void Release() {
    std::lock_guard lock(mutex);
    holding = false;
    released.notify_all();
  }
  bool Holding() {
    std::lock_guard lock(mutex);
    return holding;
  }

  std::atomic<int> watches{0};
  std::atomic<int> stops{0};
  std::atomic<bool> idle{false};
  std::atomic<bool> owner{false};
  std::mutex mutex;
  std::vector<std::string> methods;
  std::vector<std::uint32_t> pids;
  bool holding = false;
  std::condition_variable released;
  os::PeerProcess held;
  // Run once on the working thread, at the first watch after a request was dispatched: in the
  // gap between the instance that served it and the next one.
  std::function<void()> inTheGap;
  bool gapTaken = false;
};

class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(stop_.Create(), 0u);
#ifdef _WIN32
    static std::atomic<unsigned> counter{0};
    name_ = "\\\\.\\pipe\\tovi_test_" + std::to_string(::GetCurrentProcessId()) + "_" +
            std::to_string(counter++);
    options_.name = os::PipeName(name_.begin(), name_.end());
#else
    ::setenv("TOVI_PROGRAMDATA", dir_.Path().c_str(), 1);
    name_ = (dir_.Path() / "run" / "pipe").string();
    options_.name = name_;
#endif
    logStart_ = NativeLog().size();
  }
  void TearDown() override {
    StopServer();
  }

  void StartServer() {
    server_ = std::async(std::launch::async, [this] { RunPipeServer(session_, stop_, options_); });
  }
  void StopServer() {
    if (!server_.valid()) return;
    stop_.Set();
    server_.get();
  }
  std::string NativeLog() {
    std::ifstream in(NativeLogDirectory() / kNativeLogFileName, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // What was logged since the test began (Windows keeps one log for every test of the prefix).
  std::string NewNativeLog() {
    const std::string log = NativeLog();
    return log.size() >= logStart_ ? log.substr(logStart_) : log;
  }
  testing::ClientRun Send(const std::string& request, ClientCopy copy = ClientCopy::kTrusted,
                          const std::vector<std::string>& mode = {}) {
    return RunTestClient(copy, name_, request, mode);
  }

  os::fake::TempDir dir_;
  std::size_t logStart_ = 0;
  os::Event stop_;
  std::string name_;
  PipeServerOptions options_;
  ScriptedSession session_;
  std::future<void> server_;
};

TEST_F(PipeServerTest, TrustedClientIsDispatchedWithItsProcessId) {
  StartServer();
  const auto run = Send(R"({"method":"isRunning"})");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, R"({"ok":true,"result":"isRunning"})");
  std::lock_guard lock(session_.mutex);
  ASSERT_EQ(session_.pids.size(), 1u);
  EXPECT_NE(session_.pids[0], 0u);
}

TEST_F(PipeServerTest, OtherProgramsAreRefusedAndNothingIsDispatched) {
  StartServer();
  for (const ClientCopy copy : {ClientCopy::kOtherName, ClientCopy::kOtherFolder}) {
    const auto run = Send(R"({"method":"stop"})", copy);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(
        run.output,
        R"({"code":"PERMISSION_DENIED","message":"Unrecognized Windows VPN client","ok":false})");
  }
  std::lock_guard lock(session_.mutex);
  EXPECT_TRUE(session_.methods.empty());
  EXPECT_EQ(session_.stops.load(), 0);
}

TEST_F(PipeServerTest, RequestOfTheLimitIsAnsweredOneByteMoreIsNot) {
  StartServer();
  const std::string head = R"({"method":"big","pad":")";
  const std::string tail = "\"}";
  const std::string exact =
      head + std::string(kPipeMessageLimit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kPipeMessageLimit);
  EXPECT_EQ(Send(exact).output, R"({"ok":true,"result":"big"})");
  const std::string over =
      head + std::string(kPipeMessageLimit + 1 - head.size() - tail.size(), 'x') + tail;
  const auto run = Send(over);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(Send(R"({"method":"after"})").output, R"({"ok":true,"result":"after"})");
}

TEST_F(PipeServerTest, ClientsThatCloseOrStaySilentDoNotDisturbTheNext) {
  StartServer();
  EXPECT_EQ(Send("", ClientCopy::kTrusted, {"connect-only"}).exitCode, 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Send("", ClientCopy::kTrusted, {"silent", "3500"}).exitCode, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(Send(R"({"method":"next"})").output, R"({"ok":true,"result":"next"})");
  std::lock_guard lock(session_.mutex);
  EXPECT_EQ(session_.methods, std::vector<std::string>{"next"});
}

TEST_F(PipeServerTest, RequestsThatRaiseStopTheSessionAndAnswerNativeFailure) {
  StartServer();
  int stops = 0;
  for (const auto& c : testing::kRaisingRequests) {
    EXPECT_EQ(Send(c.request).output, c.reply) << c.request;
    EXPECT_EQ(session_.stops.load(), ++stops);
  }
}

TEST_F(PipeServerTest, ReplyThatCannotBeEncodedIsAFailedRequestAndTheLoopGoesOn) {
  StartServer();
  const std::string encoderText =
      "[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0xC3";
  EXPECT_EQ(Send(R"({"method":"badUtf8"})").output,
            R"({"code":"NATIVE_FAILURE","message":")" + encoderText + R"(","ok":false})");
  EXPECT_EQ(session_.stops.load(), 1);
  EXPECT_EQ(Send(R"({"method":"after"})").output, R"({"ok":true,"result":"after"})");
  EXPECT_NE(NativeLog().find(encoderText), std::string::npos);
}

TEST_F(PipeServerTest, StopDuringTheReadCancelsItAndEndsTheLoop) {
  StartServer();
  auto silent = std::async(std::launch::async, [&] {
    return Send("", ClientCopy::kTrusted, {"silent", "2500"});
  });
  std::this_thread::sleep_for(500ms);
  const auto stopped = std::chrono::steady_clock::now();
  stop_.Set();
  server_.get();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  silent.get();
}

TEST_F(PipeServerTest, IdleSessionEndsTheLoopAtTheNextWatch) {
  StartServer();
  EXPECT_EQ(Send(R"({"method":"status"})").exitCode, 0);
  session_.idle = true;
  EXPECT_EQ(server_.wait_for(3s), std::future_status::ready);
  server_.get();
}

TEST_F(PipeServerTest, OwnerRecordedWakesTheWatchEvery250Milliseconds) {
  session_.owner = true;
  const auto began = std::chrono::steady_clock::now();
  StartServer();
  std::this_thread::sleep_for(1100ms);
  const int watches = session_.watches.load();
  // A loaded machine may wake this thread late: the steps are counted against the time that
  // really passed.
  const auto passed = std::chrono::steady_clock::now() - began;
  // One watch before the instance, then one per 250 ms step.
  EXPECT_GE(watches, 4);
  EXPECT_LE(watches, 2 + static_cast<int>(passed / 250ms)) << "after " << passed.count() << " ns";
}

TEST_F(PipeServerTest, NameHeldByALiveServerIsRefused) {
  StartServer();
  EXPECT_EQ(Send(R"({"method":"status"})").exitCode, 0);
  os::Event otherStop;
  ASSERT_EQ(otherStop.Create(), 0u);
  ScriptedSession other;
  try {
    RunPipeServer(other, otherStop, options_);
    FAIL() << "a second server started";
  } catch (const std::runtime_error& error) {
#ifdef _WIN32
    // Windows answers 5 for a name held elsewhere, Wine the busy error 231.
    EXPECT_THAT(error.what(),
                ::testing::AnyOf(::testing::StrEq("Cannot create VPN service pipe. Error=5"),
                                 ::testing::StrEq("Cannot create VPN service pipe. Error=231")));
#else
    EXPECT_STREQ(error.what(), "Cannot create VPN service pipe. Error=5");
#endif
  }
  EXPECT_EQ(Send(R"({"method":"still"})").output, R"({"ok":true,"result":"still"})");
}

#ifdef _WIN32
constexpr char kDeniedReply[] =
    R"({"code":"PERMISSION_DENIED","message":"Unrecognized Windows VPN client","ok":false})";

std::filesystem::path ThisProgram() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

// The names of the calls of the next connection from `at` on: from its client's id to its
// reply; `start` is where they begin.
std::vector<std::string> ConnectionCalls(const std::vector<os::fake::RecordedCall>& calls,
                                         std::size_t& at, std::size_t& start) {
  std::vector<std::string> names;
  while (at < calls.size() && calls[at].name != "GetNamedPipeClientProcessId") ++at;
  start = at;
  for (; at < calls.size(); ++at) {
    names.push_back(calls[at].name);
    if (calls[at].name == "WriteFile") break;
  }
  return names;
}

TEST_F(PipeServerTest, ClientIsOpenedWhenItConnectsAndCheckedByItsFile) {
  os::fake::Win32CallRecorder recorder;
  StartServer();
  EXPECT_EQ(Send(R"({"method":"first"})").output, R"({"ok":true,"result":"first"})");
  // The same path text, another file behind it.
  recorder.AlterNextFileIdentity();
  EXPECT_EQ(Send(R"({"method":"stop"})").output, kDeniedReply);
  StopServer();

  const auto calls = recorder.Calls();
  std::size_t at = 0;
  // Who connected is read and opened before the request is; the image's file is compared.
  const std::vector<std::string> order = {"GetNamedPipeClientProcessId",
                                          "OpenProcess",
                                          "ReadFile",
                                          "QueryFullProcessImageNameW",
                                          "QueryFullProcessImageNameW",
                                          "CreateFileW",
                                          "GetFileInformationByHandle",
                                          "CreateFileW",
                                          "GetFileInformationByHandle",
                                          "WriteFile"};
  std::size_t first = 0;
  std::size_t second = 0;
  EXPECT_EQ(ConnectionCalls(calls, at, first), order);
  EXPECT_EQ(ConnectionCalls(calls, at, second), order);

  ASSERT_GT(calls.size(), first + 9);
  const auto& pid = calls[first];
  const auto& opened = calls[first + 1];
  const auto& image = calls[first + 3];
  EXPECT_EQ(opened.value, pid.value);
  // Enough to check it, and to wait for its end should it start a session.
  EXPECT_EQ(opened.size,
            static_cast<std::uint32_t>(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE));
  EXPECT_FALSE(opened.inherit);
  // The handle opened at the connection is the one whose image is read.
  EXPECT_EQ(image.handle, opened.handle);
  EXPECT_EQ(calls[first + 4].handle, opened.handle);
  // The image's file, then the trusted program's: one file.
  EXPECT_EQ(calls[first + 5].path, image.path);
  EXPECT_TRUE(std::filesystem::equivalent(calls[first + 7].path, image.path));
  EXPECT_EQ(calls[first + 6].value, calls[first + 8].value);
  {
    std::lock_guard lock(session_.mutex);
    ASSERT_EQ(session_.pids.size(), 1u);
    EXPECT_EQ(session_.pids[0], pid.value);
    EXPECT_EQ(session_.methods, std::vector<std::string>{"first"});
  }
  // The refused client's image had its path text right; only its file differed.
  ASSERT_GT(calls.size(), second + 9);
  EXPECT_EQ(calls[second + 3].path, image.path);
  EXPECT_NE(calls[second + 6].value, calls[second + 8].value);
  EXPECT_EQ(session_.stops.load(), 0);
}

TEST_F(PipeServerTest, InstanceThatCannotBeMadeAgainIsRetriedUntilItCanBe) {
  os::fake::Win32CallRecorder recorder;
  // An error no other test makes: the log is shared by the tests of the prefix. The instance is
  // kept across connections; one that cannot be disconnected is made anew.
  recorder.FailDisconnects(1);
  recorder.FailPipeCreations(1, 3, ERROR_NO_SYSTEM_RESOURCES);
  StartServer();
  EXPECT_EQ(Send(R"({"method":"first"})").output, R"({"ok":true,"result":"first"})");
  EXPECT_EQ(Send(R"({"method":"after"})").output, R"({"ok":true,"result":"after"})");
  EXPECT_EQ(server_.wait_for(0s), std::future_status::timeout);
  StopServer();
  std::vector<bool> made;
  for (const auto& call : recorder.Calls()) {
    if (call.name == "CreateNamedPipeW") made.push_back(call.ok);
  }
  ASSERT_GE(made.size(), 5u);
  EXPECT_EQ(std::vector<bool>(made.begin(), made.begin() + 5),
            (std::vector<bool>{true, false, false, false, true}));
  // Logged once for the run of failures.
  const std::string log = NewNativeLog();
  const std::string line = "Cannot create VPN service pipe. Error=1450";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
}

TEST_F(PipeServerTest, StopDuringThePauseBeforeTheNextTryEndsTheLoopAtOnce) {
  os::fake::Win32CallRecorder recorder;
  recorder.FailDisconnects(1);
  recorder.FailPipeCreations(1, -1, ERROR_ACCESS_DENIED);
  StartServer();
  EXPECT_EQ(Send(R"({"method":"first"})").output, R"({"ok":true,"result":"first"})");
  // Six failures in: the pause before the next try is the longest, 2 s.
  ASSERT_TRUE(recorder.WaitForCount("CreateNamedPipeW", 7, 30s));
  const int watches = session_.watches.load();
  EXPECT_EQ(server_.wait_for(0s), std::future_status::timeout);
  const auto stopped = std::chrono::steady_clock::now();
  stop_.Set();
  server_.get();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  EXPECT_EQ(recorder.Count("CreateNamedPipeW"), 7);
  // The watch ran before every try.
  EXPECT_GE(watches, 7);
}

// Starts the squatter program beside the test and tells when it holds the name.
class Squatter {
 public:
  explicit Squatter(const std::string& pipe) {
    static std::atomic<unsigned> counter{0};
    const std::string prefix = "Local\\tovi_squatter_" + std::to_string(::GetCurrentProcessId()) +
                               "_" + std::to_string(counter++);
    heldName_ = prefix + "_held";
    releaseName_ = prefix + "_release";
    tryingName_ = prefix + "_trying";
    held_ = ::CreateEventA(nullptr, TRUE, FALSE, heldName_.c_str());
    release_ = ::CreateEventA(nullptr, TRUE, FALSE, releaseName_.c_str());
    trying_ = ::CreateEventA(nullptr, TRUE, FALSE, tryingName_.c_str());
    pipe_ = pipe;
  }
  ~Squatter() {
    Release();
    if (process_ != nullptr) {
      if (::WaitForSingleObject(process_, 10000) != WAIT_OBJECT_0) ::TerminateProcess(process_, 1);
      ::CloseHandle(process_);
    }
    ::CloseHandle(held_);
    ::CloseHandle(release_);
    ::CloseHandle(trying_);
  }
  // Starts it and waits until it reports that it holds the name: empty then, else why not.
  std::string Take() {
    const auto program = ThisProgram().parent_path() / "tovi_pipe_squatter.exe";
    std::string commandLine = "\"" + program.string() + "\" " + pipe_ + " " + heldName_ + " " +
                              releaseName_ + " " + tryingName_;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION information{};
    if (!::CreateProcessA(program.string().c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                          nullptr, nullptr, &startup, &information)) {
      return "not started, error " + std::to_string(::GetLastError());
    }
    ::CloseHandle(information.hThread);
    process_ = information.hProcess;
    HANDLE waits[2] = {held_, process_};
    switch (::WaitForMultipleObjects(2, waits, FALSE, 30000)) {
      case WAIT_OBJECT_0:
        return {};
      case WAIT_OBJECT_0 + 1: {
        DWORD code = 0;
        ::GetExitCodeProcess(process_, &code);
        return "ended with " + std::to_string(code) + " before it held the name";
      }
      default:
        return "did not hold the name within 30 s";
    }
  }
  void Release() { ::SetEvent(release_); }
  // Until it has found the name taken at least once.
  bool Trying() { return ::WaitForSingleObject(trying_, 30000) == WAIT_OBJECT_0; }
  bool Ended() {
    return process_ != nullptr && ::WaitForSingleObject(process_, 30000) == WAIT_OBJECT_0;
  }

 private:
  std::string pipe_;
  std::string heldName_;
  std::string releaseName_;
  std::string tryingName_;
  HANDLE held_ = nullptr;
  HANDLE release_ = nullptr;
  HANDLE trying_ = nullptr;
  HANDLE process_ = nullptr;
};

// What the host asks of whoever answers on the name before it sends anything.
os::WinError HostServerCheck(const std::string& pipe) {
  std::unique_ptr<os::PipeConnection> connection;
  const std::filesystem::path name(std::wstring(pipe.begin(), pipe.end()));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const os::WinError opened = os::SystemPipeClient().Open(name, connection);
    if (opened == os::kErrorSuccess) break;
    if (std::chrono::steady_clock::now() > deadline) return opened;
    std::this_thread::sleep_for(10ms);
  }
  return connection->CheckServerProgram(ThisProgram());
}

std::vector<os::fake::RecordedCall> PipeCreations(const os::fake::Win32CallRecorder& recorder) {
  std::vector<os::fake::RecordedCall> creations;
  for (const auto& call : recorder.Calls()) {
    if (call.name == "CreateNamedPipeW") creations.push_back(call);
  }
  return creations;
}

// Until this process makes a pipe instance after its first `after` tries.
bool WaitForInstanceAfter(const os::fake::Win32CallRecorder& recorder, std::size_t after,
                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (std::size_t count = after + 1;; ++count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!recorder.WaitForCount("CreateNamedPipeW", static_cast<int>(count), left)) return false;
    if (PipeCreations(recorder)[count - 1].ok) return true;
  }
}

struct AtScopeEnd {
  std::function<void()> run;
  ~AtScopeEnd() { run(); }
};

// The test's own record of its service's pipe creations tells its failures apart: the native log
// is shared by every test of the prefix, and others log the same line.
TEST_F(PipeServerTest, ProgramThatTakesTheNameInTheGapIsOutlasted) {
  os::fake::Win32CallRecorder recorder;
  // The one instance is kept across connections; only one that cannot be disconnected leaves a
  // gap before the next.
  recorder.FailDisconnects(1);
  Squatter squatter(name_);
  std::promise<std::string> tookName;
  std::future<std::string> took = tookName.get_future();
  session_.inTheGap = [&] { tookName.set_value(squatter.Take()); };
  // The working thread uses the squatter: it ends first, whichever way the test ends.
  const AtScopeEnd stopServer{[this] { StopServer(); }};
  StartServer();
  EXPECT_EQ(Send(R"({"method":"first"})").output, R"({"ok":true,"result":"first"})");
  // The squatter took the name between two instances and said so.
  ASSERT_EQ(took.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(took.get(), "");
  // The service fails to make its next instance, waits and tries again; the second failure
  // comes after the first was logged.
  ASSERT_TRUE(recorder.WaitForCount("CreateNamedPipeW", 3, 30s));
  const auto creations = PipeCreations(recorder);
  ASSERT_TRUE(creations[0].ok);
  ASSERT_FALSE(creations[1].ok);
  EXPECT_THAT(creations[1].error, ::testing::AnyOf(static_cast<std::uint32_t>(ERROR_ACCESS_DENIED),
                                                   static_cast<std::uint32_t>(ERROR_PIPE_BUSY)));
  EXPECT_THAT(NewNativeLog(), ::testing::HasSubstr("Cannot create VPN service pipe. Error=" +
                                                   std::to_string(creations[1].error) + "\r\n"));
  // The host sends nothing to the squatter.
  EXPECT_EQ(HostServerCheck(name_), os::kErrorAccessDenied);
  EXPECT_EQ(server_.wait_for(0s), std::future_status::timeout);

  // Once the squatter is gone, the service makes its instance again and answers on its name.
  const std::size_t tries = PipeCreations(recorder).size();
  squatter.Release();
  ASSERT_TRUE(squatter.Ended());
  ASSERT_TRUE(WaitForInstanceAfter(recorder, tries, 30s));
  EXPECT_EQ(Send(R"({"method":"again"})").output, R"({"ok":true,"result":"again"})");
  EXPECT_EQ(HostServerCheck(name_), os::kErrorSuccess);
  EXPECT_EQ(server_.wait_for(0s), std::future_status::timeout);
}

// The service keeps its one instance from client to client, so a program that tries to take the
// name all along never finds it free.
TEST_F(PipeServerTest, NameIsNeverFreeBetweenTwoClients) {
  os::fake::Win32CallRecorder recorder;
  StartServer();
  EXPECT_EQ(Send(R"({"method":"first"})").output, R"({"ok":true,"result":"first"})");
  Squatter squatter(name_);
  std::string took;
  std::thread trying([&] { took = squatter.Take(); });
  const AtScopeEnd joinFirst{[&] {
    squatter.Release();
    if (trying.joinable()) trying.join();
  }};
  ASSERT_TRUE(squatter.Trying());
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(Send(R"({"method":"next"})").output, R"({"ok":true,"result":"next"})");
  }
  EXPECT_EQ(HostServerCheck(name_), os::kErrorSuccess);
  // The squatter tried all along, and is told to give up only now.
  squatter.Release();
  trying.join();
  EXPECT_THAT(took, ::testing::HasSubstr("ended with 4 before it held the name"));
  EXPECT_EQ(recorder.Count("CreateNamedPipeW"), 1);
  EXPECT_GE(recorder.Count("DisconnectNamedPipe"), 7);
  StopServer();
}
#endif

#ifndef _WIN32
// Local processes that try to pass for the host program, each in one of the ways a Linux
// process can: the test program itself is no host program, so its own connections and the
// children it forks are untrusted.
constexpr char kDenied[] =
    R"({"code":"PERMISSION_DENIED","message":"Unrecognized Windows VPN client","ok":false})";

using Steady = std::chrono::steady_clock;

class PipeServerPeerTest : public PipeServerTest {
 protected:
  void TearDown() override {
    if (hold_.valid()) {
      session_.Release();
      hold_.get();
    }
    PipeServerTest::TearDown();
  }

  // The working thread dispatches "hold" until ReleaseServer(); new clients queue meanwhile.
  void HoldServer() {
    hold_ = std::async(std::launch::async, [this] { return Send(R"({"method":"hold"})"); });
    const auto deadline = Steady::now() + 5s;
    while (!session_.Holding() && Steady::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(session_.Holding());
  }
  void ReleaseServer() {
    session_.Release();
    EXPECT_EQ(hold_.get().output, R"({"ok":true,"result":"hold"})");
  }
  std::vector<std::string> Methods() {
    std::lock_guard lock(session_.mutex);
    return session_.methods;
  }

  sockaddr_un Address() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    return address;
  }
  // A connection of this process, once the server listens; -1 when none came.
  int ConnectHere() const {
    const sockaddr_un address = Address();
    const auto deadline = Steady::now() + 5s;
    for (;;) {
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return fd;
      }
      ::close(fd);
      if (Steady::now() > deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
  }
  static std::string Receive(int fd, std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return "<nothing>";
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "<closed>";
  }

  // A shell script that runs `body` with the pipe and the request file as "$1" and "$2".
  std::filesystem::path Script(const std::string& body) {
    const std::filesystem::path path = dir_.Path() / ("client-" + std::to_string(scripts_++));
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  static std::string Quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

  std::future<testing::ClientRun> hold_;
  int scripts_ = 0;
};

// This process's descriptors open on the same file as `fd` (both ends of a pipe count).
std::size_t OpenReferencesTo(int fd) {
  struct stat target {};
  if (::fstat(fd, &target) != 0) return 0;
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat other {};
    if (::stat(entry.path().c_str(), &other) == 0 && other.st_dev == target.st_dev &&
        other.st_ino == target.st_ino) {
      ++count;
    }
  }
  return count;
}

bool UserNamespacesWork() {
  return std::system("unshare -Urm true >/dev/null 2>&1") == 0;
}

// The host program, started as a child that idles; with `pid` other than 0 it gets exactly that
// process id (root only).
os::fake::ChildProgram IdleHost(pid_t pid = 0) {
  std::vector<pid_t> ids;
  if (pid != 0) ids.push_back(pid);
  return os::fake::ChildProgram({testing::TestClientPath(ClientCopy::kTrusted).string(),
                                 "/nonexistent", "/dev/null", "stdin"},
                                std::move(ids));
}

TEST_F(PipeServerPeerTest, UntrustedClientIsAnsweredAtOnceWithoutItsRequest) {
  StartServer();
  const auto started = Steady::now();
  const int fd = ConnectHere();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Receive(fd, 2s), kDenied);
  EXPECT_LT(Steady::now() - started, 1s);
  ::close(fd);
  // It may still send its request; nothing is dispatched.
  EXPECT_EQ(Send(R"({"method":"stop"})", ClientCopy::kOtherName).output, kDenied);
  EXPECT_TRUE(Methods().empty());
}

TEST_F(PipeServerPeerTest, SilentClientsDoNotHoldUpATrustedRequest) {
  StartServer();
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(ConnectHere());
  std::vector<std::future<testing::ClientRun>> silentHosts;
  for (int i = 0; i < 4; ++i) {
    silentHosts.push_back(std::async(std::launch::async, [this] {
      return Send("", ClientCopy::kTrusted, {"silent", "4000"});
    }));
  }
  std::this_thread::sleep_for(300ms);
  const auto started = Steady::now();
  EXPECT_EQ(Send(R"({"method":"isRunning"})").output, R"({"ok":true,"result":"isRunning"})");
  EXPECT_LT(Steady::now() - started, 1s);
  for (const int fd : silent) {
    EXPECT_EQ(Receive(fd, 1s), kDenied);
    ::close(fd);
  }
  for (auto& host : silentHosts) EXPECT_EQ(host.get().exitCode, 0);
  EXPECT_EQ(Methods(), std::vector<std::string>{"isRunning"});
}

TEST_F(PipeServerPeerTest, OtherProgramMountedOverTheHostPathIsRefused) {
  if (!UserNamespacesWork()) GTEST_SKIP() << "unprivileged user namespaces are not available";
  StartServer();
  // In a mount namespace of its own, the untrusted copy lies under the host program's path.
  const auto client =
      Script("exec unshare -Urm sh -c 'mount --bind \"$0\" \"$1\" && exec \"$1\" \"$2\" \"$3\"' " +
             Quoted(testing::TestClientPath(ClientCopy::kOtherName)) + " " +
             Quoted(testing::TestClientPath(ClientCopy::kTrusted)) + " \"$1\" \"$2\"");
  EXPECT_EQ(testing::RunClient(client, name_, R"({"method":"stop"})").output, kDenied);
  EXPECT_TRUE(Methods().empty());
}

TEST_F(PipeServerPeerTest, HostProgramInAPidNamespaceOfItsOwnIsRefused) {
  // Whoever owns a pid namespace may name any of its processes as a message's sender.
  if (!UserNamespacesWork()) GTEST_SKIP() << "unprivileged user namespaces are not available";
  StartServer();
  const auto client =
      Script("exec unshare -Urpf " + Quoted(testing::TestClientPath(ClientCopy::kTrusted)) +
             " \"$1\" \"$2\"");
  EXPECT_EQ(testing::RunClient(client, name_, R"({"method":"stop"})").output, kDenied);
  EXPECT_TRUE(Methods().empty());
}

// The child also attaches descriptors to its request: the service takes none of them in.
TEST_F(PipeServerPeerTest, ChildSpeakingOnTheSocketOfAConnectorThatBecameTheHostIsRefused) {
  StartServer();
  EXPECT_EQ(Send(R"({"method":"first"})").output, R"({"ok":true,"result":"first"})");
  HoldServer();
  int go[2], result[2], input[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const sockaddr_un address = Address();
  std::string request = R"({"method":"stop"})";
  std::string program = testing::TestClientPath(ClientCopy::kTrusted).string();
  std::string pipe = "/nonexistent", file = "/dev/null", mode = "stdin";
  char* argv[] = {program.data(), pipe.data(), file.data(), mode.data(), nullptr};
  constexpr int kAttached = 8;
  iovec part{request.data(), request.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(kAttached * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(kAttached * sizeof(int));
  for (int i = 0; i < kAttached; ++i)
    std::memcpy(CMSG_DATA(rights) + i * sizeof(int), &go[0], sizeof(int));
  // Only async-signal-safe calls in the children.
  const pid_t connector = ::fork();
  if (connector == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(3);
    }
    if (::fork() == 0) {
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) ::_exit(4);
      ::sendmsg(fd, &message, MSG_NOSIGNAL);
      char reply[4096];
      const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
      if (got > 0) ::write(result[1], reply, static_cast<std::size_t>(got));
      ::_exit(0);
    }
    ::dup2(input[0], STDIN_FILENO);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(go[0]);
  ::close(result[1]);
  ::close(input[0]);
  ASSERT_GT(connector, 0);
  EXPECT_TRUE(os::fake::WaitForProgram(connector, program));
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ReleaseServer();
  char reply[4096];
  const ssize_t got = ::read(result[0], reply, sizeof reply);
  EXPECT_EQ(std::string(reply, got > 0 ? static_cast<std::size_t>(got) : 0), kDenied);
  ::close(result[0]);
  ::close(input[1]);
  ::waitpid(connector, nullptr, 0);
  EXPECT_EQ(Send(R"({"method":"after"})").output, R"({"ok":true,"result":"after"})");
  EXPECT_EQ(Methods(), (std::vector<std::string>{"first", "hold", "after"}));
  // The child's connection was closed before "after" was served. Counting this process's
  // descriptors instead would race the server closing the other clients' connections.
  EXPECT_EQ(OpenReferencesTo(go[1]), 1u) << "the server kept a descriptor the child attached";
  ::close(go[1]);
}

TEST_F(PipeServerPeerTest, ProcessIdOfAnExitedSenderTakenOverByTheHostIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "choosing a process id needs root";
  StartServer();
  HoldServer();
  const sockaddr_un address = Address();
  const std::string request = R"({"method":"stop"})";
  const pid_t sender = ::fork();
  if (sender == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  ASSERT_GT(sender, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(sender, &status, 0), sender);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The host program under the sender's process id, before the service looks at the request.
  os::fake::ChildProgram host = IdleHost(sender);
  ASSERT_EQ(host.Id(), sender) << std::strerror(errno);
  ASSERT_TRUE(os::fake::WaitForProgram(host.Id(), testing::TestClientPath(ClientCopy::kTrusted)));
  ReleaseServer();
  EXPECT_EQ(Send(R"({"method":"after"})").output, R"({"ok":true,"result":"after"})");
  EXPECT_EQ(Methods(), (std::vector<std::string>{"hold", "after"}));
}

// A copy of the client that sends each line it is given on a connection of its own, from one
// process, as the host calls; `ids` as os::fake::ChildProgram takes them.
class Caller {
 public:
  Caller(ClientCopy copy, const std::string& pipe, const std::filesystem::path& output,
         std::vector<pid_t> ids = {})
      : output_(output),
        child_({"/bin/sh", "-c", R"(exec "$0" "$1" /dev/null stdin > "$2")",
                testing::TestClientPath(copy).string(), pipe, output.string()},
               std::move(ids)) {}

  pid_t Id() const { return child_.Id(); }
  void End() { child_.End(); }
  // The reply to `request`, or "<nothing>" when none came within 5 s.
  std::string Ask(const std::string& request) {
    if (!child_.Write(request + "\n")) return "<nothing>";
    ++asked_;
    const auto deadline = Steady::now() + 5s;
    while (Steady::now() < deadline) {
      std::ifstream in(output_, std::ios::binary);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= asked_) return lines[asked_ - 1];
      std::this_thread::sleep_for(5ms);
    }
    return "<nothing>";
  }

 private:
  std::filesystem::path output_;
  os::fake::ChildProgram child_;
  std::size_t asked_ = 0;
};

// The service keeps the last client served, and a client of its id is that process while it
// lives. Once it has ended, whatever took over its id is checked as itself.
TEST_F(PipeServerPeerTest, AClientWithTheIdOfTheLastOneServedIsCheckedAsItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "choosing a process id needs root";
  struct Case {
    const char* name;
    ClientCopy successor;
    bool pidNamespaceOfItsOwn;
    bool served;
  };
  const Case cases[] = {
      {"the host program", ClientCopy::kTrusted, false, true},
      {"another program", ClientCopy::kOtherName, false, false},
      {"the host program in a pid namespace of its own", ClientCopy::kTrusted, true, false},
  };
  StartServer();
  std::vector<std::string> expected;
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Caller last(ClientCopy::kTrusted, name_, dir_.Path() / ("last-" + std::to_string(run)));
    ASSERT_GT(last.Id(), 0);
    // Twice from one process: the second call is checked through the process kept of the first.
    EXPECT_EQ(last.Ask(R"({"method":"first"})"), R"({"ok":true,"result":"first"})");
    EXPECT_EQ(last.Ask(R"({"method":"again"})"), R"({"ok":true,"result":"again"})");
    expected.insert(expected.end(), {"first", "again"});
    const pid_t id = last.Id();
    last.End();
    std::vector<pid_t> ids{id};
    if (c.pidNamespaceOfItsOwn) ids.insert(ids.begin(), 1);
    Caller successor(c.successor, name_, dir_.Path() / ("successor-" + std::to_string(run++)), ids);
    ASSERT_EQ(successor.Id(), id) << std::strerror(errno);
    EXPECT_EQ(successor.Ask(R"({"method":"successor"})"),
              c.served ? R"({"ok":true,"result":"successor"})" : std::string(kDenied));
    if (c.served) expected.push_back("successor");
    EXPECT_EQ(Methods(), expected);
  }
}
#endif

TEST(ServiceReplyTest, ShapesAndKeyOrder) {
  EXPECT_EQ(BuildOkReply(nullptr).dump(), R"({"ok":true,"result":null})");
  EXPECT_EQ(BuildErrorReply("C", "m").dump(), R"({"code":"C","message":"m","ok":false})");
}

TEST(ServiceReplyTest, RepairUtf8KeepsWellFormedTextAndReplacesTheRest) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xC3", "a\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(RepairUtf8(c.in), c.out);
}

}  // namespace
}  // namespace tovi::service
