#include "pipe_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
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
#endif

namespace tovi::service {
namespace {

using namespace std::chrono_literals;
using testing::ClientCopy;
using testing::RunTestClient;

// Answers {"ok":true,"result":<method>}, or raises the JSON library's own error when the
// request has no string "method", like the real dispatcher.
class ScriptedSession final : public PipeSession {
 public:
  bool WatchOwnerAndCheckIdle() override {
    ++watches;
    return idle.load();
  }
  bool OwnerRecorded() const override { return owner.load(); }
  void StopSessionAfterFailure(std::uint32_t) override { ++stops; }
  nlohmann::json Dispatch(const nlohmann::json& request, std::uint32_t clientPid) override {
    std::lock_guard lock(mutex);
    const std::string method = request.at("method").get<std::string>();
    methods.push_back(method);
    pids.push_back(clientPid);
    if (method == "badUtf8") return BuildOkReply("\xC3");
    return BuildOkReply(method);
  }

  std::atomic<int> watches{0};
  std::atomic<int> stops{0};
  std::atomic<bool> idle{false};
  std::atomic<bool> owner{false};
  std::mutex mutex;
  std::vector<std::string> methods;
  std::vector<std::uint32_t> pids;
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
  testing::ClientRun Send(const std::string& request, ClientCopy copy = ClientCopy::kTrusted,
                          const std::vector<std::string>& mode = {}) {
    return RunTestClient(copy, name_, request, mode);
  }

  os::fake::TempDir dir_;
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
  StartServer();
  std::this_thread::sleep_for(1100ms);
  // One watch before the instance, then one per 250 ms step.
  EXPECT_GE(session_.watches.load(), 4);
  EXPECT_LE(session_.watches.load(), 6);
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
