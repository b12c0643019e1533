#include "tovi/host/service_pipe_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovi/common/compact_json.h"
#include "tovi/os/fake/fake_clock.h"
#include "tovi/os/fake/fake_pipe_client.h"
#include "tovi/os/fake/fake_service_manager_client.h"

namespace tovi::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using os::ServiceRunState;

constexpr char kUnavailable[] = "zuroririzad service is unavailable. Windows error=";
constexpr char kRepair[] = ". Repair the Windows app installation if this persists.";
constexpr char kInstallText[] =
    "zuroririzad service is unavailable. Run windows/installer/install_service.ps1 as "
    "administrator once; it starts automatically on Connect.";

json Unavailable(int error, const std::string& stage) {
  return json{{"code", "SERVICE_UNAVAILABLE"},
              {"message", kUnavailable + std::to_string(error) + " stage=" + stage + kRepair},
              {"ok", false}};
}

class ServicePipeClientTest : public ::testing::Test {
 protected:
  json Send(const json& request, std::chrono::milliseconds readTimeout = 1000ms) {
    return SendServiceRequest(request, readTimeout,
                              ServicePipeSystem{pipes, services, clock, "test-pipe"});
  }
  // Milliseconds since the first open attempt, for each attempt.
  std::vector<long long> OpenOffsets() const {
    std::vector<long long> offsets;
    const auto times = pipes.OpenTimes();
    for (const auto& at : times) {
      offsets.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(at - times.front()).count());
    }
    return offsets;
  }

  os::fake::FakeClock clock;
  os::fake::FakePipeClient pipes{&clock};
  os::fake::FakeServiceManagerClient services;
};

TEST_F(ServicePipeClientTest, TransactionSendsCompactRequestAndReturnsReply) {
  pipes.exchange.reply = R"({"ok":true,"result":5})";
  const json reply = Send(json{{"method", "status"}, {"args", {{"b", 1}, {"a", "é"}}}}, 1000ms);
  EXPECT_EQ(reply, (json{{"ok", true}, {"result", 5}}));
  ASSERT_EQ(pipes.Written().size(), 1u);
  EXPECT_EQ(pipes.Written()[0], "{\"args\":{\"a\":\"\xc3\xa9\",\"b\":1},\"method\":\"status\"}");
  EXPECT_EQ(pipes.ReadBufferSizes(), std::vector<std::size_t>{262144});
  EXPECT_EQ(pipes.ReadTimeouts(), std::vector<std::chrono::milliseconds>{1000ms});
  EXPECT_EQ(pipes.WriteTimeouts(), std::vector<std::chrono::milliseconds>{1000ms});
  EXPECT_TRUE(services.Opens().empty());
}

TEST_F(ServicePipeClientTest, WriteTimeoutIsTheReadTimeoutAtMostThreeSeconds) {
  pipes.exchange.reply = R"({"ok":true,"result":null})";
  Send(json{{"method", "start"}}, 30000ms);
  EXPECT_EQ(pipes.WriteTimeouts(), std::vector<std::chrono::milliseconds>{3000ms});
  EXPECT_EQ(pipes.ReadTimeouts(), std::vector<std::chrono::milliseconds>{30000ms});
}

TEST_F(ServicePipeClientTest, FailedTransfersBecomePipeFailureReplies) {
  struct Case {
    os::WinError writeError;
    os::WinError readError;
    std::string reply;
    json expected;
  };
  const std::vector<Case> cases = {
      {1460,
       0,
       "",
       {{"code", "TIMEOUT"},
        {"message", "zuroririzad pipe operation failed. Error=1460"},
        {"ok", false}}},
      {0,
       1460,
       "",
       {{"code", "TIMEOUT"},
        {"message", "zuroririzad pipe operation failed. Error=1460"},
        {"ok", false}}},
      {109,
       0,
       "",
       {{"code", "SERVICE_UNAVAILABLE"},
        {"message", "zuroririzad pipe operation failed. Error=109"},
        {"ok", false}}},
      {0,
       234,
       "",
       {{"code", "SERVICE_UNAVAILABLE"},
        {"message", "zuroririzad pipe operation failed. Error=234"},
        {"ok", false}}},
      {0,
       0,
       "",
       {{"code", "SERVICE_UNAVAILABLE"},
        {"message", "zuroririzad pipe operation failed. Error=0"},
        {"ok", false}}},
  };
  for (const auto& c : cases) {
    pipes.exchange = os::fake::FakePipeExchange{0, c.writeError, c.readError, c.reply};
    EXPECT_EQ(Send(json{{"method", "isRunning"}}), c.expected)
        << c.writeError << "/" << c.readError;
  }
}

TEST_F(ServicePipeClientTest, ReplyIsPassedOnWhateverItsShapeButMustBeJson) {
  pipes.exchange.reply = "[1,2]";
  EXPECT_EQ(Send(json{{"method", "status"}}), json::array({1, 2}));
  pipes.exchange.reply = "not json";
  EXPECT_THROW(Send(json{{"method", "status"}}), json::parse_error);
}

TEST_F(ServicePipeClientTest, MessageLimitIsCheckedBeforeAnythingIsSent) {
  pipes.exchange.reply = R"({"ok":true,"result":true})";
  const std::string frame = R"({"args":{"config":""},"method":"start"})";
  json request{{"method", "start"},
               {"args", {{"config", std::string(262144 - frame.size(), 'x')}}}};
  EXPECT_NO_THROW(Send(request));
  EXPECT_EQ(pipes.Written().back().size(), 262144u);

  request["args"]["config"] = std::string(262144 - frame.size() + 1, 'x');
  try {
    Send(request);
    FAIL() << "no exception";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Windows VPN config exceeds service message limit");
  }
  EXPECT_EQ(pipes.Opens(), 1);
}

TEST_F(ServicePipeClientTest, InvalidUtf8InRequestRaisesTheLibraryError) {
  EXPECT_THROW(Send(json{{"method", "start"}, {"args", {{"x", "\xff"}}}}), json::type_error);
  EXPECT_EQ(pipes.Opens(), 0);
}

TEST_F(ServicePipeClientTest, StartWithStoppedServiceStartsItOnceAndRetriesEvery20ms) {
  int startedAt = -1;
  services.onStart = [&] { startedAt = pipes.Opens(); };
  pipes.openResult = [&](int attempt) -> os::WinError {
    return startedAt >= 0 && attempt >= startedAt + 10 ? 0 : 2;
  };
  pipes.exchange.reply = R"({"ok":true,"result":null})";
  EXPECT_EQ(Send(json{{"method", "start"}}, 30000ms), (json{{"ok", true}, {"result", nullptr}}));
  EXPECT_EQ(services.Starts(), 1);
  ASSERT_EQ(services.Opens().size(), 1u);
  EXPECT_TRUE(services.Opens()[0].forStart);
  EXPECT_EQ(services.Opens()[0].name, "zuroririzad");
  const auto offsets = OpenOffsets();
  for (std::size_t i = 1; i < offsets.size(); ++i) EXPECT_EQ(offsets[i] - offsets[i - 1], 20);
}

TEST_F(ServicePipeClientTest, StartGivesUpAfter40sWithTheLastOpenError) {
  pipes.openResult = [](int) -> os::WinError { return 2; };
  EXPECT_EQ(Send(json{{"method", "start"}}, 30000ms), Unavailable(2, "connect-pipe"));
  EXPECT_EQ(services.Starts(), 1);
  const auto offsets = OpenOffsets();
  EXPECT_EQ(offsets.back(), 40000 - 20);
  EXPECT_EQ(offsets.size(), 2000u);
}

TEST_F(ServicePipeClientTest, StartWhileStopPendingRetriesEvery200msUntilStopped) {
  // Stop pending for the first 3 queries, then stopped.
  services.stateAt = [](int query) {
    return query < 3 ? ServiceRunState::kStopPending : ServiceRunState::kStopped;
  };
  std::vector<long long> queryTimes;
  pipes.openResult = [&](int) -> os::WinError { return services.Starts() > 0 ? 0 : 2; };
  pipes.exchange.reply = R"({"ok":true,"result":null})";
  const auto begin = clock.Now();
  services.onStart = [&] {
    queryTimes.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - begin).count());
  };
  Send(json{{"method", "start"}}, 30000ms);
  EXPECT_EQ(services.Queries(), 4);
  EXPECT_EQ(services.Starts(), 1);
  ASSERT_EQ(queryTimes.size(), 1u);
  EXPECT_EQ(queryTimes[0], 600);  // asked at 0, 200, 400 (stop pending), started at 600
}

TEST_F(ServicePipeClientTest, StartWithServiceNotInstalledOrFailing) {
  pipes.openResult = [](int) -> os::WinError { return 2; };
  services.openError = 1060;
  EXPECT_EQ(Send(json{{"method", "start"}}),
            (json{{"code", "SERVICE_UNAVAILABLE"},
                  {"message",
                   "zuroririzad service is unavailable. Windows error=1060 stage=start-service. "
                   "Repair the Windows app installation if this persists."},
                  {"ok", false}}));
  services.openError = 0;
  services.startError = 5;
  EXPECT_EQ(Send(json{{"method", "start"}}), Unavailable(5, "start-service"));
}

TEST_F(ServicePipeClientTest, AlreadyRunningCountsAsStarted) {
  pipes.openResult = [&](int attempt) -> os::WinError { return attempt < 2 ? 2 : 0; };
  services.startError = 1056;
  pipes.exchange.reply = R"({"ok":true,"result":null})";
  EXPECT_EQ(Send(json{{"method", "start"}}), (json{{"ok", true}, {"result", nullptr}}));
}

TEST_F(ServicePipeClientTest, OtherMethodsNeverStartTheService) {
  pipes.openResult = [](int) -> os::WinError { return 2; };
  services.state = ServiceRunState::kStopped;
  EXPECT_EQ(Send(json{{"method", "isRunning"}}), (json{{"ok", true}, {"result", false}}));
  EXPECT_EQ(services.Starts(), 0);
  ASSERT_EQ(services.Opens().size(), 1u);
  EXPECT_FALSE(services.Opens()[0].forStart);

  // A stop with no service installed, or one that cannot be asked, starts nothing.
  services.openError = 1060;
  EXPECT_EQ(Send(json{{"method", "stop"}}), (json{{"ok", true}, {"result", true}}));
  services.openError = 5;
  EXPECT_EQ(Send(json{{"method", "stop"}}), Unavailable(5, "query-service"));
  EXPECT_EQ(services.Starts(), 0);
}

// A stop that finds the service stopped starts it once (its start-up removes what a killed
// session left) and is sent once the pipe exists; one that cannot start it says why.
TEST_F(ServicePipeClientTest, AStopStartsAStoppedService) {
  pipes.openResult = [](int attempt) -> os::WinError { return attempt < 3 ? 2 : 0; };
  services.state = ServiceRunState::kStopped;
  pipes.exchange.reply = R"({"ok":true,"result":true})";
  EXPECT_EQ(Send(json{{"method", "stop"}}), (json{{"ok", true}, {"result", true}}));
  EXPECT_EQ(services.Starts(), 1);
  EXPECT_EQ(pipes.Opens(), 4);

  pipes.openResult = [](int) -> os::WinError { return 2; };
  services.startError = 1058;
  EXPECT_EQ(Send(json{{"method", "stop"}}), Unavailable(1058, "start-service"));
  EXPECT_EQ(services.Starts(), 1);
}

TEST_F(ServicePipeClientTest, RunningServiceBetweenInstancesIsRetriedForAtMost3s) {
  pipes.openResult = [](int) -> os::WinError { return 2; };
  services.state = ServiceRunState::kRunning;
  EXPECT_EQ(Send(json{{"method", "isRunning"}}), Unavailable(2, "connect-pipe"));
  const auto offsets = OpenOffsets();
  EXPECT_EQ(offsets.size(), 150u);
  EXPECT_EQ(offsets.back(), 3000 - 20);
  EXPECT_EQ(services.Starts(), 0);
}

TEST_F(ServicePipeClientTest, BusyPipeWaits50msAndTriesAgain) {
  pipes.openResult = [](int attempt) -> os::WinError { return attempt < 3 ? 231 : 0; };
  pipes.exchange.reply = R"({"ok":true,"result":1})";
  EXPECT_EQ(Send(json{{"method", "status"}}), (json{{"ok", true}, {"result", 1}}));
  EXPECT_EQ(pipes.Waits(), (std::vector<std::chrono::milliseconds>{50ms, 50ms, 50ms}));

  pipes.openResult = [](int) -> os::WinError { return 231; };
  EXPECT_EQ(Send(json{{"method", "status"}}), Unavailable(231, "connect-pipe"));
}

TEST_F(ServicePipeClientTest, OtherOpenErrorsEndAtOnce) {
  pipes.openResult = [](int) -> os::WinError { return 5; };
  EXPECT_EQ(Send(json{{"method", "start"}}), Unavailable(5, "connect-pipe"));
  EXPECT_EQ(pipes.Opens(), 1);
  EXPECT_EQ(services.Opens().size(), 0u);
}

TEST_F(ServicePipeClientTest, ServerIsCheckedBeforeAnythingIsWritten) {
  pipes.exchange.reply = R"({"ok":true,"result":true})";
  EXPECT_EQ(Send(json{{"method", "isRunning"}}), (json{{"ok", true}, {"result", true}}));
  EXPECT_EQ(pipes.CheckedPrograms(),
            std::vector<std::filesystem::path>{ServicePipeSystem::DefaultServiceProgram()});
  EXPECT_EQ(ServicePipeSystem::DefaultServiceProgram().filename(),
#ifdef _WIN32
            "tovi_vpn_service.exe");
#else
            "tovi_vpn_service");
#endif

  // Another program (5), or a server that could not be identified: refused at once, and the
  // configuration never leaves the host.
  for (const os::WinError refused : {5u, 1168u}) {
    os::fake::FakePipeClient impostor{&clock};
    impostor.exchange.serverError = refused;
    const json reply = SendServiceRequest(json{{"method", "start"}, {"args", {{"config", "{}"}}}},
                                          1000ms, ServicePipeSystem{impostor, services, clock});
    EXPECT_EQ(reply, Unavailable(static_cast<int>(refused), "connect-pipe"));
    EXPECT_EQ(impostor.Opens(), 1);
    EXPECT_TRUE(impostor.Written().empty());
    EXPECT_TRUE(impostor.ReadTimeouts().empty());
  }
  EXPECT_TRUE(services.Opens().empty());
}

TEST(BuildOfflineServiceReplyTest, LocalAnswers) {
  const json install{{"code", "SERVICE_UNAVAILABLE"}, {"message", kInstallText}, {"ok", false}};
  auto ok = [](json value) { return json{{"ok", true}, {"result", value}}; };
  const std::vector<std::pair<json, json>> cases = {
      {{{"method", "status"}}, ok(false)},
      {{{"method", "isRunning"}}, ok(false)},
      {{{"method", "stop"}}, ok(true)},
      {{{"method", "logConnectionProbe"}}, ok(true)},
      {{{"method", "trafficStats"}}, ok({{"download_bytes", 0}, {"upload_bytes", 0}})},
      {{{"method", "tunnelState"}},
       ok({{"present", false}, {"up", false}, {"persistent", true}, {"serviceVersion", 2}})},
      {{{"method", "getLastNativeResponse"}}, ok("")},
      {{{"method", "getXrayLastError"}}, ok("")},
      {{{"method", "getXrayVersion"}}, ok("Bundled Xray (keloconnect on-demand service)")},
      {{{"method", "runHelper"}, {"args", {{"action", "stop"}}}},
       ok({{"ok", true},
           {"exitCode", 0},
           {"timedOut", false},
           {"message", "zuroririzad service is stopped"}})},
      {{{"method", "runHelper"}, {"args", {{"action", "status"}}}},
       ok({{"ok", false},
           {"exitCode", 1},
           {"timedOut", false},
           {"message", "zuroririzad service is stopped"}})},
      {{{"method", "runHelper"}, {"args", {{"action", "start"}}}}, install},
      {{{"method", "runHelper"}}, install},
      {{{"method", "setAppRules"}}, install},
      {{{"method", "Status"}}, install},
      {json::object(), install},
  };
  for (const auto& [request, expected] : cases) {
    EXPECT_EQ(BuildOfflineServiceReply(request), expected) << request.dump();
  }
  EXPECT_EQ(
      DumpCompactJson(BuildOfflineServiceReply(json{{"method", "tunnelState"}})),
      R"({"ok":true,"result":{"persistent":true,"present":false,"serviceVersion":2,"up":false}})");
}

}  // namespace
}  // namespace tovi::host
