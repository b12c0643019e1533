// The device uid through a real channel: the host's own "device_identity" handler, reading this
// machine's identity or a scripted one, and the preferences in a real INI file.
#include "services/device_identity_service.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "api_test_helpers.h"
#include "log_capture.h"
#include "services/settings_preferences_store.h"
#include "tovi/host/device_identity_channel.h"
#include "tovi/os/fake/fake_machine_identity.h"
#include "utils/flight.h"
#include "utils/security_key.h"

namespace tovi::app {
namespace {

using testing::Await;

// Shortens the service's wait for the host, so the unanswered case does not take the full timeout.
constexpr TimeScale kFast{0.05};

// Works out the expected uid apart from the service's own hashing: 64 lower-case hex digits.
QString Sha256(const QString& text) {
  return QString::fromLatin1(
      QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Joins both ends of the channel in one process through a shared messenger. The service calls on
// the app end, and the handler on the host end answers according to host_, which a test may change
// between calls.
class DeviceIdentityServiceTest : public ::testing::Test {
 protected:
  // Where the answer comes from: this machine's real identity, the value or error in scripted_, or
  // nowhere until the test replies through held_.
  enum class Host { machine, scripted, silent };

  DeviceIdentityServiceTest() {
    hostChannel_.SetMethodCallHandler(
        [this](const channel::MethodCall& call, std::unique_ptr<channel::MethodResult> result) {
          // Counted before the choice of host, so calls left unanswered are included.
          ++calls_;
          switch (host_) {
            case Host::machine:
              host::HandleDeviceIdentityCall(call, std::move(result));
              break;
            case Host::scripted:
              host::HandleDeviceIdentityCall(call, std::move(result), scripted_);
              break;
            case Host::silent:
              // Keeping the result object leaves the call pending and lets the test answer it
              // later, at a moment it picks.
              held_.push_back(std::move(result));
              break;
          }
        });
  }

  // Opens a new store on the same file each time, so a service made later sees what an earlier one
  // saved, as after a restart.
  std::shared_ptr<SettingsPreferencesStore> Preferences() {
    return std::make_shared<SettingsPreferencesStore>(dir_.filePath(QStringLiteral("prefs.ini")));
  }
  DeviceIdentityService Service() {
    return DeviceIdentityService(Preferences(), appChannel_, kFast);
  }
  QString Stored(const char* key) {
    return SecurityKey::decodeNullable(Preferences()->value(QString::fromLatin1(key)).toString());
  }

  QTemporaryDir dir_;
  // Declared before the two channels because both are constructed from it; it is also destroyed
  // after them.
  channel::ChannelMessenger messenger_;
  channel::MethodChannel hostChannel_{messenger_, QStringLiteral("device_identity")};
  std::shared_ptr<channel::MethodChannel> appChannel_ =
      std::make_shared<channel::MethodChannel>(messenger_, QStringLiteral("device_identity"));
  Host host_ = Host::machine;
  os::fake::FakeMachineIdentity scripted_;
  std::vector<std::unique_ptr<channel::MethodResult>> held_;
  int calls_ = 0;
};

// Needs a readable /etc/machine-id. The uid is hashed from its text trimmed and lower-cased, so
// the newline that ends the file does not change the result.
TEST_F(DeviceIdentityServiceTest, MachineIdentityGivesAStableUidAcrossRestarts) {
  QFile file(QStringLiteral("/etc/machine-id"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "this machine has no /etc/machine-id";
  const QString machineId = QString::fromUtf8(file.readAll());
  const QString expected = Sha256(QStringLiteral("windows:") + machineId.trimmed().toLower());

  testing::LogCapture log;
  const DeviceIdentityResult first = Await(Service().getOrCreateDeviceUid());
  EXPECT_EQ(first.deviceUid, expected);
  EXPECT_EQ(first.source, QStringLiteral("windows_machine_id"));
  EXPECT_EQ(first.platform, QStringLiteral("windows"));
  EXPECT_EQ(Stored("native_device_id").trimmed(), machineId.trimmed());
  // Logged masked, never in full.
  EXPECT_TRUE(log.lines.contains(QStringLiteral("Device UID saved: ") + expected.left(4) +
                                 QStringLiteral("***") + expected.right(4)));
  EXPECT_FALSE(log.all().contains(expected));

  // A restart: a new service on the same file reads the stored uid back, with no call.
  const DeviceIdentityResult again = Await(Service().getOrCreateDeviceUid());
  EXPECT_EQ(again, first);
  // One call for two requests shows that the second result came from the preferences, source
  // included.
  EXPECT_EQ(calls_, 1);
}

TEST_F(DeviceIdentityServiceTest, BlanksAndCaseOfTheMachineIdentityDoNotMatter) {
  host_ = Host::scripted;
  scripted_.value = "  0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0 \n";
  const DeviceIdentityResult result = Await(Service().getOrCreateDeviceUid());
  EXPECT_EQ(result.deviceUid,
            Sha256(QStringLiteral("windows:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")));
  // Cleaning applies to the hash input alone; the identity itself is stored as received, blanks
  // and capitals included.
  EXPECT_EQ(Stored("native_device_id"), QString::fromStdString(scripted_.value));
  EXPECT_EQ(Stored("device_uid_source"), QStringLiteral("windows_machine_id"));
}

// An empty answer is still an answer: the service makes up an id, stores it as the native id and
// hashes it like a real one, so the uid is a plain hash without the "fallback_" prefix.
TEST_F(DeviceIdentityServiceTest, EmptyAnswerHashesAFreshFallbackId) {
  host_ = Host::scripted;
  scripted_.value = "";
  const DeviceIdentityResult result = Await(Service().getOrCreateDeviceUid());
  const QString fallback = Stored("native_device_id");
  ASSERT_TRUE(fallback.startsWith(QStringLiteral("fallback_")));
  // Nine characters of prefix and 64 more.
  EXPECT_EQ(fallback.size(), 73);
  EXPECT_EQ(result.deviceUid, Sha256(QStringLiteral("windows:") + fallback));
  EXPECT_EQ(result.source, QStringLiteral("fallback_local_uuid"));
}

// Unlike an empty answer, a failed call gives a uid that is the fallback text itself, unhashed,
// with source "unknown" and no native id stored.
TEST_F(DeviceIdentityServiceTest, FailedOrUnansweredCallGivesABareFallback) {
  struct Case {
    Host host;
    const char* logged;
  };
  for (const Case c :
       {Case{Host::scripted, "PlatformException(UNAVAILABLE, Failed to get MachineGuid"},
        Case{Host::silent, "TimeoutException"}}) {
    host_ = c.host;
    scripted_.error = os::kErrorFileNotFound;
    // Otherwise the second case would read back the uid saved by the first and not call the host
    // at all.
    Preferences()->remove(QStringLiteral("device_uid"));
    testing::LogCapture log;
    QElapsedTimer timer;
    timer.start();
    const DeviceIdentityResult result = Await(Service().getOrCreateDeviceUid());
    // The extra two seconds allow for a slow machine while still catching a call that never times
    // out.
    EXPECT_LT(timer.elapsed(), kFast(kDeviceIdentityCallTimeout).count() + 2000);
    EXPECT_TRUE(result.deviceUid.startsWith(QStringLiteral("fallback_")));
    EXPECT_EQ(result.deviceUid.size(), 73);
    EXPECT_EQ(result.source, QStringLiteral("unknown"));
    EXPECT_FALSE(Preferences()->value(QStringLiteral("native_device_id")).isValid());
    EXPECT_TRUE(log.all().contains(QStringLiteral("Failed to get native device id: ") +
                                   QString::fromLatin1(c.logged)))
        << log.all().toStdString();
  }
  // A late answer to the unanswered call is harmless.
  ASSERT_EQ(held_.size(), 1u);
  held_[0]->Success(QStringLiteral("late"));
  // Had the late answer been used, the stored uid would now be a hash of 64 characters, not 73.
  EXPECT_EQ(Stored("device_uid").size(), 73);
}

TEST_F(DeviceIdentityServiceTest, OverlappingFirstCallsShareOneDerivation) {
  host_ = Host::silent;  // answered by hand, after both calls are waiting
  auto first = Flight<DeviceIdentityResult>::start(Service().getOrCreateDeviceUid());
  auto second = Flight<DeviceIdentityResult>::start(Service().getOrCreateDeviceUid());
  // Both requests have begun, yet one call reached the host. This must hold before held_[0] is
  // used.
  ASSERT_EQ(held_.size(), 1u);
  held_[0]->Success(QString());  // a fallback id: random, so two derivations would differ
  const DeviceIdentityResult a = Await(first->result());
  const DeviceIdentityResult b = Await(second->result());
  EXPECT_EQ(a, b);
  EXPECT_EQ(Stored("device_uid"), a.deviceUid);
  EXPECT_EQ(calls_, 1);
}

// A stored uid is used when it decodes to the right shape, whatever its source says. The expected
// uid is the same in all the cases, so the source tells the paths apart: "cached" or "unknown" for
// a stored uid, "windows_machine_id" for a new derivation.
TEST_F(DeviceIdentityServiceTest, StoredValuesOfTheWrongShapeAreAbsent) {
  host_ = Host::scripted;
  scripted_.value = "machine";
  const QString uid = Sha256(QStringLiteral("windows:machine"));
  struct Case {
    QString storedUid;
    QString storedSource;
    QString uid;
    QString source;
  };
  const QString otherKey = QStringLiteral("ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ");
  const std::vector<Case> cases = {
      // A stored uid with an empty (or unreadable) source reads as "cached".
      {SecurityKey::encodeWithKey(uid), QString(), uid, QStringLiteral("cached")},
      {SecurityKey::encodeWithKey(uid), QStringLiteral("ENC1:%%%"), uid, QStringLiteral("cached")},
      {SecurityKey::encodeWithKey(uid), SecurityKey::encodeWithKey(QStringLiteral("unknown")), uid,
       QStringLiteral("unknown")},
      // Written under another key: junk, so derived afresh.
      {SecurityKey::encodeWithKey(uid, otherKey.toStdString()), QString(), uid,
       QStringLiteral("windows_machine_id")},
      {SecurityKey::encodeWithKey(QStringLiteral("not a uid")), QString(), uid,
       QStringLiteral("windows_machine_id")},
  };
  for (const Case& c : cases) {
    const auto preferences = Preferences();
    // Both keys are overwritten for each case, which replaces anything the previous derivation
    // saved under them.
    preferences->setValue(QStringLiteral("device_uid"), c.storedUid);
    preferences->setValue(QStringLiteral("device_uid_source"), c.storedSource);
    const DeviceIdentityResult result = Await(Service().getOrCreateDeviceUid());
    EXPECT_EQ(result.deviceUid, c.uid) << c.storedUid.toStdString();
    EXPECT_EQ(result.source, c.source) << c.storedUid.toStdString();
  }
}

}  // namespace
}  // namespace tovi::app
