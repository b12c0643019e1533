// The account page's controller over the real holders against the fake backend: the current
// plan, the price and date texts in every language, one request round per refresh, the log
// export's notices, "Upgrade Plan", and a page that goes while its load runs.
#include "ui/account/account_page_controller.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <time.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "account_holders.h"
#include "api_test_helpers.h"
#include "held_reply.h"
#include "process_events.h"
#include "test_clock.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::AccountHolders;
using testing::Await;
using testing::ProcessEventsUntil;

// A null id makes a plan that can only be found by its key. The fields not set here keep the
// defaults of Plan.
Plan MakePlan(std::optional<std::int64_t> id, const char* key, const char* name) {
  Plan plan;
  plan.id = id;
  plan.key = QString::fromUtf8(key);
  plan.name = QString::fromUtf8(name);
  return plan;
}

User MakeUser(std::optional<std::int64_t> planId) {
  User user;
  user.id = 1;
  user.planId = planId;
  return user;
}

// label -> value of a card's rows.
QMap<QString, QString> Rows(const QVariantList& rows) {
  // A label that occurs twice keeps its last value, so tests that care about the number of rows
  // count the list itself. A label that is missing reads as an empty string, which differs from
  // the "NA" and "N/A" texts of a row without a value.
  QMap<QString, QString> byLabel;
  for (const QVariant& row : rows) {
    const QVariantMap map = row.toMap();
    byLabel.insert(map.value("label").toString(), map.value("value").toString());
  }
  return byLabel;
}

// The plan id 7 is looked for among the ids of all plans first, and only then as the text "7"
// among the keys. That is why {keySeven, idSeven} gives "Id seven" although the key match stands
// earlier in the list. Within one kind of match the earlier plan wins, and "07" or " 7" is no
// match because the key is compared as text, not as a number.
TEST(AccountPageRulesTest, TheCurrentPlanIsFoundByIdThenByKey) {
  const Plan basic = MakePlan(3, "basic", "Basic");
  const Plan keySeven = MakePlan(11, "7", "Key seven");
  const Plan idSeven = MakePlan(7, "pro", "Id seven");
  const Plan secondIdSeven = MakePlan(7, "pro2", "Second id seven");
  const Plan secondKeySeven = MakePlan(12, "7", "Second key seven");
  const Plan noId = MakePlan(std::nullopt, "7", "No id, key seven");
  struct Case {
    const char* name;
    std::optional<User> user;
    std::vector<Plan> plans;
    std::optional<QString> expected;
  };
  const std::vector<Case> cases = {
      {"no user", std::nullopt, {idSeven}, std::nullopt},
      {"no plan id", MakeUser(std::nullopt), {idSeven, keySeven, noId}, std::nullopt},
      {"no plans", MakeUser(7), {}, std::nullopt},
      {"by id", MakeUser(7), {basic, idSeven}, "Id seven"},
      {"by key when no id matches", MakeUser(7), {basic, keySeven}, "Key seven"},
      {"a plan without id, by key", MakeUser(7), {noId}, "No id, key seven"},
      {"the earlier of two ids", MakeUser(7), {idSeven, secondIdSeven}, "Id seven"},
      {"the earlier of two keys", MakeUser(7), {keySeven, secondKeySeven}, "Key seven"},
      {"an id wins over an earlier key", MakeUser(7), {keySeven, idSeven}, "Id seven"},
      {"the key is the decimal text exactly",
       MakeUser(7),
       {MakePlan(1, "07", "a"), MakePlan(2, " 7", "b")},
       std::nullopt},
      {"neither matches", MakeUser(7), {basic}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Plan> plan = AccountPageController::_resolveCurrentPlan(c.user, c.plans);
    // Only the names are compared, so every plan in the cases needs a name of its own to show
    // which one was picked.
    EXPECT_EQ(plan ? std::optional<QString>(plan->name) : std::nullopt, c.expected);
  }
}

// The amounts are whole cents: 999 becomes 9.99 and 5 becomes 0.05, with the zeros filled in.
// Large amounts get no group separators, as 123456789 shows. Without a currency the separating
// space stays, so 250 gives "2.50 " with a blank at its end.
TEST(AccountPageRulesTest, PricesHaveTwoDecimalsAndTheCurrencyUpperCasedInEveryLocale) {
  struct Case {
    qint64 cents;
    std::optional<QString> currency;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {999, QStringLiteral("usd"), "9.99 USD"},
      {0, QStringLiteral("eur"), "0.00 EUR"},
      {5, QStringLiteral("Usd"), "0.05 USD"},
      {100000, QStringLiteral("irr"), "1000.00 IRR"},
      {123456789, QStringLiteral("rub"), "1234567.89 RUB"},
      {250, std::nullopt, "2.50 "},
  };
  // Persian and Arabic digits or a decimal comma would come from the locale.
  for (const char* locale : {"en", "fa", "ar", "ru"}) {
    QLocale::setDefault(QLocale(QString::fromLatin1(locale)));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(locale) + " " + c.expected);
      EXPECT_EQ(AccountPageController::_priceText(c.cents, c.currency), QLatin1String(c.expected));
    }
  }
  // The default locale belongs to the whole process; it is set to C here so that later tests do
  // not run under the last one of the loop.
  QLocale::setDefault(QLocale::c());
}

// Gives each test a new controller wired to real holders, which talk to a fake backend. Everything
// the page would do outside the process is replaced or redirected: links are recorded, shares go
// to a fake, and log files stay in temporary folders under a fixed clock. A test calls SignIn
// itself when it needs a user, because some cases are about having none.
class AccountPageControllerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // +03:30 all year: a UTC time is seen to move.
    qputenv("TZ", "Asia/Tehran");
    ::tzset();
  }

  void SetUp() override {
    controller_ = std::make_unique<AccountPageController>();
    controller_->setAuth(&holders_.auth);
    controller_->setApi(&holders_.api);
    controller_->setUserUsage(&holders_.userUsage);
    controller_->setDeviceUsage(&holders_.deviceUsage);
    controller_->setHistory(&holders_.history);
    controller_->setTheme(&holders_.theme);
    controller_->setSnackBars(&holders_.snackBars);
    controller_->setNavigation(&holders_.navigation);
    // Logs are read from below support_ and exports are written to temp_. Keeping the two apart
    // lets a test judge an export by the contents of temp_ alone.
    controller_->setLogExport(std::make_shared<LogExportService>(FileLogger(support_.path()),
                                                                 sharer_, temp_.path(), clock_));
    // Records the link and reports success or failure as opens_ says at the time of the call, so a
    // test can switch to a failing opener without setting a new one.
    controller_->setUrlOpener([this](const QUrl& link) {
      opened_ << link;
      return opens_;
    });
  }

  // Only the holders are asked, not the controller: a test may have destroyed it already, and the
  // holders' loads go on without it.
  void TearDown() override {
    // Loads still on their way are not left to a backend that goes.
    ProcessEventsUntil([&] {
      return !holders_.userUsage.isLoading() && !holders_.deviceUsage.isLoading() &&
             !holders_.history.isLoading() && !holders_.api.isLoading();
    });
  }

  // The replies must be in place before the stored session is loaded, since the load has to end
  // with a user. A test that counts all requests clears the backend's record after this call.
  void SignIn() {
    holders_.ServeFullAccount();
    Await(holders_.auth.loadFromStorage());
    ASSERT_TRUE(holders_.auth.user().has_value());
  }

  // The texts of the snack bars shown and waiting, in order.
  QStringList Notices() {
    QStringList texts;
    // Reading a notice also dismisses it, which brings up the next one until none is left. Each
    // call therefore returns only the notices that came since the last call.
    while (holders_.snackBars.visible()) {
      texts << holders_.snackBars.text();
      holders_.snackBars.dismiss();
    }
    return texts;
  }

  void WriteLog(const char* name) {
    const QDir logs(QDir(support_.path()).filePath(QStringLiteral("logs")));
    ASSERT_TRUE(QDir().mkpath(logs.path()));
    QFile file(logs.filePath(QString::fromLatin1(name)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("a line\n");
  }

  class Sharer : public FileSharer {
   public:
    QCoro::Task<void> share(FileShare share) override {
      // Thrown inside the coroutine, the error reaches the caller when it awaits the task, as it
      // would from a share that fails while it runs.
      if (fails) throw std::runtime_error("the share facility is gone");
      // The files are added, not the calls, so the size of the list is the number of files handed
      // over so far in the test.
      shared << share.files;
      co_return;
    }
    bool fails = false;
    QStringList shared;
  };

  // The product's own limits: no case here is about one, and shrunk ones raced the backend's
  // answers on a loaded machine.
  AccountHolders holders_{TimeScale{}};
  QTemporaryDir support_;
  QTemporaryDir temp_;
  std::shared_ptr<Sharer> sharer_ = std::make_shared<Sharer>();
  // The fixed time ends up in the name of an exported file: 9:05:02 on 7 March 2025 gives
  // "2025-03-07_09-05-02".
  std::shared_ptr<testing::TestClock> clock_ =
      std::make_shared<testing::TestClock>(QDateTime(QDate(2025, 3, 7), QTime(9, 5, 2)));
  QList<QUrl> opened_;
  bool opens_ = true;
  // Declared last and so destroyed first: the controller holds plain pointers to the holders
  // above, and its link opener uses the fixture's members.
  std::unique_ptr<AccountPageController> controller_;
};

TEST_F(AccountPageControllerTest, ARefreshAsksTheBackendOnceForEachCardAndShowsTheAnswers) {
  SignIn();
  // Drops the requests made while signing in, so that the counts below, the total included, belong
  // to the refresh alone.
  holders_.backend.ClearRequests();
  std::vector<bool> refreshing;
  QObject::connect(controller_.get(), &AccountPageController::viewChanged, controller_.get(), [&] {
    // The signal also comes for changes other than the refreshing state, so only a value that
    // differs from the last one is kept. The expected {true, false} then means that the state went
    // on once and off once, with no flicker between.
    if (refreshing.empty() || refreshing.back() != controller_->refreshing()) {
      refreshing.push_back(controller_->refreshing());
    }
  });

  Await(controller_->refreshPage());

  EXPECT_EQ(refreshing, (std::vector<bool>{true, false}));
  EXPECT_EQ(holders_.Count("GET", testing::kPlansPath), 1u);
  EXPECT_EQ(holders_.Count("GET", testing::kUsageTotalPath), 1u);
  EXPECT_EQ(holders_.Count("POST", testing::kDeviceUsagePath), 1u);
  EXPECT_EQ(holders_.Count("GET", testing::kHistoryPath), 1u);
  // Somebody is signed in: the session is not restored again.
  EXPECT_EQ(holders_.Count("GET", testing::kMePath), 0u);
  // The total closes the gap the counts by path leave open: with one request for each of the four
  // cards, there is no room for a request to any other path.
  EXPECT_EQ(holders_.backend.Requests().size(), 4u);

  EXPECT_EQ(controller_->headerName(), "Mina Karimi");
  QStringList chips;
  for (const QVariant& chip : controller_->headerChips()) chips << chip.toMap()["text"].toString();
  EXPECT_EQ(chips, (QStringList{"active", "Pro Monthly", "Administrator"}));
  const QVariantMap usage = controller_->accountUsageCard();
  EXPECT_FALSE(usage["loading"].toBool());
  QStringList tiles;
  for (const QVariant& tile : usage["tiles"].toList()) tiles << tile.toMap()["value"].toString();
  EXPECT_EQ(tiles, (QStringList{"5.00 GB", "1.00 GB", "3", "6.00 GB"}));
  const QMap<QString, QString> plan = Rows(controller_->planRows());
  EXPECT_EQ(plan["Plan"], "Pro Monthly");
  EXPECT_EQ(plan["Interval"], "month");
  EXPECT_EQ(plan["Traffic Limit"], "100.00 GB");
  EXPECT_EQ(plan["Price"], "9.99 USD");
  EXPECT_EQ(plan["Subscription"], "active");
  EXPECT_EQ(controller_->upgradeLabel(), "Upgrade Plan");
}

TEST_F(AccountPageControllerTest, ARefreshWhileTheDeviceLoadRunsNeitherRepeatsNorWaitsForIt) {
  SignIn();
  // The device's usage is answered only once the refresh has ended.
  testing::HeldReply usage(tools::FakeReply{200, testing::kDeviceUsage});
  // The held reply has to be set before the load starts, or the load would get the ready answer of
  // the full account and could end before the refresh begins.
  usage.Serve(holders_.backend, "POST", testing::kDeviceUsagePath);
  QCoro::Task<void> running = holders_.deviceUsage.loadUsage();
  ASSERT_TRUE(holders_.deviceUsage.isLoading());
  // The load's request is at the backend (it reads the device's id first, then opens its
  // connection): a refresh that repeated it would be a second one.
  ASSERT_TRUE(ProcessEventsUntil([&] { return usage.Arrived() == 1u; }));

  // That this returns at all while the reply is still held shows that the refresh does not wait
  // for the device's load. The checks after it confirm that the load is still running and that its
  // card says so.
  Await(controller_->refreshPage());
  EXPECT_TRUE(holders_.deviceUsage.isLoading());
  EXPECT_TRUE(controller_->deviceUsageCard()["loading"].toBool());
  usage.Release();
  Await(std::move(running));
  // Whatever the refresh started has ended too, so a repeat would have been seen.
  ASSERT_TRUE(ProcessEventsUntil([&] { return !holders_.deviceUsage.isLoading(); }));
  EXPECT_EQ(holders_.Count("POST", testing::kDeviceUsagePath), 1u);
}

TEST_F(AccountPageControllerTest, WithNobodySignedInTheLoadRestoresTheSessionFirst) {
  holders_.ServeFullAccount();
  // The texts before the load are those of a page without a user. They are checked first so that
  // the later values can only come from the restored session.
  EXPECT_FALSE(controller_->hasUser());
  EXPECT_EQ(controller_->headerName(), "Account");
  EXPECT_EQ(controller_->headerEmail(), "No email available");

  Await(controller_->loadPage());
  EXPECT_EQ(holders_.Count("GET", testing::kMePath), 1u);
  EXPECT_TRUE(controller_->hasUser());
  EXPECT_EQ(controller_->headerEmail(), "mina.karimi@example.com");
  EXPECT_EQ(controller_->currentPlan()->name, "Pro Monthly");
}

// The failed plans request still counts as one made, but the page shows it as a missing plan and
// not as an error. The usage and history cards do report errors, so the two ways of failing are
// checked side by side.
TEST_F(AccountPageControllerTest, NoUserAndFailedPlansShowTheFallbacks) {
  holders_.ServeNoUserPlansFailed();
  Await(controller_->loadPage());
  EXPECT_EQ(holders_.Count("GET", testing::kPlansPath), 1u);

  EXPECT_FALSE(controller_->hasUser());
  QStringList chips;
  for (const QVariant& chip : controller_->headerChips()) chips << chip.toMap()["text"].toString();
  EXPECT_EQ(chips, (QStringList{"No subscription", "No active plan"}));
  EXPECT_TRUE(controller_->profileRows().isEmpty());
  EXPECT_TRUE(controller_->dateRows().isEmpty());
  const QMap<QString, QString> plan = Rows(controller_->planRows());
  EXPECT_EQ(plan["Plan"], "No active plan");
  for (const char* label : {"Interval", "Traffic Limit", "Price", "Subscription"}) {
    EXPECT_EQ(plan[label], "NA") << label;
  }
  // getPlans answers an empty list: the red text is for a load that throws.
  EXPECT_EQ(controller_->plansError(), "");
  EXPECT_EQ(controller_->accountUsageCard()["error"].toString(),
            "Your session has expired. Please sign in again.");
  EXPECT_EQ(controller_->historyCard()["state"].toString(), "error");
}

// The plan id 99 belongs to no plan, by id or by key, so the subscription text alone decides the
// row. Only the exact "active" gives "Assigned plan"; "Active" with a capital does not. The
// header's chip does not follow this rule and says "No active plan" in all three cases.
TEST_F(AccountPageControllerTest, ThePlanRowWithoutACurrentPlanHangsOnTheExactSubscriptionText) {
  SignIn();
  struct Case {
    const char* subscription;
    const char* expected;
  };
  for (const Case& c : {Case{"active", "Assigned plan"}, Case{"Active", "No active plan"},
                        Case{"expired", "No active plan"}}) {
    SCOPED_TRACE(c.subscription);
    QByteArray account(testing::kAdminAccount);
    // A replace that finds nothing changes nothing and reports nothing, so these patterns must
    // match the account's JSON text to the letter, spaces included.
    account.replace("\"subscription\":\"active\"",
                    "\"subscription\":\"" + QByteArray(c.subscription) + "\"");
    account.replace("\"plan_id\":7", "\"plan_id\":99");
    holders_.backend.SetReply("GET", testing::kMePath,
                              tools::FakeReply{200, account.toStdString()});
    // Fetches the account again, which makes the edited reply the current user before the page is
    // loaded.
    Await(holders_.auth.tryAutoLogin());
    Await(controller_->loadPage());
    EXPECT_EQ(Rows(controller_->planRows())["Plan"], QLatin1String(c.expected));
    EXPECT_EQ(controller_->headerChips().value(1).toMap()["text"].toString(), "No active plan");
  }
}

TEST_F(AccountPageControllerTest, DatesAreLocalMinutesWithAsciiDigitsInEveryLanguage) {
  SignIn();
  struct Case {
    std::optional<QString> text;
    const char* expected;
  };
  // With local time at +03:30, 05:35 UTC is shown as 09:05, while a text without a zone is taken
  // as local already. Seconds are cut, not rounded: 09:05:59 stays 09:05. 22:00 at -05:00 is 03:00
  // UTC, so 06:30 local time on the next day, here in the next year. An empty or null date gives
  // "N/A", and a text that is no date is shown as it is.
  const std::vector<Case> cases = {
      {QStringLiteral("2024-03-07T05:35:00Z"), "2024-03-07  09:05"},
      {QStringLiteral("2024-03-07T09:05:00"), "2024-03-07  09:05"},
      {QStringLiteral("2024-03-07T09:05:59.123456+03:30"), "2024-03-07  09:05"},
      {QStringLiteral("2024-12-31T22:00:00-05:00"), "2025-01-01  06:30"},
      {QStringLiteral(""), "N/A"},
      {std::nullopt, "N/A"},
      {QStringLiteral("soon"), "soon"},
  };
  for (const char* language : {"en", "fa", "ar", "ru"}) {
    holders_.theme.changeLanguage(QString::fromLatin1(language));
    QLocale::setDefault(QLocale(QString::fromLatin1(language)));
    // The rows are keyed by their translated labels, so the labels to look up must come from the
    // same language as the page.
    const AppLocalizations& texts = lookupAppLocalizations(QString::fromLatin1(language));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(language) + " " + c.text.value_or("null").toStdString());
      QByteArray account(testing::kAdminAccount);
      account.replace("\"subscription_canceled_at\":null",
                      "\"subscription_canceled_at\":" +
                          (c.text ? "\"" + c.text->toUtf8() + "\"" : QByteArray("null")));
      holders_.backend.SetReply("GET", testing::kMePath,
                                tools::FakeReply{200, account.toStdString()});
      Await(holders_.auth.tryAutoLogin());
      const QMap<QString, QString> rows = Rows(controller_->dateRows());
      EXPECT_EQ(rows[texts.text("canceledAt")], QLatin1String(c.expected));
      EXPECT_EQ(rows[texts.text("startedAt")], "2025-01-05  12:00");
    }
  }
  QLocale::setDefault(QLocale::c());
}

// The second entry has no plan name, end date, currency or traffic limit to show, so it covers the
// replacement text of each of these fields.
TEST_F(AccountPageControllerTest, HistoryEntriesInTheHoldersOrderWithTheirRows) {
  SignIn();
  Await(controller_->loadPage());
  const QVariantMap card = controller_->historyCard();
  ASSERT_EQ(card["state"].toString(), "items");
  const QVariantList entries = card["entries"].toList();
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[0].toMap()["title"].toString(), "Pro Monthly");
  const QMap<QString, QString> first = Rows(entries[0].toMap()["rows"].toList());
  EXPECT_EQ(first["Status"], "active");
  EXPECT_EQ(first["Started At"], "2025-06-05  12:00");
  EXPECT_EQ(first["Price"], "9.99 USD");
  EXPECT_EQ(first["Traffic Limit"], "100.00 GB");
  EXPECT_EQ(first["Notes"], "Renewed by card");
  EXPECT_EQ(entries[1].toMap()["title"].toString(), "Unknown Plan");
  const QVariantList secondRows = entries[1].toMap()["rows"].toList();
  const QMap<QString, QString> second = Rows(secondRows);
  EXPECT_EQ(second["Ends At"], "N/A");
  EXPECT_EQ(second["Price"], "0.00 ");
  EXPECT_EQ(second["Traffic Limit"], "NA");
  // Notes of blanks only have no row.
  EXPECT_EQ(secondRows.size(), 5);
  EXPECT_FALSE(second.contains("Notes"));

  // A reload while items are held keeps them instead of the spinner.
  holders_.backend.SetReply("GET", testing::kHistoryPath,
                            tools::FakeReply{200, testing::kHistory, "application/json", 300ms});
  QCoro::Task<void> reload = holders_.history.loadHistory();
  ASSERT_TRUE(holders_.history.isLoading());
  EXPECT_EQ(controller_->historyCard()["state"].toString(), "items");
  Await(std::move(reload));
}

TEST_F(AccountPageControllerTest, SaveLogsSaysWhereTheFileWentOrWhyNot) {
  SignIn();
  // No log files: nothing was saved.
  Await(controller_->saveLogsTask());
  EXPECT_EQ(Notices(), QStringList{"No log files were saved."});
  EXPECT_TRUE(QDir(temp_.path()).isEmpty());

  WriteLog("app.log");
  Await(controller_->saveLogsTask());
  // The expected name carries the test clock's time, so it is the same on every run.
  const QString saved = temp_.filePath(QStringLiteral("tovi_vpn_logs_2025-03-07_09-05-02.log"));
  EXPECT_EQ(Notices(), QStringList{"Logs saved to " + saved});
  EXPECT_TRUE(QFile::exists(saved));
  EXPECT_FALSE(controller_->isExportingLogs());

  // The temporary folder is gone.
  controller_->setLogExport(std::make_shared<LogExportService>(
      FileLogger(support_.path()), sharer_, temp_.filePath(QStringLiteral("missing")), clock_));
  Await(controller_->saveLogsTask());
  const QStringList failed = Notices();
  ASSERT_EQ(failed.size(), 1);
  // Only the start of the notice is compared; what follows the path is left open.
  EXPECT_TRUE(failed[0].startsWith("Unable to save logs: Cannot create file, path = '" +
                                   temp_.filePath(QStringLiteral("missing"))))
      << failed[0].toStdString();
  // A failed export has to clear this state just as a finished one does, or the page would go on
  // showing an export that has ended.
  EXPECT_FALSE(controller_->isExportingLogs());
}

TEST_F(AccountPageControllerTest, ShareLogsNoticesAndTheAdministratorCheckAtThePress) {
  SignIn();
  Await(controller_->shareLogsTask());
  EXPECT_EQ(Notices(), QStringList{"No log files are available."});

  WriteLog("app.log");
  Await(controller_->shareLogsTask());
  // A share that succeeds shows no notice, unlike a save, which has to say where the file went.
  EXPECT_EQ(Notices(), QStringList{});
  EXPECT_EQ(sharer_->shared.size(), 1);

  sharer_->fails = true;
  Await(controller_->shareLogsTask());
  EXPECT_EQ(Notices(), QStringList{"Unable to share logs: the share facility is gone"});

  // No longer an administrator: both actions do nothing.
  const qsizetype exported = QDir(temp_.path()).entryList(QDir::Files).size();
  QByteArray account(testing::kAdminAccount);
  account.replace("\"is_admin\":true", "\"is_admin\":false");
  holders_.backend.SetReply("GET", testing::kMePath, tools::FakeReply{200, account.toStdString()});
  Await(holders_.auth.tryAutoLogin());
  EXPECT_FALSE(controller_->isAdmin());
  // The sharer works again, so a share that got past the administrator check would show up in its
  // list and not merely fail.
  sharer_->fails = false;
  Await(controller_->shareLogsTask());
  Await(controller_->saveLogsTask());
  EXPECT_EQ(Notices(), QStringList{});
  EXPECT_EQ(sharer_->shared.size(), 1);
  EXPECT_EQ(QDir(temp_.path()).entryList(QDir::Files).size(), exported);
}

// Nobody is signed in here: the link is asked for and opened without a user.
TEST_F(AccountPageControllerTest, UpgradePlanOpensTheBackendsLinkOrSaysItCouldNot) {
  holders_.backend.SetReply("GET", testing::kTelegramPath,
                            tools::FakeReply{200, R"({"url":"https://t.me/tovi_test"})"});
  Await(controller_->openSubscribeTelegramLink());
  EXPECT_EQ(opened_, QList<QUrl>{QUrl("https://t.me/tovi_test")});
  EXPECT_EQ(Notices(), QStringList{});

  opens_ = false;
  Await(controller_->openSubscribeTelegramLink());
  // The second link was handed to the opener too, so the notice comes from the opener's refusal
  // and not from a link that was never tried.
  EXPECT_EQ(opened_.size(), 2);
  EXPECT_EQ(Notices(), QStringList{"Could not open Telegram."});
}

TEST_F(AccountPageControllerTest, APageThatGoesWhileItLoadsIsLeftAlone) {
  SignIn();
  holders_.backend.SetReply("GET", testing::kPlansPath,
                            tools::FakeReply{200, testing::kPlans, "application/json", 300ms});
  controller_->start();
  controller_->start();  // once per page
  // The page must go while the plans request is under way; destroying it before the request
  // starts, or after it ends, would not test the case.
  ASSERT_TRUE(ProcessEventsUntil([&] { return holders_.api.isLoading(); }));
  controller_.reset();
  // The holder's load runs on to its end without the page. One request in all shows that the
  // second start() did nothing, and no visible notice shows that nothing was reported for a page
  // that is gone.
  ASSERT_TRUE(ProcessEventsUntil([&] { return !holders_.api.isLoading(); }));
  EXPECT_EQ(holders_.Count("GET", testing::kPlansPath), 1u);
  EXPECT_FALSE(holders_.snackBars.visible());
}

}  // namespace
}  // namespace tovi::app
