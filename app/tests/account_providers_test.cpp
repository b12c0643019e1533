// The account page's holders against the fake backend over real HTTPS: account usage, the
// subscription history, the plans and the messenger link.
#include <gtest/gtest.h>

#include <memory>

#include "api_test_helpers.h"
#include "exceptions/error_messages.h"
#include "fake_backend.h"
#include "log_capture.h"
#include "providers/api_provider.h"
#include "providers/subscription_history_provider.h"
#include "providers/user_usage_provider.h"
#include "signed_in_backend.h"
#include "tovi/app/build_settings.h"
#include "utils/flight.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using tools::FakeBackend;
using tools::FakeReply;

constexpr char kUsagePath[] = "/api/user/usage-total";
constexpr char kHistoryPath[] = "/api/account/subscription-history";
constexpr char kPlansPath[] = "/api/plans";
constexpr char kLinkPath[] = "/api/settings/telegram-url";

// The delay holds a request open for 300 ms, long enough for a second call, or the holder's
// destruction, to fall inside it. With an immediate answer the overlap cases would prove little.
FakeReply Slow(FakeReply reply) {
  reply.delay = 300ms;
  return reply;
}

class AccountProvidersTest : public ::testing::Test {
 protected:
  std::shared_ptr<ApiService> Api() { return session_.Api(); }
  // The lambda captures the fixture, so a provider built from it must not call it after the case
  // ends. ApiProvider takes this factory, while the usage and history holders take the service
  // itself.
  ApiProvider::MakeApi MakeApi() {
    return [this] { return Api(); };
  }

  // No case is about a limit: the product's own, which a loaded machine's handshakes and the
  // replies' deliberate delays stay well within.
  testing::SignedInBackend session_{TimeScale{}};
  // A reference into session_, which must therefore be declared first: members are initialised in
  // declaration order.
  FakeBackend& backend_ = session_.backend;
};

TEST_F(AccountProvidersTest, AccountUsageLoadsOnceAtATimeAndKeepsItsValuesOnFailure) {
  UserUsageProvider usage(Api());
  int downloads = 0, devices = 0, errors = 0;
  QObject::connect(&usage, &UserUsageProvider::downloadBytesChanged, [&] { ++downloads; });
  QObject::connect(&usage, &UserUsageProvider::devicesCountChanged, [&] { ++devices; });
  QObject::connect(&usage, &UserUsageProvider::errorChanged, [&] { ++errors; });
  // Counts may come as numbers or as numeric strings, padded ones included: " 10 " gives 10 and
  // "3" gives 3.
  backend_.SetReply(
      "GET", kUsagePath,
      Slow(FakeReply{200, R"({"download_bytes":" 10 ","upload_bytes":2048,"devices_count":"3"})"}));
  // A QCoro task runs on call up to its first suspension, so the request is already in flight when
  // the second call arrives. That call returns without waiting for the first, which is why
  // isLoading() is still true after it.
  QCoro::Task<void> first = usage.loadUsage();
  Await(usage.loadUsage());  // dropped
  EXPECT_TRUE(usage.isLoading());
  Await(std::move(first));
  EXPECT_EQ(backend_.Requests("GET", kUsagePath).size(), 1u);
  EXPECT_EQ(usage.downloadBytes(), 10);
  EXPECT_EQ(usage.uploadBytes(), 2048);
  EXPECT_EQ(usage.devicesCount(), 3);
  // Units step by 1024: 2048 / 1024 = 2, shown with two decimals.
  EXPECT_EQ(UserUsageProvider::formatBytes(usage.uploadBytes()), QStringLiteral("2.00 KB"));

  testing::LogCapture log;
  // An answer of 200 with an unreadable count fails the whole load: the earlier 10 and 3 stay, the
  // user sees the generic text and only the log names the field.
  backend_.SetReply("GET", kUsagePath, FakeReply{200, R"({"devices_count":"many"})"});
  Await(usage.loadUsage());
  EXPECT_EQ(usage.errorText(), QString::fromUtf8(messages::kGeneric));
  EXPECT_EQ(usage.devicesCount(), 3);
  EXPECT_EQ(usage.downloadBytes(), 10);
  EXPECT_TRUE(log.all().contains(QStringLiteral(
      "UserUsageProvider.loadUsage failed: Invalid numeric value for devices_count.")))
      << log.all().toStdString();
  // Here the backend's own message reaches the user, unlike the parse failure above.
  backend_.SetReply("GET", kUsagePath, FakeReply{403, R"({"message":"Not yours."})"});
  Await(usage.loadUsage());
  EXPECT_EQ(usage.errorText(), QStringLiteral("Not yours."));
  // Only the first load moved the values from 0, so the two failed loads must not signal a change.
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(devices, 1);
  EXPECT_EQ(errors, 3);  // set, cleared at the next start, set again
}

TEST_F(AccountProvidersTest, HistoryKeepsTheBackendsOrderAndOneBadEntryFailsTheLoad) {
  SubscriptionHistoryProvider history(Api());
  int changes = 0;
  QObject::connect(&history, &SubscriptionHistoryProvider::itemsChanged, [&] { ++changes; });
  // The ids come as 2, then 1, so sorting by id would show. This answer wraps the list in "data";
  // the later ones are bare arrays, and both forms are read.
  backend_.SetReply("GET", kHistoryPath,
                    Slow(FakeReply{200, R"({"data":[{"id":2,"user_id":1,"plan_name":"Pro"},
                                                    {"id":1,"user_id":1,"notes":" "}]})"}));
  QCoro::Task<void> first = history.loadHistory();
  Await(history.loadHistory());  // dropped
  Await(std::move(first));
  EXPECT_EQ(backend_.Requests("GET", kHistoryPath).size(), 1u);
  ASSERT_EQ(history.items().size(), 2u);
  EXPECT_EQ(history.items()[0].id, 2);
  EXPECT_EQ(history.items()[0].planName, QStringLiteral("Pro"));
  EXPECT_EQ(history.items()[1].id, 1);
  EXPECT_EQ(changes, 1);

  testing::LogCapture log;
  // The entry with id 3 is valid, yet it is not taken either: the list is replaced whole or not at
  // all.
  backend_.SetReply("GET", kHistoryPath,
                    FakeReply{200, R"([{"id":3,"user_id":1},{"id":"x","user_id":1}])"});
  Await(history.loadHistory());
  EXPECT_EQ(history.items().size(), 2u);
  EXPECT_EQ(history.items()[0].id, 2);
  EXPECT_EQ(history.errorText(), QString::fromUtf8(messages::kGeneric));
  EXPECT_TRUE(log.all().contains(QStringLiteral(
      "SubscriptionHistoryProvider.loadHistory failed to parse one subscription item: ")));
  // Two log lines are expected for one failure: one for the entry, one for the load.
  EXPECT_TRUE(
      log.all().contains(QStringLiteral("SubscriptionHistoryProvider.loadHistory failed: ")));
  EXPECT_EQ(changes, 1);

  // An empty array is a success, not a failure: it clears the old items and the earlier error, and
  // signals the change.
  backend_.SetReply("GET", kHistoryPath, FakeReply{200, "[]"});
  Await(history.loadHistory());
  EXPECT_TRUE(history.items().empty());
  EXPECT_FALSE(history.error());
  EXPECT_EQ(changes, 2);
}

TEST_F(AccountProvidersTest, OverlappingPlanLoadsShareOneRequestAndItsPlans) {
  ApiProvider api(MakeApi());
  int loadingChanges = 0;
  QObject::connect(&api, &ApiProvider::isLoadingChanged, [&] { ++loadingChanges; });
  backend_.SetReply(
      "GET", kPlansPath,
      Slow(FakeReply{200, R"({"plans":[{"id":2,"name":"Pro"},{"id":1,"name":"Basic"}]})"}));
  // Both flights start before either is awaited, so the second call joins the load of the first.
  auto first = Flight<std::vector<Plan>>::start(api.getPlans());
  auto second = Flight<std::vector<Plan>>::start(api.getPlans());
  EXPECT_TRUE(api.isLoading());
  const std::vector<Plan> plans = Await(first->result());
  EXPECT_EQ(Await(second->result()), plans);
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].name, QStringLiteral("Pro"));
  EXPECT_EQ(plans[1].name, QStringLiteral("Basic"));
  EXPECT_EQ(backend_.Requests("GET", kPlansPath).size(), 1u);
  EXPECT_FALSE(api.isLoading());
  // Once to true and once to false; a second load of its own would add to the count.
  EXPECT_EQ(loadingChanges, 2);

  // A failure is no error to the caller: an empty list.
  testing::LogCapture log;
  // The first plan is readable, but the bad price in the second drops both. The plans loaded
  // earlier are not returned in their place.
  backend_.SetReply("GET", kPlansPath, FakeReply{200, R"([{"id":1},{"id":2,"price_cents":"x"}])"});
  EXPECT_TRUE(Await(api.getPlans()).empty());
  EXPECT_TRUE(
      log.all().contains(QStringLiteral("ApiProvider.getPlans: failed to parse one plan: ")));
  EXPECT_TRUE(log.all().contains(QStringLiteral("ApiProvider.getPlans failed: ")));
  backend_.SetReply("GET", kPlansPath, FakeReply{500, "{}"});
  EXPECT_TRUE(Await(api.getPlans()).empty());
  EXPECT_FALSE(api.isLoading());
}

TEST_F(AccountProvidersTest, PlanLoadOutlivesItsHolder) {
  auto api = std::make_unique<ApiProvider>(MakeApi());
  backend_.SetReply("GET", kPlansPath, Slow(FakeReply{200, R"([{"id":1}])"}));
  QCoro::Task<std::vector<Plan>> loading = api->getPlans();
  // The holder goes while its request is still delayed, so the coroutine must finish without
  // touching it.
  api.reset();
  EXPECT_EQ(Await(std::move(loading)).size(), 1u);
}

// The link the backend gives is taken only as an absolute https address with a host, and
// kept only when it came from the backend: until then every ask goes to the backend again.
TEST_F(AccountProvidersTest, MessengerLinkTable) {
  ApiProvider api(MakeApi());
  const QUrl fallback(QString::fromUtf8(build::kMessengerUrl));
  testing::LogCapture log;
  size_t asks = 0;
  // Each ask must add exactly one request, so a fallback kept by mistake would fail the count on
  // the next ask.
  const auto ask = [&](FakeReply reply) {
    backend_.SetReply("GET", kLinkPath, std::move(reply));
    const QUrl link = Await(api.getTelegramUri());
    EXPECT_EQ(backend_.Requests("GET", kLinkPath).size(), ++asks);
    return link;
  };
  FakeReply dropped;
  dropped.dropConnection = true;
  EXPECT_EQ(ask(dropped), fallback);  // offline
  // The link in the body is well formed, but a failed status rules it out.
  EXPECT_EQ(ask(FakeReply{500, R"({"url":"https://t.me/a"})"}), fallback);
  EXPECT_EQ(ask(FakeReply{200, R"({"url":""})"}), fallback);
  // None of the three answers so far is logged as a bad link: an empty one counts as not set.
  EXPECT_FALSE(log.all().contains(QStringLiteral("ApiProvider.getTelegramUri")));
  for (const char* bad :
       {"http://t.me/a", "//t.me/a", "t.me/a", "/a", "javascript:alert(1)", "file:///etc/passwd",
        "tg://resolve?domain=a", "https:///a", "https://", "https://exa mple.com/"}) {
    const std::string body = std::string(R"({"url":")") + bad + "\"}";
    EXPECT_EQ(ask(FakeReply{200, body}), fallback) << bad;
    // The log grows over the loop, so only its last line belongs to this link.
    EXPECT_TRUE(log.lines.last().startsWith(
        QStringLiteral("ApiProvider.getTelegramUri: the backend's link is not an absolute https")))
        << bad;
  }
  // Spaces around the link are trimmed. This ask has to follow all the failing ones, because an
  // accepted link ends the requests.
  EXPECT_EQ(ask(FakeReply{200, R"({"url":" https://t.me/tovi_channel "})"}),
            QUrl(QStringLiteral("https://t.me/tovi_channel")));
  // Kept for the process: another holder, an offline backend, a new link: no more asks.
  backend_.SetReply("GET", kLinkPath, FakeReply{200, R"({"url":"https://t.me/other"})"});
  // A new holder returns the old link, so it is kept outside the holder.
  EXPECT_EQ(Await(ApiProvider(MakeApi()).getTelegramUri()),
            QUrl(QStringLiteral("https://t.me/tovi_channel")));
  EXPECT_EQ(backend_.Requests("GET", kLinkPath).size(), asks);
}

TEST(ApiProviderLinkTest, AcceptedLinks) {
  // The scheme is compared without regard to case, and a port, query, fragment or user name does
  // not rule a link out.
  for (const char* good :
       {"https://t.me/a", "HTTPS://T.ME/a", "https://t.me:8443/a?b=c#d", "https://user@t.me/a"}) {
    EXPECT_TRUE(ApiProvider::_acceptedLink(QString::fromUtf8(good))) << good;
  }
}

}  // namespace
}  // namespace tovi::app
