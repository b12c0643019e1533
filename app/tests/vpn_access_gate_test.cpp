// The screens' access gate and the start's own check, against the fake backend over real HTTPS,
// with the recent pass on a clock the tests move.
#include "access/vpn_access_gate.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "access/vpn_start_access_check.h"
#include "api_test_helpers.h"
#include "exceptions/api_error_mapper.h"
#include "exceptions/timeout_error.h"
#include "fake_backend.h"
#include "fake_network_service.h"
#include "held_reply.h"
#include "log_capture.h"
#include "memory_secure_store.h"
#include "process_events.h"

namespace tovi::app {
namespace {

using testing::ApiErrorOf;
using testing::Await;
using tools::FakeBackend;
using tools::FakeReply;

// The product's own limits (5 s per access attempt, 12 s for the gate's whole check), far
// beyond what a loaded machine takes for an answer given at once; shrunk ones raced it.
constexpr TimeScale kRealLimits{};
// Only where the case is about the gate's limit: its 12 s become 600 ms.
constexpr TimeScale kShortGateLimit{0.05};
constexpr char kAccessPath[] = "/api/device/access-status";

// The screen side of the gate: what it was shown, kept apart so that it survives the screen.
class FakeScreen : public ScreenContext {
 public:
  explicit FakeScreen(QString language, std::shared_ptr<std::vector<SnackBar>> shown =
                                            std::make_shared<std::vector<SnackBar>>())
      : shown(std::move(shown)), language_(std::move(language)) {}

  void showFloatingSnackBar(SnackBar snackBar) override { shown->push_back(std::move(snackBar)); }
  bool mounted() const override { return isMounted; }
  QString languageCode() const override { return language_; }

  std::shared_ptr<std::vector<SnackBar>> shown;
  bool isMounted = true;

 private:
  QString language_;
};

class FakeHost : public VpnAccessCheckHost {
 public:
  void _refuseStart(const QString& message) override { refusals << message; }
  QCoro::Task<QString> _friendlyErrorMessage(std::exception_ptr error) override {
    const AppException mapped =
        co_await ApiErrorMapper::map(error, []() -> QCoro::Task<bool> { co_return true; });
    co_return mapped.message();
  }
  void _logError(const QString& operation, std::exception_ptr) override { failures << operation; }

  QStringList refusals;
  QStringList failures;
};

VpnServer Server(std::int64_t id) {
  VpnServer server;
  server.id = id;
  server.host = QStringLiteral("vpn.example");
  return server;
}

class AccessGateTest : public ::testing::Test {
 protected:
  void Reply(const char* body, int status = 200) {
    backend_.SetReply("POST", kAccessPath, FakeReply{status, body});
  }
  std::size_t AccessRequests() const { return backend_.Requests("POST", kAccessPath).size(); }

  bool Ensure(const std::shared_ptr<FakeScreen>& screen, std::int64_t serverId = 7) {
    return Await(gate_.ensureVpnAccessAllowed(screen, Server(serverId)));
  }

  FakeBackend backend_;
  std::shared_ptr<testing::MemorySecureStore> store_ =
      std::make_shared<testing::MemorySecureStore>();
  std::shared_ptr<testing::FakeNetworkService> online_ =
      std::make_shared<testing::FakeNetworkService>(true);
  std::shared_ptr<AuthService> auth_ = std::make_shared<AuthService>(
      store_, QUrl(QString::fromStdString(backend_.BaseUrl())), online_, kRealLimits);
  VpnAccessGate::DeviceUid deviceUid_ = []() -> QCoro::Task<QString> {
    co_return QStringLiteral("dev-1");
  };

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::shared_ptr<VpnAccessPass> pass_ = std::make_shared<VpnAccessPass>([this] { return now_; });

  std::vector<std::shared_ptr<ScreenContext>> getKeyRequests_;
  VpnAccessGate::ApiServiceFactory makeApi_ = [this] {
    return std::make_unique<ApiService>(auth_, online_, kRealLimits);
  };
  VpnAccessGate gate_{
      pass_, deviceUid_,
      [this](std::shared_ptr<ScreenContext> context) { getKeyRequests_.push_back(context); },
      makeApi_, kRealLimits};

  FakeHost host_;
  std::shared_ptr<ApiService> hostApi_ = std::make_shared<ApiService>(auth_, online_, kRealLimits);
  VpnStartAccessCheck check_{host_, hostApi_, deviceUid_, pass_};
};

// --- the screens' gate ---

struct DenialCase {
  const char* language;
  const char* reply;
  const char* text;
  const char* action;  // the action's label; none: the snack bar goes away by itself
};

class DenialTest : public AccessGateTest, public ::testing::WithParamInterface<DenialCase> {};

TEST_P(DenialTest, ShowsTheLocalisedDenial) {
  const DenialCase& c = GetParam();
  Reply(c.reply);
  const auto screen = std::make_shared<FakeScreen>(QString::fromUtf8(c.language));
  EXPECT_FALSE(Ensure(screen));

  ASSERT_EQ(screen->shown->size(), 1u);
  const SnackBar& shown = screen->shown->front();
  EXPECT_EQ(shown.text, QString::fromUtf8(c.text));
  if (c.action) {
    EXPECT_EQ(shown.actionLabel, QString::fromUtf8(c.action));
    EXPECT_TRUE(shown.onAction);
    EXPECT_EQ(shown.autoHide, std::nullopt);
  } else {
    EXPECT_TRUE(shown.actionLabel.isEmpty());
    EXPECT_FALSE(shown.onAction);
    EXPECT_EQ(shown.autoHide, std::chrono::milliseconds(4000));
  }
  EXPECT_FALSE(pass_->_consumeRecentUiAccessVerification(7));
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, DenialTest,
    ::testing::Values(
        // The two reasons with texts of their own win over the backend's message.
        DenialCase{"en", R"({"can_start":false,"reason":"free_limit_reached","message":"over"})",
                   "Your free traffic has ended. Please subscribe to continue.", "Get Key"},
        DenialCase{"ru", R"({"can_start":false,"reason":"plan_expired","message":"expired"})",
                   "Срок действия вашей подписки истёк. Продлите её, чтобы продолжить.",
                   "Получить ключ"},
        DenialCase{"fa", R"({"can_start":false,"reason":"free_limit_reached"})",
                   "ترافیک رایگان شما به پایان رسید. برای ادامه اشتراک تهیه کنید.", "دریافت کلید"},
        DenialCase{"ar", R"({"can_start":false,"reason":"plan_expired"})",
                   "انتهت صلاحية اشتراكك. يرجى التجديد للمتابعة.", "احصل على المفتاح"},
        // A language without a table of its own takes the Arabic texts.
        DenialCase{"de", R"({"can_start":false,"reason":"free_limit_reached"})",
                   "لقد انتهت بياناتك المجانية. يرجى الاشتراك للمتابعة.", "احصل على المفتاح"},
        // The other "Get Key" reasons show the backend's message unchanged.
        DenialCase{"en",
                   R"({"can_start":false,"reason":"subscription_required","message":" Buy "})",
                   " Buy ", "Get Key"},
        DenialCase{"ru", R"({"can_start":false,"reason":"plan_device_limit_reached",
                              "message":"Too many devices"})",
                   "Too many devices", "Получить ключ"},
        DenialCase{"fa", R"({"can_start":false,"reason":"free_device_limit_reached"})",
                   "VPN در حال حاضر نمی\u200cتواند شروع شود", "دریافت کلید"},
        // Reasons outside the list: no action. Reasons are matched exactly.
        DenialCase{"en", R"({"can_start":false,"reason":"Plan_Expired","message":"Renew now"})",
                   "Renew now", nullptr},
        DenialCase{"en", R"({"can_start":false,"reason":"device_banned","message":"Blocked"})",
                   "Blocked", nullptr},
        DenialCase{"ru", R"({"can_start":false})", "VPN сейчас не может быть запущен", nullptr},
        DenialCase{"ar", R"({"can_start":false,"reason":null,"message":null})",
                   "لا يمكن تشغيل VPN الآن", nullptr},
        DenialCase{"en", R"({"can_start":false,"reason":5,"message":"Five"})", "Five", nullptr},
        // A blank message would leave the snack bar empty.
        DenialCase{"en", R"({"can_start":false,"reason":"device_banned","message":"  "})",
                   "VPN cannot start right now", nullptr},
        // Only a boolean true grants.
        DenialCase{"en", R"({"can_start":1,"message":"One is not true"})", "One is not true",
                   nullptr},
        DenialCase{"en", R"({"can_start":"true"})", "VPN cannot start right now", nullptr}));

TEST_F(AccessGateTest, AGrantLeavesAPassForTheServer) {
  Reply(R"({"can_start":true})");
  const auto screen = std::make_shared<FakeScreen>(QStringLiteral("en"));
  EXPECT_TRUE(Ensure(screen, 7));
  EXPECT_TRUE(screen->shown->empty());
  const auto sent = backend_.Requests("POST", kAccessPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"device_uid":"dev-1","server_id":7})");
  EXPECT_TRUE(pass_->_consumeRecentUiAccessVerification(7));
}

TEST_F(AccessGateTest, AScreenThatLeftIsNotTouched) {
  FakeReply slow{200, R"({"can_start":false,"reason":"plan_expired"})"};
  slow.delay = std::chrono::milliseconds(200);
  backend_.SetReply("POST", kAccessPath, slow);
  // Limits at full scale: the slow answer must not race the shrunk ones (a timed-out attempt
  // is repeated, which a loaded machine turned into a third request).
  VpnAccessGate gate(
      pass_, deviceUid_, [](std::shared_ptr<ScreenContext>) {},
      [this] { return std::make_unique<ApiService>(auth_, online_); });

  // Destroyed while the backend answers: nothing shown, no crash.
  auto shown = std::make_shared<std::vector<SnackBar>>();
  auto screen = std::make_shared<FakeScreen>(QStringLiteral("en"), shown);
  QCoro::Task<bool> task = gate.ensureVpnAccessAllowed(screen, Server(7));
  screen.reset();
  EXPECT_FALSE(Await(std::move(task)));
  EXPECT_TRUE(shown->empty());

  // Still alive but no longer shown: a grant leaves no pass either.
  Reply(R"({"can_start":true})");
  screen = std::make_shared<FakeScreen>(QStringLiteral("en"), shown);
  screen->isMounted = false;
  EXPECT_FALSE(Await(gate.ensureVpnAccessAllowed(screen, Server(7))));
  EXPECT_TRUE(shown->empty());
  EXPECT_FALSE(pass_->_consumeRecentUiAccessVerification(7));
  EXPECT_EQ(AccessRequests(), 2u);
}

TEST_F(AccessGateTest, GetKeyStartsTheTemporaryKeySessionForTheSameScreen) {
  Reply(R"({"can_start":false,"reason":"subscription_required"})");
  auto screen = std::make_shared<FakeScreen>(QStringLiteral("en"));
  EXPECT_FALSE(Ensure(screen));
  ASSERT_EQ(screen->shown->size(), 1u);
  const std::function<void()> press = screen->shown->front().onAction;
  EXPECT_TRUE(getKeyRequests_.empty());
  press();
  ASSERT_EQ(getKeyRequests_.size(), 1u);
  EXPECT_EQ(getKeyRequests_[0].get(), screen.get());

  // The action does not keep its screen.
  getKeyRequests_.clear();
  const std::weak_ptr<FakeScreen> watched = screen;
  screen.reset();
  EXPECT_TRUE(watched.expired());
  press();
  EXPECT_TRUE(getKeyRequests_.empty());
}

TEST_F(AccessGateTest, RequestFailuresPassToTheCaller) {
  const auto screen = std::make_shared<FakeScreen>(QStringLiteral("en"));
  Reply(R"({"message":"database down"})", 500);
  auto error = ApiErrorOf(gate_.ensureVpnAccessAllowed(screen, Server(7)));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type(), ApiErrorType::serverUnavailable);
  EXPECT_EQ(error->statusCode(), 500);

  // The power button repairs on these: status and message reach it unchanged.
  Reply(R"({"message":"Server not found"})", 404);
  error = ApiErrorOf(gate_.ensureVpnAccessAllowed(screen, Server(7)));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), QStringLiteral("Server not found"));
  EXPECT_EQ(error->statusCode(), 404);
  EXPECT_TRUE(screen->shown->empty());
}

TEST_F(AccessGateTest, TheWholeCheckEndsAtItsOwnLimit) {
  // The gate's limit at 600 ms, the backend service's at its own 5 s per attempt; the answer
  // comes only after the gate has given up.
  VpnAccessGate gate(
      pass_, deviceUid_, [](std::shared_ptr<ScreenContext>) {},
      [this] { return std::make_unique<ApiService>(auth_, online_); }, kShortGateLimit);
  testing::HeldReply late(FakeReply{200, R"({"can_start":true})"});
  late.Serve(backend_, "POST", kAccessPath);
  const auto screen = std::make_shared<FakeScreen>(QStringLiteral("en"));
  testing::LogCapture log;

  QElapsedTimer timer;
  timer.start();
  // The gate's own time-out, not the service's (an ApiException, after 5 s).
  EXPECT_THROW(Await(gate.ensureVpnAccessAllowed(screen, Server(7))), TimeoutError);
  EXPECT_GE(timer.elapsed(), 550);
  EXPECT_LT(timer.elapsed(), 5000);

  // The late answer finds its request's service alive and changes nothing.
  ASSERT_TRUE(testing::ProcessEventsUntil([&] { return late.Arrived() == 1; }));
  late.Release();
  const auto answered = [&] {
    return log.lines.filter(QStringLiteral("access-status status=200")).size() == 1;
  };
  ASSERT_TRUE(testing::ProcessEventsUntil(answered));
  EXPECT_TRUE(screen->shown->empty());
  EXPECT_FALSE(pass_->_consumeRecentUiAccessVerification(7));
  EXPECT_EQ(AccessRequests(), 1u);
}

// --- the recent pass and the start ---

struct PassCase {
  const char* name;
  bool bypass;
  bool passed;  // a screen passed server 7
  std::chrono::microseconds age;
  std::int64_t startServer;
  bool skipped;   // the start skips its own check
  bool passLeft;  // the pass still serves a start afterwards
};

class PassTest : public AccessGateTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(PassTest, TheStartSkipsItsCheckOnlyRightAfterAPassForItsServer) {
  const PassCase& c = GetParam();
  Reply(R"({"can_start":true})");
  if (c.passed) pass_->noteAccessVerifiedByUi(7);
  now_ += c.age;

  const VpnStartAccessCheck::StartAccess access =
      check_._beginStartAccessCheck(Server(c.startServer), c.bypass);
  EXPECT_EQ(access.verified, c.skipped);
  EXPECT_EQ(access.pending == nullptr, c.skipped);
  if (access.pending) {
    EXPECT_TRUE(Await(check_._verifyVpnAccessBeforeStart(Server(c.startServer), access.pending)));
  }
  const auto sent = backend_.Requests("POST", kAccessPath);
  ASSERT_EQ(sent.size(), c.skipped ? 0u : 1u);
  if (!c.skipped) {
    EXPECT_EQ(sent[0].body,
              "{\"device_uid\":\"dev-1\",\"server_id\":" + std::to_string(c.startServer) + "}");
  }
  EXPECT_EQ(pass_->_consumeRecentUiAccessVerification(7), c.passLeft);
}

using std::chrono::microseconds;
using std::chrono::seconds;

INSTANTIATE_TEST_SUITE_P(
    Cases, PassTest,
    ::testing::Values(PassCase{"fresh", false, true, seconds(0), 7, true, false},
                      PassCase{"exactly15s", false, true, seconds(15), 7, true, false},
                      PassCase{"justPast15s", false, true, seconds(15) + microseconds(1), 7, false,
                               false},
                      PassCase{"after16s", false, true, seconds(16), 7, false, false},
                      PassCase{"otherServer", false, true, seconds(1), 9, false, false},
                      PassCase{"noPass", false, false, seconds(0), 7, false, false},
                      // With the bypass the start never asks the pass: it stays for the next.
                      PassCase{"bypass", true, true, seconds(1), 7, true, true},
                      PassCase{"bypassWithoutPass", true, false, seconds(0), 7, true, false}),
    [](const ::testing::TestParamInfo<PassCase>& info) { return std::string(info.param.name); });

TEST_F(AccessGateTest, AScreensPassServesOneStart) {
  Reply(R"({"can_start":true})");
  const auto screen = std::make_shared<FakeScreen>(QStringLiteral("en"));
  EXPECT_TRUE(Ensure(screen, 7));
  now_ += seconds(3);
  EXPECT_TRUE(check_._beginStartAccessCheck(Server(7), false).verified);
  EXPECT_EQ(AccessRequests(), 1u);

  const auto again = check_._beginStartAccessCheck(Server(7), false);
  EXPECT_FALSE(again.verified);
  EXPECT_TRUE(Await(check_._verifyVpnAccessBeforeStart(Server(7), again.pending)));
  EXPECT_EQ(AccessRequests(), 2u);
}

// --- the start's own check ---

struct StartCheckCase {
  int status;
  const char* reply;
  bool allowed;
  const char* refusal;  // the holder's error text; none: not refused
  const char* logLine;  // the denial's log line; none: no such line
  bool failure;         // logged as a failure of the check
};

class StartCheckTest : public AccessGateTest,
                       public ::testing::WithParamInterface<StartCheckCase> {};

TEST_P(StartCheckTest, DecidesOnTheBackendsAnswer) {
  const StartCheckCase& c = GetParam();
  Reply(c.reply, c.status);
  testing::LogCapture log;
  // Both roads: the request the start began, and one made by the check itself.
  for (const bool begun : {true, false}) {
    host_.refusals.clear();
    host_.failures.clear();
    log.lines.clear();
    VpnStartAccessCheck::PendingAccess pending;
    if (begun) pending = check_._beginStartAccessCheck(Server(7), false).pending;
    EXPECT_EQ(Await(check_._verifyVpnAccessBeforeStart(Server(7), pending)), c.allowed);

    EXPECT_EQ(host_.refusals,
              c.refusal ? QStringList{QString::fromUtf8(c.refusal)} : QStringList{});
    EXPECT_EQ(host_.failures, c.failure ? QStringList{QStringLiteral("_verifyVpnAccessBeforeStart")}
                                        : QStringList{});
    EXPECT_EQ(log.lines.filter(QStringLiteral("access denied")),
              c.logLine ? QStringList{QString::fromUtf8(c.logLine)} : QStringList{});
  }
  EXPECT_EQ(AccessRequests(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, StartCheckTest,
    ::testing::Values(
        StartCheckCase{200, R"({"can_start":true})", true, nullptr, nullptr, false},
        StartCheckCase{200, R"({"can_start":1})", false,
                       "A valid plan or remaining free allowance is required.",
                       "VpnProvider access denied before native start: server=7, reason=unknown, "
                       "message=A valid plan or remaining free allowance is required.",
                       false},
        StartCheckCase{200, R"({"can_start":false,"reason":"plan_expired","message":"Renew"})",
                       false, "Renew",
                       "VpnProvider access denied before native start: server=7, "
                       "reason=plan_expired, message=Renew",
                       false},
        StartCheckCase{200, R"({"can_start":"true","reason":"free_limit_reached","message":null})",
                       false, "A valid plan or remaining free allowance is required.",
                       "VpnProvider access denied before native start: server=7, "
                       "reason=free_limit_reached, message=A valid plan or remaining free "
                       "allowance is required.",
                       false},
        StartCheckCase{500, R"({"message":"database down"})", false,
                       "Something went wrong. Please wait and try again.", nullptr, true},
        StartCheckCase{200, "not json", false, "The server returned invalid data.", nullptr,
                       true}));

TEST_F(AccessGateTest, ARequestThatFailedBeforeTheStartWaitedIsItsFailure) {
  Reply("{}", 500);
  const auto pending = check_._beginStartAccessCheck(Server(7), false).pending;
  ASSERT_TRUE(testing::ProcessEventsUntil([&] { return pending->done(); }));
  EXPECT_FALSE(Await(check_._verifyVpnAccessBeforeStart(Server(7), pending)));
  EXPECT_EQ(host_.refusals,
            QStringList{QStringLiteral("Something went wrong. Please wait and try again.")});
  EXPECT_EQ(AccessRequests(), 1u);
}

TEST_F(AccessGateTest, ACheckGoneWhileTheBackendAnswersTouchesNothing) {
  FakeReply slow{200, R"({"can_start":false,"reason":"plan_expired"})"};
  slow.delay = std::chrono::milliseconds(200);
  backend_.SetReply("POST", kAccessPath, slow);
  // The backend service's attempt at full scale (5 s): shrunk to 250 ms it raced the 200 ms
  // answer, and on a loaded machine the timed-out attempt was sent again.
  const auto api = std::make_shared<ApiService>(auth_, online_);
  auto check = std::make_unique<VpnStartAccessCheck>(host_, api, deviceUid_, pass_);
  QCoro::Task<bool> task = check->_verifyVpnAccessBeforeStart(Server(7), nullptr);
  check.reset();
  EXPECT_FALSE(Await(std::move(task)));
  EXPECT_TRUE(host_.refusals.isEmpty());
  EXPECT_EQ(AccessRequests(), 1u);
}

}  // namespace
}  // namespace tovi::app
