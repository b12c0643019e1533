// This device's usage holder against the fake backend over real HTTPS, on a test clock: the
// speed rules, the loading pattern, the refresh cadence and the texts under a Persian locale.
#include "providers/device_usage_provider.h"

#include <QDateTime>
#include <QLocale>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <ostream>

#include "api_test_helpers.h"
#include "exceptions/error_messages.h"
#include "fake_backend.h"
#include "log_capture.h"
#include "memory_preferences_store.h"
#include "providers/user_usage_provider.h"
#include "scripted_identity_channel.h"
#include "signed_in_backend.h"
#include "test_clock.h"
#include "utils/date_text.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using tools::FakeBackend;
using tools::FakeReply;

constexpr TimeScale kFast{0.05};
constexpr char kPath[] = "/api/device/usage";

FakeReply Usage(long long download, long long upload) {
  return FakeReply{200, "{\"download_bytes\":" + std::to_string(download) +
                            ",\"upload_bytes\":" + std::to_string(upload) + "}"};
}

// Counts every change signal of the holder.
struct Signals {
  explicit Signals(DeviceUsageProvider& usage) {
    const auto count = [&](auto signal, int& counter) {
      QObject::connect(&usage, signal, [&counter] { ++counter; });
    };
    count(&DeviceUsageProvider::isLoadingChanged, loading);
    count(&DeviceUsageProvider::errorChanged, error);
    count(&DeviceUsageProvider::downloadBytesChanged, downloadBytes);
    count(&DeviceUsageProvider::uploadBytesChanged, uploadBytes);
    count(&DeviceUsageProvider::downloadSpeedChanged, downloadSpeed);
    count(&DeviceUsageProvider::uploadSpeedChanged, uploadSpeed);
    count(&DeviceUsageProvider::sessionActiveChanged, session);
  }
  int loading = 0, error = 0, downloadBytes = 0, uploadBytes = 0, downloadSpeed = 0,
      uploadSpeed = 0, session = 0;
};

class DeviceUsageProviderTest : public ::testing::Test {
 protected:
  std::unique_ptr<DeviceUsageProvider> Provider(TimeScale scale = {}) {
    return std::make_unique<DeviceUsageProvider>(
        DeviceIdentityService(preferences_, identity_.channel, kFast), session_.Api(), clock_,
        scale);
  }
  void Load(DeviceUsageProvider& usage, FakeReply reply) {
    backend_.SetReply("POST", kPath, std::move(reply));
    Await(usage.loadUsage());
  }

  // The usage call's own limit unscaled (8 s): the backend's delays, which make loads overlap,
  // stay far inside it however slow the machine; scaled it was 400 ms against a 300 ms delay.
  testing::SignedInBackend session_{TimeScale{}};
  FakeBackend& backend_ = session_.backend;
  std::shared_ptr<testing::MemoryPreferencesStore> preferences_ =
      std::make_shared<testing::MemoryPreferencesStore>();
  testing::ScriptedIdentityChannel identity_{QStringLiteral("machine")};
  std::shared_ptr<testing::TestClock> clock_ = std::make_shared<testing::TestClock>();
};

TEST_F(DeviceUsageProviderTest, SpeedTimelineOnTheMonotonicClock) {
  auto usage = Provider();
  Signals count(*usage);
  const auto tick = [&](std::chrono::milliseconds step, FakeReply reply) {
    clock_->advance(step);
    Load(*usage, std::move(reply));
    EXPECT_FALSE(usage->error()) << usage->errorText().toStdString();
  };

  // First sample: totals, no speed yet.
  tick(0ms, Usage(1000, 500));
  EXPECT_EQ(usage->downloadBytes(), 1000);
  EXPECT_EQ(usage->uploadBytes(), 500);
  EXPECT_EQ(usage->downloadSpeed(), 0.0);
  EXPECT_EQ(count.downloadBytes, 1);

  // Growth over 20 s; the wall clock stepping back an hour meanwhile changes nothing.
  clock_->setLocal(clock_->localNow().addSecs(-3600));
  tick(20s, Usage(21480000, 500));
  EXPECT_EQ(usage->downloadSpeed(), 1073950.0);
  EXPECT_EQ(DeviceUsageProvider::formatSpeed(usage->downloadSpeed()), QStringLiteral("1.02 MB/s"));
  EXPECT_EQ(usage->uploadSpeed(), 0.0);  // no growth and no change yet
  EXPECT_EQ(count.downloadSpeed, 1);
  EXPECT_EQ(count.uploadSpeed, 0);
  EXPECT_EQ(count.uploadBytes, 1);

  // Unchanged totals: the speed is held while the last change is at most 75 s old.
  for (int i = 0; i < 3; ++i) tick(20s, Usage(21480000, 500));  // 20, 40, 60 s after it
  tick(15s, Usage(21480000, 500));                              // 75 s
  EXPECT_EQ(usage->downloadSpeed(), 1073950.0);
  EXPECT_EQ(count.downloadSpeed, 1);
  EXPECT_EQ(count.downloadBytes, 2);
  tick(5s, Usage(21480000, 500));  // 80 s
  EXPECT_EQ(usage->downloadSpeed(), 0.0);
  EXPECT_EQ(DeviceUsageProvider::formatSpeed(usage->downloadSpeed()), QStringLiteral("0 B/s"));

  // Growth measured to the microsecond.
  tick(2500ms, Usage(21481000, 500));
  EXPECT_DOUBLE_EQ(usage->downloadSpeed(), 400.0);

  // The counter goes back: 0 at once, and the drop counts as the last change.
  tick(20s, Usage(5000, 400));
  EXPECT_EQ(usage->downloadBytes(), 5000);
  EXPECT_EQ(usage->downloadSpeed(), 0.0);
  EXPECT_EQ(usage->uploadSpeed(), 0.0);
  tick(20s, Usage(25000, 400));
  EXPECT_EQ(usage->downloadSpeed(), 1000.0);

  // A new session: the speeds restart from the totals held when it began.
  usage->endSession();
  EXPECT_FALSE(usage->sessionActive());
  EXPECT_EQ(usage->downloadSpeed(), 0.0);
  clock_->advance(20s);
  backend_.SetReply("POST", kPath, Usage(30000, 600));
  Await(usage->beginSession());
  EXPECT_TRUE(usage->sessionActive());
  EXPECT_EQ(usage->downloadBytes(), 30000);
  EXPECT_EQ(usage->downloadSpeed(), 0.0);
  EXPECT_EQ(count.session, 1);
  tick(20s, Usage(50000, 1600));
  EXPECT_EQ(usage->downloadSpeed(), 1000.0);
  EXPECT_EQ(usage->uploadSpeed(), 50.0);
}

TEST_F(DeviceUsageProviderTest, OverlappingLoadsMakeOneRequest) {
  auto usage = Provider();
  Signals count(*usage);
  FakeReply slow = Usage(7, 8);
  slow.delay = 300ms;
  backend_.SetReply("POST", kPath, slow);
  QCoro::Task<void> first = usage->loadUsage();
  EXPECT_TRUE(usage->isLoading());
  // Dropped at once, before the first has its answer; so is the timer's first load.
  Await(usage->loadUsage());
  usage->startAutoRefresh();
  usage->stopAutoRefresh();
  EXPECT_EQ(usage->downloadBytes(), 0);
  Await(std::move(first));
  EXPECT_FALSE(usage->isLoading());
  EXPECT_EQ(usage->downloadBytes(), 7);
  EXPECT_EQ(backend_.Requests("POST", kPath).size(), 1u);
  EXPECT_EQ(count.loading, 2);
}

// A tunnel that stops while its usage session is still loading its first totals: the session
// stays ended.
TEST_F(DeviceUsageProviderTest, SessionEndedWhileItsBeginLoadsStaysEnded) {
  auto usage = Provider();
  FakeReply slow = Usage(7, 8);
  slow.delay = 300ms;
  backend_.SetReply("POST", kPath, slow);
  QCoro::Task<void> begin = usage->beginSession();
  usage->endSession();
  Await(std::move(begin));
  EXPECT_FALSE(usage->sessionActive());
  EXPECT_EQ(usage->downloadBytes(), 7);
}

TEST_F(DeviceUsageProviderTest, FailedLoadKeepsTheLastValuesAndSetsTheError) {
  auto usage = Provider();
  Load(*usage, Usage(1000, 500));
  Signals count(*usage);
  testing::LogCapture log;
  Load(*usage, FakeReply{500, R"({"message":"down"})"});
  EXPECT_EQ(usage->errorText(), QString::fromUtf8(messages::kGeneric));
  EXPECT_EQ(usage->downloadBytes(), 1000);
  EXPECT_EQ(usage->uploadBytes(), 500);
  EXPECT_FALSE(usage->isLoading());
  EXPECT_EQ(count.error, 1);
  EXPECT_EQ(count.downloadBytes, 0);
  EXPECT_TRUE(log.all().contains(QStringLiteral("DeviceUsageProvider.loadUsage failed: ")));

  // A total that no 64-bit number holds fails the load like any text that is no number.
  for (const char* body : {R"({"download_bytes":"abc"})", R"({"download_bytes":1e300})"}) {
    Load(*usage, FakeReply{200, body});
    EXPECT_EQ(usage->errorText(), QString::fromUtf8(messages::kGeneric)) << body;
    EXPECT_EQ(usage->downloadBytes(), 1000) << body;
    EXPECT_TRUE(log.lines.last().endsWith(
        QStringLiteral("failed: Invalid numeric value for download_bytes.")))
        << log.lines.last().toStdString();
  }

  // The next load clears the error as it starts.
  FakeReply slow = Usage(2000, 500);
  slow.delay = 200ms;
  backend_.SetReply("POST", kPath, slow);
  QCoro::Task<void> loading = usage->loadUsage();
  EXPECT_FALSE(usage->error());
  Await(std::move(loading));
  EXPECT_FALSE(usage->error());
  EXPECT_EQ(usage->downloadBytes(), 2000);
}

// Told by the loads' order and the time they took, not by a count in a fixed time: a slow
// load or a late timer only makes the bound larger.
TEST_F(DeviceUsageProviderTest, RefreshKeepsOneCadenceWhenStartedTwice) {
  constexpr std::chrono::milliseconds kCadence{500};
  auto usage = Provider(TimeScale(0.025));  // every 500 ms
  backend_.SetReply("POST", kPath, Usage(1, 1));
  const auto requests = [&] { return backend_.Requests("POST", kPath).size(); };
  usage->startAutoRefresh();
  // Once the first start's load has ended, so that the second start makes its own.
  ASSERT_TRUE(testing::WaitUntil([&] { return requests() == 1u && !usage->isLoading(); }));
  usage->startAutoRefresh();
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::WaitUntil([&] { return requests() >= 5u; }));
  const auto elapsed = std::chrono::steady_clock::now() - restarted;
  usage->stopAutoRefresh();
  // Two at the starts, then at most one per cadence of the second start's timer (and one for
  // the moment between its start and the clock's reading); a second cadence beside it makes the
  // three in about half the time.
  const size_t stopped = requests();
  EXPECT_LE(stopped, 3 + static_cast<size_t>(elapsed / kCadence))
      << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
  testing::WaitUntil([] { return false; }, 2 * kCadence);
  EXPECT_EQ(requests(), stopped);
}

TEST_F(DeviceUsageProviderTest, StopZeroesTheSpeedsWithoutNotifying) {
  auto usage = Provider();
  Load(*usage, Usage(0, 0));
  clock_->advance(20s);
  Load(*usage, Usage(2000, 0));
  ASSERT_EQ(usage->downloadSpeed(), 100.0);
  Signals count(*usage);
  usage->stopAutoRefresh();
  EXPECT_EQ(usage->downloadSpeed(), 0.0);
  EXPECT_EQ(count.downloadSpeed, 0);
}

TEST_F(DeviceUsageProviderTest, HolderGoneWhileItLoads) {
  auto usage = Provider();
  FakeReply slow = Usage(7, 8);
  slow.delay = 300ms;
  backend_.SetReply("POST", kPath, slow);
  QCoro::Task<void> loading = usage->loadUsage();
  usage.reset();
  Await(std::move(loading));
  EXPECT_EQ(backend_.Requests("POST", kPath).size(), 1u);
}

struct ReadCase {
  const char* body;
  std::optional<qint64> asSent;   // none: format error
  std::optional<qint64> trimmed;  // the account's reading
};

void PrintTo(const ReadCase& read, std::ostream* out) {
  *out << read.body;
}

class UsageValueTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(UsageValueTest, Reads) {
  const Json reply = parseJson(QByteArray(GetParam().body));
  const auto read = [&](auto reader) -> std::optional<qint64> {
    try {
      return reader(reply, "download_bytes");
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), "Invalid numeric value for download_bytes.");
      return std::nullopt;
    }
  };
  EXPECT_EQ(read(&DeviceUsageProvider::_readByteValue), GetParam().asSent) << GetParam().body;
  EXPECT_EQ(read(&UserUsageProvider::_readNonNegativeInt), GetParam().trimmed) << GetParam().body;
}

INSTANTIATE_TEST_SUITE_P(
    Values, UsageValueTest,
    ::testing::Values(
        ReadCase{"{}", 0, 0}, ReadCase{R"({"download_bytes":null})", 0, 0},
        ReadCase{R"({"download_bytes":123})", 123, 123},
        ReadCase{R"({"download_bytes":12.9})", 12, 12}, ReadCase{R"({"download_bytes":-5})", 0, 0},
        ReadCase{R"({"download_bytes":"123"})", 123, 123},
        ReadCase{R"({"download_bytes":"+8"})", 8, 8}, ReadCase{R"({"download_bytes":"-7"})", 0, 0},
        ReadCase{R"({"download_bytes":" 123 "})", std::nullopt, 123},
        ReadCase{R"({"download_bytes":"abc"})", std::nullopt, std::nullopt},
        ReadCase{R"({"download_bytes":"1.5"})", std::nullopt, std::nullopt},
        ReadCase{R"({"download_bytes":"+-1"})", std::nullopt, std::nullopt},
        ReadCase{R"({"download_bytes":""})", std::nullopt, std::nullopt},
        ReadCase{R"({"download_bytes":true})", std::nullopt, std::nullopt},
        // Outside the 64-bit range: an error, never an undefined conversion.
        ReadCase{R"({"download_bytes":1e300})", std::nullopt, std::nullopt},
        ReadCase{R"({"download_bytes":-1e300})", std::nullopt, std::nullopt},
        ReadCase{R"({"download_bytes":9223372036854775807})", std::numeric_limits<qint64>::max(),
                 std::numeric_limits<qint64>::max()},
        ReadCase{R"({"download_bytes":18446744073709551615})", std::nullopt, std::nullopt},
        ReadCase{R"({"download_bytes":"99999999999999999999"})", std::nullopt, std::nullopt}));

// The screens' number and date texts under a Persian default locale (whose digits QLocale
// would write) and a time zone of UTC+03:30.
class FormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QLocale::setDefault(QLocale(QLocale::Persian, QLocale::Iran));
    ASSERT_NE(QLocale().toString(1.5, 'f', 2), QStringLiteral("1.50"));
    setenv("TZ", "<+0330>-03:30", 1);
    tzset();
  }
  void TearDown() override { QLocale::setDefault(QLocale::c()); }
};

TEST_F(FormatTest, Table) {
  constexpr qint64 kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024, kTb = kGb * 1024;
  const std::pair<qint64, const char*> device[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {kKb, "1.00 KB"},
      {1536, "1.50 KB"},
      {kMb - 1, "1024.00 KB"},
      {kMb, "1.00 MB"},
      {kGb - 1, "1024.00 MB"},
      {kGb, "1.00 GB"},
      {kTb, "1.00 TB"},
      {kTb * 1024, "1024.00 TB"},
      {std::numeric_limits<qint64>::max(), "8388608.00 TB"}};
  for (const auto& [bytes, text] : device) {
    EXPECT_EQ(DeviceUsageProvider::formatBytes(bytes), QLatin1String(text)) << bytes;
  }
  const std::pair<double, const char*> speeds[] = {
      {-5.0, "0 B/s"},          {0.0, "0 B/s"},          {0.5, "1 B/s"},
      {1023.4, "1023 B/s"},     {1023.5, "1024 B/s"},    {1024.0, "1.00 KB/s"},
      {1073950.0, "1.02 MB/s"}, {1.5 * kTb, "1.50 TB/s"}};
  for (const auto& [speed, text] : speeds) {
    EXPECT_EQ(DeviceUsageProvider::formatSpeed(speed), QLatin1String(text)) << speed;
  }
  const std::pair<qint64, const char*> account[] = {
      {1023, "1023 B"}, {1536, "1.50 KB"}, {kGb, "1.00 GB"}, {kTb, "1024.00 GB"}};
  for (const auto& [bytes, text] : account) {
    EXPECT_EQ(UserUsageProvider::formatBytes(bytes), QLatin1String(text)) << bytes;
  }
  const std::pair<std::optional<QString>, const char*> dates[] = {
      {std::nullopt, "N/A"},
      {QString(), "N/A"},
      {QStringLiteral("2024-03-07T09:05:00"), "2024-03-07  09:05"},  // local time
      {QStringLiteral("2024-03-07T05:35:59Z"), "2024-03-07  09:05"},
      {QStringLiteral("2024-03-06T22:35:00.123456Z"), "2024-03-07  02:05"},
      {QStringLiteral("2024-03-07 09:05:00+03:30"), "2024-03-07  09:05"},
      {QStringLiteral("2024-12-31T23:59:00-01:00"), "2025-01-01  04:29"},
      {QStringLiteral("word"), "word"},
      {QStringLiteral("2024-13-01T00:00:00"), "2024-13-01T00:00:00"}};
  for (const auto& [text, expected] : dates) {
    EXPECT_EQ(dateText(text), QLatin1String(expected))
        << text.value_or(QStringLiteral("null")).toStdString();
  }
}

}  // namespace
}  // namespace tovi::app
