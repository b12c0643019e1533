// The complete service program on the fake network layer, run as systemd would run it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "client_process.h"
#include "request_cases.h"
#include "service_process.h"
#include "test_client.h"
#include "tovi/common/service_pipe.h"
#include "tovi/os/fake/temp_dir.h"

namespace tovi::service::testing {
namespace {

using namespace std::chrono_literals;

// The backslashes are real characters here, because a raw literal does not process them. The text
// is a JSON document already escaped to stand between the quotes of a JSON string, where
// StartRequest puts it; with plain quotes the request itself would no longer parse.
constexpr char kClientConfig[] =
    R"({\"log\":{\"loglevel\":\"none\"},\"outbounds\":[{\"protocol\":\"vless\",\"settings\":{\"vnext\":[{\"address\":\"192.0.2.10\",\"port\":443,\"users\":[{\"encryption\":\"none\",\"id\":\"u\"}]}]},\"tag\":\"proxy\"},{\"protocol\":\"freedom\",\"tag\":\"direct\"}]})";
constexpr char kOkTrue[] = R"({"ok":true,"result":true})";
constexpr char kOkFalse[] = R"({"ok":true,"result":false})";
// Start, status and stop of `runHelper` are all expected to give this same text, so a match proves
// success but not which operation ran.
constexpr char kRoutesDone[] =
    R"({"ok":true,"result":{"exitCode":0,"message":"Windows network operation completed","ok":true,"timedOut":false}})";
constexpr char kPermissionDenied[] =
    R"({"code":"PERMISSION_DENIED","message":"Unrecognized Windows VPN client","ok":false})";

// Gives each test its own program folder and a service that is set up but not yet running: a test
// calls Start itself before it sends anything. Replies are compared as whole strings, so a changed
// key order or message text fails a test.
class ServiceProgramProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A skip here returns before `folder_` and `service_` exist; the test body is then not run, so
    // it never meets the null pointers.
    if (!IsolateServicePipeFolder(why)) GTEST_SKIP() << why;
    folder_ = std::make_unique<ProgramFolder>(dir_.Path(), FakeNetworkServiceProgram());
    ServiceProcessOptions options;
    options.program = folder_->Service();
    options.programData = folder_->ProgramData();
    options.environment = {"TOVI_STAND_IN_XRAY=tun=skip"};
    service_ = std::make_unique<ServiceProcess>(std::move(options));
  }

  // Runs the given client program for a single request. The path is a parameter because the
  // service's answer depends on which program asks. Use Client instead where one process has to
  // stay alive over several requests, as the owner of a session must.
  ClientRun Ask(const std::filesystem::path& client, const std::string& request) {
    return RunClient(client, std::string(kServicePipeName), request);
  }

  std::unique_ptr<ClientProcess> Client() {
    auto client =
        std::make_unique<ClientProcess>(folder_->TrustedClient(), std::string(kServicePipeName));
    // Not an ASSERT, which can only be used in a function returning void. A failed start is
    // recorded and the client is still returned.
    EXPECT_TRUE(client->Started());
    return client;
  }
  // Pastes `config` in as it is, without escaping, so the caller must pass text that is valid
  // inside a JSON string: `{\"log\":...}` and not `{"log":...}`.
  static std::string StartRequest(const std::string& config) {
    return std::string(R"({"method":"start","args":{"config":")") + config + R"("}})";
  }

  // Declared first so that it is destroyed last: the service object goes before the program
  // folder, and both before the directory they use.
  os::fake::TempDir dir_;
  std::unique_ptr<ProgramFolder> folder_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ServiceProgramProcessTest, AnswersItsHostRefusesOtherCopiesAndStopsOnSigterm) {
  std::string why;
  ASSERT_TRUE(service_->Start(why)) << why;

  EXPECT_EQ(Ask(folder_->TrustedClient(), R"({"method":"isRunning"})").output,
            R"({"ok":true,"result":false})");
  // The same request as above, sent from a copy under another name and then from one in another
  // folder. Each difference alone is enough for a refusal.
  EXPECT_EQ(Ask(folder_->ClientOtherName(), R"({"method":"isRunning"})").output, kPermissionDenied);
  EXPECT_EQ(Ask(folder_->ClientOtherFolder(), R"({"method":"isRunning"})").output,
            kPermissionDenied);

  EXPECT_EQ(service_->Stop(), 0);
  // Read only after Stop, since the stopping note is sent on the way down. Comparing the position
  // with 0 requires the note to begin with that text.
  const auto notes = service_->Notifications();
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(),
                          [](const std::string& note) { return note.find("STOPPING=1") == 0; }));
  EXPECT_NE(folder_->NativeLog().find("zuroririzad v2 ready"), std::string::npos);
}

TEST_F(ServiceProgramProcessTest, AnswersEveryQueryWithoutAnOwnerByteForByte) {
  std::string why;
  ASSERT_TRUE(service_->Start(why)) << why;
  auto client = Client();
  // One client sends every query in turn and no start comes before them, so none of these replies
  // may depend on an owner.
  for (const auto& c : kQueriesWithoutAnOwner)
    EXPECT_EQ(client->Ask(c.request), c.reply) << c.request;
  // The fake network's adapter is up and has counted nothing.
  EXPECT_EQ(
      client->Ask(R"({"method":"tunnelState"})"),
      R"({"ok":true,"result":{"persistent":true,"present":true,"serviceVersion":2,"up":true}})");
  EXPECT_EQ(client->Ask(R"({"method":"trafficStats"})"),
            R"({"ok":true,"result":{"download_bytes":0,"upload_bytes":0}})");
}

TEST_F(ServiceProgramProcessTest, OwnerSessionAndItsErrorRepliesByteForByte) {
  std::string why;
  ASSERT_TRUE(service_->Start(why)) << why;
  auto owner = Client();
  auto other = Client();

  ASSERT_EQ(owner->Ask(StartRequest(kClientConfig)), kOkTrue);
  // `other` is the same program as `owner` but another process, so the refusal follows from who
  // started the session and not from the program's path.
  for (const char* request : kGatedRequests) {
    EXPECT_EQ(other->Ask(request), kInUseReply) << request;
  }
  // Questions about the state stay open to a client that does not own the session, and they report
  // the owner's session.
  EXPECT_EQ(other->Ask(R"({"method":"isRunning"})"), kOkTrue);
  EXPECT_EQ(other->Ask(R"({"method":"getLastNativeResponse"})"),
            R"({"ok":true,"result":"VPN engine started by keloconnect"})");

  // The order matters, as each row meets the state left by the rows before it: the last
  // `isRunning` is false only because of the `stop` above it. The `restart` row has an outer `ok`
  // of true with an inner one of false, because the request was handled but the operation was
  // refused. `IsRunning` shows that method names are case-sensitive.
  const RequestCase owned[] = {
      {R"({"method":"runHelper","args":{"action":"start"}})", kRoutesDone},
      // Routes already set: answered ok, nothing applied again.
      {R"({"method":"runHelper"})", kRoutesDone},
      {R"({"method":"runHelper","args":{"action":"status"}})", kRoutesDone},
      {R"({"method":"runHelper","args":{"action":"stop"}})", kRoutesDone},
      {R"({"method":"runHelper","args":{"action":"restart"}})",
       R"({"ok":true,"result":{"exitCode":-2,"message":"Invalid route operation","ok":false,"timedOut":false}})"},
      {R"({"method":"setAppRules","args":{"apps_filter_mode":"block","selected_apps":["a.exe"]}})",
       kOkTrue},
      {R"({"method":"isRunning"})", kOkTrue},
      {R"({"method":"IsRunning"})",
       R"({"code":"METHOD_UNAVAILABLE","message":"Unsupported Windows VPN operation","ok":false})"},
      {R"({"method":"stop"})", kOkTrue},
      {R"({"method":"isRunning"})", kOkFalse},
  };
  for (const auto& c : owned) EXPECT_EQ(owner->Ask(c.request), c.reply) << c.request;

  // The limit is tested from both sides: 512 characters are accepted, and the same text with one
  // more `p`, 513, is refused.
  const std::string longest(512, 'p');
  EXPECT_EQ(
      owner->Ask(R"({"method":"logConnectionProbe","args":{"message":")" + longest + R"("}})"),
      kOkTrue);
  EXPECT_EQ(
      owner->Ask(R"({"method":"logConnectionProbe","args":{"message":")" + longest + R"(p"}})"),
      R"({"code":"INVALID_ARGUMENT","message":"Probe summary is too long","ok":false})");
  // The accepted message must be in the log whole. A run of 513 would mean that the refused one
  // was written too.
  EXPECT_NE(folder_->NativeLog().find(longest), std::string::npos);
  EXPECT_EQ(folder_->NativeLog().find(longest + "p"), std::string::npos);

  // No configuration: the rewrite refuses it, and the session is stopped again.
  EXPECT_EQ(
      owner->Ask(R"({"method":"start"})"),
      R"({"code":"START_FAILED","message":"[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal","ok":false})");
  EXPECT_EQ(other->Ask(R"({"method":"isRunning"})"), kOkFalse);
}

TEST_F(ServiceProgramProcessTest, RequestsThatRaiseStopTheSessionAndReleaseTheOwner) {
  std::string why;
  ASSERT_TRUE(service_->Start(why)) << why;
  auto owner = Client();
  auto other = Client();
  ASSERT_EQ(owner->Ask(StartRequest(kClientConfig)), kOkTrue);
  // A wrong argument type raises after the owner was recorded.
  EXPECT_EQ(
      owner->Ask(R"({"method":"start","args":{"selected_apps":[1]}})"),
      R"({"code":"NATIVE_FAILURE","message":"[json.exception.type_error.302] type must be string, but is number","ok":false})");
  EXPECT_EQ(other->Ask(R"({"method":"isRunning"})"), kOkFalse);
  for (const auto& c : kRaisingRequests) {
    // The clients change roles: `other` now starts the session. Each round needs a new start
    // because the raising request of the round before has ended the session.
    ASSERT_EQ(other->Ask(StartRequest(kClientConfig)), kOkTrue);
    EXPECT_EQ(other->Ask(c.request), c.reply) << c.request;
    // Asked through the client that did not raise, so it shows the state of the service and not
    // just that of one connection.
    EXPECT_EQ(owner->Ask(R"({"method":"isRunning"})"), kOkFalse) << c.request;
  }
  // Nobody owns the VPN any more.
  EXPECT_EQ(owner->Ask(R"({"method":"stop"})"), kOkTrue);
}

TEST_F(ServiceProgramProcessTest, NoRequestEndsTheServiceOrAnotherClientsSession) {
  std::string why;
  ASSERT_TRUE(service_->Start(why)) << why;
  auto owner = Client();
  auto other = Client();
  ASSERT_EQ(owner->Ask(StartRequest(kClientConfig)), kOkTrue);

  // Another client's malformed requests are answered and leave the owner's session alone.
  for (const auto& c : kRaisingRequests) {
    // The same requests and replies as in the test above, but sent by a client that does not own
    // the session. The error text is equal, and only the effect on the session differs.
    EXPECT_EQ(other->Ask(c.request), c.reply) << c.request;
    EXPECT_EQ(owner->Ask(R"({"method":"isRunning"})"), kOkTrue) << c.request;
  }
  // 130000 levels, 260 kB: refused before they are parsed.
  const std::string deep = R"({"method":"isRunning","args":)" + std::string(130000, '[') +
                           std::string(130000, ']') + "}";
  EXPECT_EQ(other->Ask(deep),
            R"({"code":"NATIVE_FAILURE","message":"Request is nested too deeply","ok":false})");
  // Also shows that the service is still running after the deep request, with the session intact.
  EXPECT_EQ(owner->Ask(R"({"method":"isRunning"})"), kOkTrue);

  // Not JSON, with a non-ASCII character: the rewrite's text quotes the first byte of the
  // "\u00e9", which is kept as U+FFFD wherever the text goes.
  const std::string cut =
      "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
      "parsing value - invalid literal; last read: '\xEF\xBF\xBD'";
  EXPECT_EQ(owner->Ask(R"({"method":"start","args":{"config":"\u00e9"}})"),
            R"({"code":"START_FAILED","message":")" + cut + R"(","ok":false})");
  EXPECT_EQ(owner->Ask(R"({"method":"getXrayLastError"})"),
            R"({"ok":true,"result":")" + cut + R"("})");
  // The owner's own failed start does end the running session, unlike the requests of `other`
  // before it.
  EXPECT_EQ(other->Ask(R"({"method":"isRunning"})"), kOkFalse);
  // The native log keeps the error but not the input it quotes, which may be a credential.
  const std::string logged = folder_->NativeLog();
  // Searches for the error only up to `invalid literal`, the part before the quoted input. The
  // check after it covers the whole log, including what the earlier malformed requests wrote.
  EXPECT_NE(logged.find(cut.substr(0, cut.find("; last read: "))), std::string::npos);
  EXPECT_EQ(logged.find("; last read: "), std::string::npos);
}

}  // namespace
}  // namespace tovi::service::testing
