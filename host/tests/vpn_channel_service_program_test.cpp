// The "v2ray" channel against the complete service program: channel, bridge, the machine's real
// pipe, and tovi_vpn_service on the fake network layer with its real engine and the stand-in
// proxy core, run as a child process the way systemd runs it. This program carries the host's
// file name beside its copy of the service, so the service trusts it.
#include <gtest/gtest.h>

#include <QVariantMap>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qt_test_app.h"
#include "service_process.h"
#include "test_window.h"
#include "tovi/channel/method_channel.h"
#include "tovi/common/runtime_folder.h"
#include "tovi/host/channel_json.h"
#include "tovi/host/service_pipe_client.h"
#include "tovi/host/vpn_channel.h"
#include "tovi/os/fake/temp_dir.h"

namespace tovi::host {
namespace {

using namespace std::chrono_literals;
using channel::MethodResponse;
using nlohmann::json;
using testing::ProcessEventsUntil;

// One VLESS server given as an address, so that nothing is looked up.
constexpr char kClientConfig[] =
    R"({"log":{"loglevel":"none"},"outbounds":[{"protocol":"vless","settings":{"vnext":[)"
    R"({"address":"192.0.2.10","port":443,"users":[{"encryption":"none","id":"u"}]}]},)"
    R"("tag":"proxy"},{"protocol":"freedom","tag":"direct"}]})";
// How long the stand-in core takes to report readiness, which makes "start" slow.
constexpr auto kSlowCore = 800ms;
constexpr char kEngineStartedLine[] = "VPN engine started by keloconnect";
// The longest probe summary the service logs.
constexpr std::size_t kProbeLimit = 512;

// The private pipe folder, made once per process while it still has a single thread.
bool IsolatedPipeFolder(std::string& why) {
  static std::string failure;
  static const bool isolated = service::testing::IsolateServicePipeFolder(failure);
  why = failure;
  return isolated;
}

// What went down the pipe: each request with its read time-out and how long it took.
struct Sent {
  std::string method;
  std::chrono::milliseconds timeout;
  std::chrono::steady_clock::duration took;
};

class VpnChannelServiceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!IsolatedPipeFolder(why)) GTEST_SKIP() << why;
    testing::TestApplication();
  }
  void TearDown() override {
    UnregisterVpnChannel();
    if (service_) {
      EXPECT_EQ(service_->Stop(), 0);
    }
  }

  // The service beside this program, its core behaving as `behaviour` asks, and the channel
  // registered with the real pipe transaction (recorded on the way).
  void StartService(const std::string& behaviour = {}) {
    service::testing::ServiceProcessOptions options;
    options.program = ExecutableDirectory() / "tovi_vpn_service";
    options.programData = dir_.Path();
    options.environment = {"TOVI_STAND_IN_XRAY=tun=skip" + behaviour};
    service_ = std::make_unique<service::testing::ServiceProcess>(std::move(options));
    std::string why;
    ASSERT_TRUE(service_->Start(why)) << why;
    RegisterVpnChannel(messenger_, window_,
                       [this](const json& request, std::chrono::milliseconds timeout) {
                         EXPECT_EQ(inFlight_.fetch_add(1), 0) << "requests overlap";
                         const auto begin = std::chrono::steady_clock::now();
                         json reply = SendServiceRequest(request, timeout);
                         const auto took = std::chrono::steady_clock::now() - begin;
                         inFlight_.fetch_sub(1);
                         std::lock_guard lock(mutex_);
                         sent_.push_back({request.value("method", ""), timeout, took});
                         return reply;
                       });
  }

  // The answers go to replies_ in the order they come, and to answers_ by call.
  void Invoke(const QString& method, std::optional<QVariant> arguments = std::nullopt) {
    const std::size_t call = calls_++;
    app_.InvokeMethod(method, std::move(arguments), [this, call](const MethodResponse& reply) {
      replies_.push_back(reply);
      answers_.emplace(call, reply);
    });
  }
  bool AnsweredAll() {
    return ProcessEventsUntil([&] { return replies_.size() >= calls_; }, 10s) &&
           replies_.size() == calls_;
  }
  std::vector<Sent> SentRequests() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> SentMethods() {
    std::vector<std::string> methods;
    for (const Sent& sent : SentRequests()) methods.push_back(sent.method);
    return methods;
  }
  std::string NativeLog() const {
    std::ifstream in(dir_.Path() / "tovi-connect" / std::string(kNativeLogFileName),
                     std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  os::fake::TempDir dir_;
  std::unique_ptr<service::testing::ServiceProcess> service_;
  channel::ChannelMessenger messenger_;
  testing::TestWindow window_;
  channel::MethodChannel app_{messenger_, "v2ray"};
  std::size_t calls_ = 0;
  std::vector<MethodResponse> replies_;
  std::map<std::size_t, MethodResponse> answers_;

  std::atomic<int> inFlight_{0};
  std::mutex mutex_;
  std::vector<Sent> sent_;
};

QVariant Probe(const std::string& message) {
  return QVariantMap{{"message", QString::fromStdString(message)}};
}

void ExpectSuccess(const MethodResponse& reply, const json& value) {
  EXPECT_EQ(reply.kind, MethodResponse::Kind::kSuccess) << reply.errorCode.toStdString();
  EXPECT_EQ(ChannelValueToJson(reply.value), value);
}

void ExpectError(const MethodResponse& reply, const char* code, const std::string& message) {
  EXPECT_EQ(reply.kind, MethodResponse::Kind::kError);
  EXPECT_EQ(reply.errorCode.toStdString(), code);
  EXPECT_EQ(reply.errorMessage.toStdString(), message);
}

TEST_F(VpnChannelServiceProgramTest, CallsReachTheServiceInOrderOneAtATime) {
  StartService(",delay=" + std::to_string(kSlowCore.count()));
  Invoke("isRunning");
  Invoke("logConnectionProbe", Probe("probe before start"));
  Invoke("start", QVariantMap{{"config", kClientConfig}});
  Invoke("isRunning");
  Invoke("logConnectionProbe", Probe("probe after start"));
  Invoke("stop", QVariantMap{});
  Invoke("isRunning");
  ASSERT_TRUE(AnsweredAll());

  // Each answer is the service's state after the calls before it, and none was lost.
  for (const auto& [index, value] : std::vector<std::pair<int, json>>{
           {0, false}, {1, true}, {2, true}, {3, true}, {4, true}, {5, true}, {6, false}}) {
    SCOPED_TRACE(index);
    ExpectSuccess(answers_.at(index), value);
  }
  EXPECT_EQ(SentMethods(),
            (std::vector<std::string>{"isRunning", "logConnectionProbe", "start", "isRunning",
                                      "logConnectionProbe", "stop", "isRunning"}));
  // The slow core held "start", and the next call waited for it.
  EXPECT_GE(SentRequests().at(2).took, kSlowCore);
  const std::string log = NativeLog();
  const auto first = log.find("probe before start");
  const auto started = log.find(kEngineStartedLine);
  const auto second = log.find("probe after start");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, started);
  EXPECT_LT(started, second);
  EXPECT_EQ(window_.strayCompletions, 0);
}

TEST_F(VpnChannelServiceProgramTest, ClosingDuringSlowStartAnswersItFirstAndCancelsTheRest) {
  StartService(",delay=" + std::to_string(kSlowCore.count()));
  Invoke("start", QVariantMap{{"config", kClientConfig}});
  Invoke("isRunning");
  Invoke("trafficStats");
  // Until the worker is in the start transaction, where the slow core holds it.
  ASSERT_TRUE(ProcessEventsUntil([&] { return inFlight_.load() == 1; }));

  ASSERT_TRUE(replies_.empty());
  UnregisterVpnChannel();  // no event loop runs from here on

  ASSERT_EQ(replies_.size(), 3u);
  ExpectSuccess(replies_[0], true);
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    ExpectError(replies_[i], "CANCELLED", "Windows app is closing");
  }
  EXPECT_EQ(SentMethods(), std::vector<std::string>{"start"});
  EXPECT_GE(SentRequests().at(0).took, kSlowCore);
  // The service finished the start and heard of nothing else.
  EXPECT_EQ(SendServiceRequest(json{{"method", "isRunning"}}, 1000ms),
            (json{{"ok", true}, {"result", true}}));

  // A call once closed: nobody answers but the messenger.
  Invoke("isRunning");
  ASSERT_EQ(replies_.size(), 4u);
  EXPECT_EQ(replies_[3].kind, MethodResponse::Kind::kNotImplemented);
}

TEST_F(VpnChannelServiceProgramTest, ServiceRepliesBecomeChannelAnswers) {
  StartService();
  const auto helper = [](const char* action, std::optional<const char*> timeoutMs) {
    QVariantMap args{{"action", action}};
    if (timeoutMs) args.insert("timeoutMs", *timeoutMs);
    return QVariant(args);
  };
  Invoke("getXrayVersion");
  Invoke("noSuchMethod");
  Invoke("logConnectionProbe", Probe(std::string(kProbeLimit + 1, 'x')));
  Invoke("runHelper", helper("start", "500"));
  Invoke("runHelper", helper("status", "45000"));
  Invoke("runHelper", helper("status", std::nullopt));
  Invoke("runHelper", helper("status", "abc"));
  Invoke("start", QVariantMap{{"config", QByteArray(kClientConfig)}});
  Invoke("trafficStats");
  Invoke("tunnelState");
  // A completion event the bridge never posted, among the real ones.
  QCoreApplication::postEvent(&window_, std::make_unique<VpnCompletionEvent>(0x5150).release());
  ASSERT_TRUE(AnsweredAll());

  ExpectSuccess(answers_.at(0), "Bundled Xray (Windows service)");
  EXPECT_EQ(answers_.at(1).kind, MethodResponse::Kind::kNotImplemented);
  ExpectError(answers_.at(2), "INVALID_ARGUMENT", "Probe summary is too long");
  // The helper's own failure is the service's record, handed on as a success.
  ExpectSuccess(answers_.at(3), json{{"exitCode", 3},
                                     {"message", "VPN engine is not running"},
                                     {"ok", false},
                                     {"timedOut", false}});
  ExpectSuccess(answers_.at(4), json{{"exitCode", 0},
                                     {"message", "Windows network operation completed"},
                                     {"ok", true},
                                     {"timedOut", false}});
  EXPECT_EQ(ChannelValueToJson(answers_.at(5).value), ChannelValueToJson(answers_.at(4).value));
  ExpectError(answers_.at(6), "NATIVE_FAILURE", "invalid stoi argument");
  ExpectError(answers_.at(7), "INVALID_ARGUMENT", "Unsupported Windows method argument");
  ExpectSuccess(answers_.at(8), json{{"download_bytes", 0}, {"upload_bytes", 0}});
  ExpectSuccess(answers_.at(9),
                json{{"persistent", true}, {"present", true}, {"serviceVersion", 2}, {"up", true}});
  // The service's integers arrive as 64-bit integers.
  for (const auto& [index, key] : std::vector<std::pair<int, QString>>{
           {3, "exitCode"}, {8, "download_bytes"}, {8, "upload_bytes"}, {9, "serviceVersion"}}) {
    SCOPED_TRACE(key.toStdString());
    EXPECT_EQ(answers_.at(index).value.toMap().value(key).metaType().id(), QMetaType::LongLong);
  }
  EXPECT_EQ(window_.strayCompletions, 0);

  // The refused calls never reached the pipe; the helper's read time-outs are its own, bounded.
  const std::vector<Sent> sent = SentRequests();
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(SentMethods(), (std::vector<std::string>{"getXrayVersion", "noSuchMethod",
                                                     "logConnectionProbe", "runHelper", "runHelper",
                                                     "runHelper", "trafficStats", "tunnelState"}));
  EXPECT_EQ(sent[3].timeout, 1000ms);
  EXPECT_EQ(sent[4].timeout, 30000ms);
  EXPECT_EQ(sent[5].timeout, 20000ms);
}

}  // namespace
}  // namespace tovi::host
