// Error reports against the fake backend over real HTTPS, on a test clock.
#include "services/client_error_reporter.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>

#include "api_test_helpers.h"
#include "fake_backend.h"
#include "fake_network_service.h"
#include "memory_secure_store.h"
#include "scripted_identity_channel.h"
#include "services/settings_preferences_store.h"
#include "test_clock.h"
#include "tovi/app/build_settings.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using tools::FakeBackend;
using tools::FakeReply;

// Sends error reports through a real ApiService to the fake backend and checks how often they go
// out, what the body holds, and that the caller is never held up. report() gives nothing back, so
// the tests judge it by the requests the backend recorded, collected through Reports(). Time for
// the rate limit comes from clock_, which moves only when a test advances it, while waiting for
// arrivals uses real time.
constexpr TimeScale kFast{0.05};
constexpr char kPath[] = "/api/device/log-error";

class ClientErrorReporterTest : public ::testing::Test {
 protected:
  ClientErrorReporterTest() { backend_.SetReply("POST", kPath, FakeReply{200, "{}"}); }

  // Builds a reporter on the fixture's shared store, preferences and clock. Without an argument it
  // gets a working backend client; a test passes its own makeApi to make that step fail. The
  // default one captures the fixture, so it must not be called after the fixture is gone.
  ClientErrorReporter Reporter(ClientErrorReporter::MakeApi makeApi = {}) {
    if (!makeApi) {
      makeApi = [this] {
        auto auth = std::make_shared<AuthService>(
            secure_, QUrl(QString::fromStdString(backend_.BaseUrl())), online_, kFast);
        return std::make_unique<ApiService>(auth, online_, kFast);
      };
    }
    return ClientErrorReporter(DeviceIdentityService(preferences_, identity_.channel, kFast),
                               secure_, std::move(makeApi), clock_);
  }
  // Returns everything that arrived, surplus included, so callers must check the size themselves.
  // Running out of time is recorded as a failure but does not stop the test, since a function with
  // a return value cannot use ASSERT.
  std::vector<tools::RecordedRequest> Reports(size_t expected) {
    EXPECT_TRUE(
        testing::WaitUntil([&] { return backend_.Requests("POST", kPath).size() >= expected; }));
    // Long enough for one more, which must not come.
    testing::WaitUntil([] { return false; }, 200ms);
    return backend_.Requests("POST", kPath);
  }

  FakeBackend backend_;
  std::shared_ptr<testing::TestClock> clock_ = std::make_shared<testing::TestClock>();
  std::shared_ptr<testing::MemorySecureStore> secure_ =
      std::make_shared<testing::MemorySecureStore>();
  // Declared before preferences_, which needs its path; being destroyed after it, the directory
  // outlasts the store that uses it.
  QTemporaryDir dir_;
  std::shared_ptr<SettingsPreferencesStore> preferences_ =
      std::make_shared<SettingsPreferencesStore>(dir_.filePath(QStringLiteral("prefs.ini")));
  std::shared_ptr<testing::FakeNetworkService> online_ =
      std::make_shared<testing::FakeNetworkService>(true);
  testing::ScriptedIdentityChannel identity_{QStringLiteral("machine")};
};

TEST_F(ClientErrorReporterTest, OnePerTypeEveryFiveMinutesOnTheMonotonicClock) {
  ClientErrorReporter reporter = Reporter();
  reporter.report(QStringLiteral("vpn_start"), QStringLiteral("first"));
  reporter.report(QStringLiteral("probe"), QStringLiteral("other type, same moment"));
  clock_->advance(4min);
  // The limit belongs to the process: another reporter is held to it too. (So each test here
  // uses error types of its own.)
  Reporter().report(QStringLiteral("vpn_start"), QStringLiteral("dropped"));
  // A wall-clock step back changes nothing: the limit runs on the monotonic clock.
  clock_->setLocal(clock_->localNow().addDays(-1));
  // 4 min + 59 s = 4:59, still inside the limit.
  clock_->advance(59s);
  reporter.report(QStringLiteral("vpn_start"), QStringLiteral("dropped too: 4 min 59 s"));
  // Now 5:01 after the first report. The attempts dropped at 4:00 and 4:59 must not have restarted
  // the limit, or this one would be dropped as well.
  clock_->advance(2s);
  reporter.report(QStringLiteral("vpn_start"), QStringLiteral("sent at 5 min 1 s"));
  const auto reports = Reports(3);
  ASSERT_EQ(reports.size(), 3u);
  // Reports may arrive in any order, so they are compared without one; a multiset still shows a
  // message sent twice.
  std::multiset<std::string> messages;
  for (const auto& report : reports) messages.insert(nlohmann::json::parse(report.body)["message"]);
  EXPECT_EQ(messages,
            (std::multiset<std::string>{"first", "other type, same moment", "sent at 5 min 1 s"}));
}

TEST_F(ClientErrorReporterTest, FailedReportStillCounts) {
  backend_.SetReply("POST", kPath, FakeReply{500, R"({"message":"down"})"});
  ClientErrorReporter reporter = Reporter();
  reporter.report(QStringLiteral("t"), QStringLiteral("fails at the backend"));
  ASSERT_EQ(Reports(1).size(), 1u);
  clock_->advance(1min);
  reporter.report(QStringLiteral("t"), QStringLiteral("dropped"));
  // The first report already satisfies the count, so it is the extra wait inside Reports() that
  // would let a second one show up.
  EXPECT_EQ(Reports(1).size(), 1u);
}

TEST_F(ClientErrorReporterTest, BodyIsCutAndCleanOfSecrets) {
  // One marked value for each stored entry whose content must not leave in a report; the last sits
  // inside the user's JSON, as its uuid.
  secure_->values.insert(QStringLiteral("access_token"), QStringLiteral("acc-SECRET-1"));
  secure_->values.insert(QStringLiteral("refresh_token"), QStringLiteral("ref-SECRET-2"));
  secure_->values.insert(QStringLiteral("device_xray_client_uuid"), QStringLiteral("dev-SECRET-3"));
  secure_->values.insert(QStringLiteral("user"),
                         QStringLiteral(R"({"id":1,"uuid":"usr-SECRET-4"})"));
  ClientErrorReporter reporter = Reporter();
  // The UUID in the vless link is stored nowhere, so it has to be recognised by its form, in mixed
  // upper and lower case.
  const QString leak = QStringLiteral(
      "core said: token acc-SECRET-1 refresh ref-SECRET-2 id dev-SECRET-3 user usr-SECRET-4 "
      "vless://0F1E2D3C-4b5a-6978-8796-a5b4c3d2e1f0@host");
  reporter.report(QStringLiteral("leaky"), leak, QStringLiteral("stack acc-SECRET-1"), 502);
  // Each text is over its limit: the type is cut from 150 to 100 characters, the message from 5000
  // to 2000, the stack from 9000 to 8000.
  reporter.report(QString(150, QLatin1Char('t')), QString(5000, QLatin1Char('m')),
                  QString(9000, QLatin1Char('s')));
  reporter.report(QStringLiteral("no stack"), QStringLiteral("m"));
  const auto reports = Reports(3);
  ASSERT_EQ(reports.size(), 3u);
  // Keyed by type because arrival order is not fixed. ordered_json keeps the fields as they were
  // sent, which the key check at the end relies on; plain json would sort them.
  std::map<std::string, nlohmann::ordered_json> byType;
  for (const auto& report : reports) {
    const auto body = nlohmann::ordered_json::parse(report.body);
    byType[body["error_type"]] = body;
  }

  const auto& leaky = byType["leaky"];
  EXPECT_EQ(leaky["message"],
            "core said: token [removed] refresh [removed] id [removed] user [removed] "
            "vless://[removed]@host");
  EXPECT_EQ(leaky["stack_trace"], "stack [removed]");
  EXPECT_EQ(leaky["status_code"], 502);
  EXPECT_EQ(leaky["app_version"], build::kAppVersion);
  EXPECT_EQ(leaky["platform"], "windows");
  EXPECT_EQ(leaky["device_uid"].get<std::string>().size(), 64u);
  // Searches the raw bodies, so a leak in a field not checked above is found too.
  for (const auto& report : reports) EXPECT_EQ(report.body.find("SECRET"), std::string::npos);

  // Looked up by the shortened type: had it been sent uncut, this would create an empty entry and
  // the checks below would fail.
  const auto& cut = byType[std::string(100, 't')];
  EXPECT_EQ(cut["message"], std::string(2000, 'm'));
  EXPECT_EQ(cut["stack_trace"], std::string(8000, 's'));
  EXPECT_TRUE(cut["status_code"].is_null());

  const auto& bare = byType["no stack"];
  // A report without a stack leaves the field out, while a missing status code is still sent, as
  // null.
  EXPECT_FALSE(bare.contains("stack_trace"));
  EXPECT_TRUE(bare.contains("status_code"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : bare.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"device_uid", "platform", "app_version", "error_type",
                                            "status_code", "message"}));
}

TEST_F(ClientErrorReporterTest, CallerNeverWaitsNorSeesAFailure) {
  // The reply comes late enough that a caller who waited for it would be seen even on a loaded
  // machine, where setting the report out alone can take a good part of a second.
  FakeReply slow{200, "{}"};
  slow.delay = 2000ms;
  backend_.SetReply("POST", kPath, slow);
  ClientErrorReporter reporter = Reporter();
  QElapsedTimer timer;
  timer.start();
  reporter.report(QStringLiteral("slow"), QStringLiteral("m"));
  // The reply takes 2000 ms, so a caller that waited for it could not be back within 1000.
  EXPECT_LT(timer.elapsed(), 1000);

  // Nothing a sending meets reaches the caller: no backend client, a failing store.
  ClientErrorReporter broken =
      Reporter([]() -> std::unique_ptr<ApiService> { throw std::runtime_error("no client"); });
  // Types "a" and "b" are new to the limit; a type used shortly before would be dropped without
  // ever reaching the failure.
  EXPECT_NO_THROW(broken.report(QStringLiteral("a"), QStringLiteral("m")));
  secure_->failingKeys.insert(QStringLiteral("access_token"));
  // The reporter is a temporary, gone at the end of this statement, so whatever is still being
  // sent has to manage without it.
  EXPECT_NO_THROW(Reporter().report(QStringLiteral("b"), QStringLiteral("m")));
  // Only the slow one arrives: the others end quietly.
  EXPECT_EQ(Reports(1).size(), 1u);
}

}  // namespace
}  // namespace tovi::app
