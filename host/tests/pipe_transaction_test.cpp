// The service pipe client over the machine's real pipe, against a scripted server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "scripted_pipe_server.h"
#include "this_program.h"
#include "tovi/host/service_pipe_client.h"
#include "tovi/os/fake/fake_service_manager_client.h"
#include "tovi/os/fake/temp_dir.h"

namespace tovi::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ScriptedPipeServer;

// The scripted server runs inside this program.
json Send(const std::filesystem::path& name, const json& request,
          std::chrono::milliseconds readTimeout, os::ServiceManagerClient& services,
          const std::filesystem::path& serviceProgram = testing::ThisProgram()) {
  // The pipe client and the clock are the system's own, so the time-outs below run in real time;
  // only the service manager comes from the caller.
  return SendServiceRequest(
      request, readTimeout,
      ServicePipeSystem{os::SystemPipeClient(), services, os::SystemClock(), name, serviceProgram});
}

class PipeTransactionTest : public ::testing::Test {
 protected:
  os::fake::FakeServiceManagerClient services;
};

TEST_F(PipeTransactionTest, OneMessageEachWay) {
  ScriptedPipeServer server({R"({"ok":true,"result":{"download_bytes":7}})"});
  const json reply = Send(server.Name(), json{{"method", "trafficStats"}, {"args", json::object()}},
                          1000ms, services);
  EXPECT_EQ(reply, (json{{"ok", true}, {"result", {{"download_bytes", 7}}}}));
  // nlohmann::json keeps object keys sorted, so args comes before method on the wire although the
  // request names method first.
  EXPECT_EQ(server.Received(), std::vector<std::string>{R"({"args":{},"method":"trafficStats"})"});
}

TEST_F(PipeTransactionTest, RequestAtTheLimitArrivesWhole) {
  ScriptedPipeServer server({R"({"ok":true,"result":null})"});
  const std::string frame = R"({"args":{"config":""},"method":"start"})";
  // The frame with an empty config is 39 bytes, so 262144 - 39 = 262105 letters bring the request
  // exactly to the limit. An x needs no JSON escape and stays one byte.
  const json request{{"method", "start"},
                     {"args", {{"config", std::string(262144 - frame.size(), 'x')}}}};
  EXPECT_EQ(Send(server.Name(), request, 1000ms, services),
            (json{{"ok", true}, {"result", nullptr}}));
  ASSERT_EQ(server.Received().size(), 1u);
  EXPECT_EQ(server.Received()[0].size(), 262144u);
}

TEST_F(PipeTransactionTest, LateReplyTimesOut) {
  // The server holds its reply for 800 ms while the client reads for at most 200 ms. The 700 ms
  // bound lies between the two, so a client that sat waiting for the reply would fail it. The
  // server's destructor still waits out the rest of the delay.
  ScriptedPipeServer server({R"({"ok":true,"result":true})", 800ms});
  const auto before = std::chrono::steady_clock::now();
  const json reply = Send(server.Name(), json{{"method", "isRunning"}}, 200ms, services);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 700ms);
  EXPECT_EQ(reply, (json{{"code", "TIMEOUT"},
                         {"message", "zuroririzad pipe operation failed. Error=1460"},
                         {"ok", false}}));
}

TEST_F(PipeTransactionTest, ReplyOverTheLimitIsAPipeFailure) {
  // One byte over the limit of 262144. Blank text is not valid JSON and would throw a parse error
  // if it reached the parser, so an error reply shows that the length stopped it first.
  ScriptedPipeServer server({std::string(262145, ' ')});
  EXPECT_EQ(Send(server.Name(), json{{"method", "status"}}, 1000ms, services)["message"],
            "zuroririzad pipe operation failed. Error=234");
}

TEST_F(PipeTransactionTest, ServerClosingWithoutReply) {
  // The third field makes the server close after its read, so the empty reply is not sent.
  ScriptedPipeServer server({"", 0ms, true});
  const json reply = Send(server.Name(), json{{"method", "status"}}, 1000ms, services);
  EXPECT_EQ(reply["code"], "SERVICE_UNAVAILABLE");
  // A broken pipe, or (Windows) a pipe already disconnected by the server.
  const std::string message = reply["message"];
  EXPECT_TRUE(message == "zuroririzad pipe operation failed. Error=109" ||
              message == "zuroririzad pipe operation failed. Error=233")
      << message;
}

// Whoever created the pipe name gets nothing unless it runs the service program: not this
// program under the service's name, nor a copy of it, nor the default beside this program.
TEST_F(PipeTransactionTest, ServerThatIsNotTheServiceProgramGetsNothing) {
  os::fake::TempDir dir;
  // The copy has the service's file name and this program's exact contents, but the server's
  // process runs from another path.
  const std::filesystem::path copy =
      dir.Path() / ServicePipeSystem::DefaultServiceProgram().filename();
  std::filesystem::copy_file(testing::ThisProgram(), copy);
  for (const std::filesystem::path& program : {ServicePipeSystem::DefaultServiceProgram(), copy}) {
    ScriptedPipeServer server({R"({"ok":true,"result":true})"});
    const json reply = Send(server.Name(), json{{"method", "start"}, {"args", {{"config", "{}"}}}},
                            1000ms, services, program);
    EXPECT_EQ(reply, (json{{"code", "SERVICE_UNAVAILABLE"},
                           {"message",
                            "zuroririzad service is unavailable. Windows error=5 "
                            "stage=connect-pipe. Repair the Windows app installation if this "
                            "persists."},
                           {"ok", false}}))
        << program;
    EXPECT_TRUE(server.Received().empty()) << program;
  }
  // A refused server ends the call even for start, the method that may start a stopped service
  // when no pipe is found.
  EXPECT_EQ(services.Starts(), 0);
}

TEST_F(PipeTransactionTest, NoPipeAsksTheServiceManager) {
  services.state = os::ServiceRunState::kStopped;
  // Nobody listens at this name, so the service's state decides: when it is stopped, isRunning is
  // answered locally with false instead of an error.
  EXPECT_EQ(Send(ScriptedPipeServer::UnusedName(), json{{"method", "isRunning"}}, 1000ms, services),
            (json{{"ok", true}, {"result", false}}));
  EXPECT_EQ(services.Queries(), 1);
  EXPECT_EQ(services.Starts(), 0);
}

}  // namespace
}  // namespace tovi::host
