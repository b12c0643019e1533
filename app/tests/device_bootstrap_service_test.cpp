// Device registration against the fake backend over real HTTPS, with the preferences in a real
// INI file and the identity through the channel.
#include "services/device_bootstrap_service.h"

#include "services/device_attach_service.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "api_test_helpers.h"
#include "demo_data.h"
#include "fake_backend.h"
#include "fake_network_service.h"
#include "log_capture.h"
#include "memory_secure_store.h"
#include "scripted_identity_channel.h"
#include "services/settings_preferences_store.h"
#include "utils/flight.h"
#include "utils/security_key.h"

namespace tovi::app {
namespace {

using testing::ApiErrorOf;
using testing::Await;
using tools::FakeBackend;
using tools::FakeReply;

// The registration's own waits; the backend's requests keep the product's limits, which none of
// these cases is about (shrunk, a loaded machine's handshake ran past them).
constexpr TimeScale kFast{0.05};
constexpr TimeScale kBackendLimits{};
// Thirty-two lower-case hex digits with no blanks, so the tests can hash "windows:" plus this text
// directly, with no trimming or lowering first.
constexpr char kMachineId[] = "3d1219c7c4c5404aaa1f6d2a48adfda4";
constexpr char kClientId[] = "7f3c2a10-5b6d-4e8f-9a1b-2c3d4e5f6a7b";

FakeReply Ok(const std::string& body) {
  return FakeReply{200, body};
}

// Holds the state that outlives one service object: the preferences file, the in-memory secure
// store, the scripted identity and the backend's request log. GoogleTest builds a new fixture for
// each test, so tests do not see one another's values, but the cases looped over inside one test
// do and must reset what they depend on.
class DeviceBootstrapServiceTest : public ::testing::Test {
 protected:
  // Builds a new service over the same stores at each call, so two calls in one test act like two
  // separate owners of one device. The scale reaches the identity call and the registration's
  // waits but not the HTTP limits, which stay at kBackendLimits. A temporary made in
  // Await(Service().x()) lives until the end of that full expression, hence through the whole
  // wait.
  DeviceBootstrapService Service(TimeScale scale = kFast) {
    auto auth = std::make_shared<AuthService>(
        secure_, QUrl(QString::fromStdString(backend_.BaseUrl())), online_, kBackendLimits);
    return DeviceBootstrapService(
        preferences_, secure_, DeviceIdentityService(preferences_, identity_.channel, scale),
        std::make_shared<ApiService>(auth, online_, kBackendLimits), scale);
  }
  // Reads a preference and undoes its encoding. A missing key gives an invalid QVariant, whose
  // toString() is an empty string, so absence shows up in the tests as an empty result and not as
  // an error.
  QString Stored(const char* key) const {
    return SecurityKey::decodeNullable(preferences_->value(QString::fromLatin1(key)).toString());
  }
  // Reads the file's raw bytes, past the preferences store, so a test can look for text that must
  // not be in it. An unreadable file gives an empty array, in which any "does not contain" check
  // would pass; that is why a test asserts first that the text is not empty.
  QByteArray IniText() const {
    QFile file(iniPath_);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  // Puts the device in the state a finished registration leaves: status and email encoded in the
  // preferences, client id unencoded in the secure store. An unforced registration skips on this
  // state, so callers that want a request must pass true.
  void StoreComplete() {
    preferences_->setValue(QStringLiteral("device_registration_status"),
                           SecurityKey::encodeWithKey(QStringLiteral("full")));
    preferences_->setValue(QStringLiteral("device_xray_email"),
                           SecurityKey::encodeWithKey(QStringLiteral("d@x")));
    secure_->values.insert(QStringLiteral("device_xray_client_uuid"),
                           QString::fromLatin1(kClientId));
  }
  // Counts requests that reached the backend, so the retries of one registration count separately.
  size_t Registrations() const { return backend_.Requests("POST", "/api/device/register").size(); }

  FakeBackend backend_;
  QTemporaryDir dir_;
  // Members are initialised in the order declared: the path needs dir_, and the store below needs
  // the path. Destruction runs the other way, so the fixture gives up its store before the
  // directory is deleted.
  QString iniPath_ = dir_.filePath(QStringLiteral("prefs.ini"));
  std::shared_ptr<SettingsPreferencesStore> preferences_ =
      std::make_shared<SettingsPreferencesStore>(iniPath_);
  std::shared_ptr<testing::MemorySecureStore> secure_ =
      std::make_shared<testing::MemorySecureStore>();
  std::shared_ptr<testing::FakeNetworkService> online_ =
      std::make_shared<testing::FakeNetworkService>(true);
  testing::ScriptedIdentityChannel identity_{QString::fromLatin1(kMachineId)};
};

// Follows one registration from a blank device: the request sent, the values stored, what the file
// and the log reveal, and then whether a second call repeats it.
TEST_F(DeviceBootstrapServiceTest, DemoBackendCompletesRegistration) {
  tools::InstallDemo(backend_);
  testing::LogCapture log;
  Await(Service().registerDeviceIfNeeded());
  ASSERT_EQ(Registrations(), 1u);
  const QString uid = DeviceIdentityService::_sha256(QStringLiteral("windows:") + kMachineId);
  // The body is compared as text, so field order counts as well as the values. Taking the first
  // request of any kind also shows that nothing else is sent before the registration.
  EXPECT_EQ(backend_.Requests()[0].body,
            R"({"device_uid":")" + uid.toStdString() +
                R"(","platform":"windows","device_uid_source":"windows_machine_id"})");
  EXPECT_EQ(Stored("device_registration_status"), QStringLiteral("full"));
  EXPECT_TRUE(preferences_->value(QStringLiteral("is_device_registered")).toBool());
  EXPECT_EQ(Stored("device_xray_email"), QStringLiteral("device-1@demo.tovi-connect"));
  EXPECT_EQ(Stored("server_device_uid"), uid);
  EXPECT_EQ(Stored("server_device_uid_source"), QStringLiteral("windows_machine_id"));
  const QString clientId = secure_->values.value(QStringLiteral("device_xray_client_uuid"));
  EXPECT_EQ(clientId, QStringLiteral("00000000-0000-4000-9000-000000000001"));
  // The client id lives in the encrypted store only; the uid appears masked in the log.
  const QByteArray ini = IniText();
  ASSERT_FALSE(ini.isEmpty());
  EXPECT_FALSE(ini.contains("device_xray_client_uuid"));
  EXPECT_FALSE(ini.contains(clientId.toLatin1()));
  // Other values are kept in the file in encoded form, so a search for the plain id alone would
  // miss an encoded copy.
  EXPECT_FALSE(ini.contains(SecurityKey::encodeWithKey(clientId).toLatin1()));
  EXPECT_FALSE(log.all().contains(uid));
  // The masked form keeps four characters at each end of the uid. The previous status is notDone
  // because the preferences were empty when the call began.
  EXPECT_TRUE(log.all().contains(QStringLiteral("uid=") + uid.left(4) + QStringLiteral("***") +
                                 uid.right(4) + QStringLiteral(", previousStatus=notDone")));

  // Complete now: no request, unless forced.
  Await(Service().registerDeviceIfNeeded());
  EXPECT_EQ(Registrations(), 1u);
  EXPECT_TRUE(log.lines.contains(
      QStringLiteral("Device bootstrap skipped: registration is fully complete")));
  Await(Service().registerDeviceIfNeeded(true));
  EXPECT_EQ(Registrations(), 2u);
}

// Runs forced registrations against scripted replies and checks four results together: the error,
// the number of attempts, the stored status and whether the credentials survive. A registration
// makes up to three attempts and stops at the first complete reply.
TEST_F(DeviceBootstrapServiceTest, Outcomes) {
  struct Case {
    const char* name;
    // Served in order. Where one reply is listed and three requests are expected, that reply
    // answers all three attempts.
    std::vector<FakeReply> replies;
    size_t requests;
    // The status left in the preferences afterwards, which can differ from the last reply's
    // outcome: three HTTP 500 replies leave the earlier full in place.
    DeviceRegistrationStatus status;
    std::optional<QString> error;  // none: completes
  };
  const FakeReply down{500, R"({"message":"db down"})"};
  // Credentials are found at the top level or inside "client", and the id at the top level or
  // inside "data". " FULL " counts as full despite its blanks and capitals. In the partial case
  // without a message, provisioning.success "false" outweighs the top-level success true, so
  // credentials in the reply are not enough to complete it.
  const std::vector<Case> cases = {
      {"ready: credentials inside client, provisioning_complete the text 1",
       {Ok(R"({"device_id":42,"success":true,"provisioning_complete":"1",)"
           R"("client":{"xray_client_uuid":"c-1","xray_email":"e@x"}})")},
       1,
       DeviceRegistrationStatus::full,
       std::nullopt},
      {"ready on the third attempt after two failures",
       {down, down,
        Ok(R"({"data":{"device_id":"17"},"success":true,"registration_status":" FULL ",)"
           R"("xray_client_uuid":"c-1","xray_email":"e@x"})")},
       3,
       DeviceRegistrationStatus::full,
       std::nullopt},
      {"partial with the backend's message",
       {Ok(R"({"device_id":42,"success":false,"message":"Provisioning in progress"})")},
       3,
       DeviceRegistrationStatus::partial,
       QStringLiteral("Provisioning in progress")},
      {"partial without message",
       {Ok(R"({"device_id":42,"success":true,"provisioning":{"success":"false"},)"
           R"("xray_client_uuid":"c-1","xray_email":"e@x"})")},
       3,
       DeviceRegistrationStatus::partial,
       QStringLiteral("The VPN account could not be provisioned completely. Please try again.")},
      {"no device_id",
       {Ok(R"({"success":true})")},
       3,
       DeviceRegistrationStatus::notDone,
       QStringLiteral("The server returned invalid device registration data.")},
      {"three failures",
       {down},
       3,
       DeviceRegistrationStatus::full,
       QStringLiteral("Something went wrong. Please wait and try again.")},
  };
  // The cases share one fixture. Clearing the requests makes each count start at zero, and storing
  // the complete state again undoes a status or missing credentials left by the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.ClearRequests();
    StoreComplete();  // a full device that registers again (forced) and may fall back
    backend_.SetReplies("POST", "/api/device/register", c.replies);
    if (c.error) {
      const auto error = ApiErrorOf(Service().registerDeviceIfNeeded(true));
      // Stops the test when no error came back, since the next line dereferences it.
      ASSERT_TRUE(error);
      EXPECT_EQ(error->message(), *c.error);
    } else {
      // Await passes on an exception from the task, so a registration that fails here fails the
      // test.
      Await(Service().registerDeviceIfNeeded(true));
    }
    EXPECT_EQ(Registrations(), c.requests);
    // A new service reads the status, so it comes from what was stored and not from the object
    // that registered.
    EXPECT_EQ(Service()._readRegistrationStatus(), c.status);
    // An incomplete reply takes the credentials away; a failure leaves them as they were.
    const bool credentials = secure_->values.contains(QStringLiteral("device_xray_client_uuid"));
    // The status alone does not tell whether the credentials remain. A reply without device_id
    // sets the status to notDone yet keeps them, and three failures keep both; the partial
    // outcomes are the ones that remove them.
    EXPECT_EQ(credentials, c.status != DeviceRegistrationStatus::partial);
    if (c.status == DeviceRegistrationStatus::partial) {
      EXPECT_EQ(Stored("device_xray_email"), QString());
    }
  }
}

// Uses an unscaled TimeScale to measure the pauses between attempts, so this test takes over a
// second. The reply has an id but reports no success, which makes all three attempts incomplete.
TEST_F(DeviceBootstrapServiceTest, RetryWaitsInRealTime) {
  backend_.SetReply("POST", "/api/device/register", Ok(R"({"device_id":42,"success":false})"));
  const auto error = ApiErrorOf(Service(TimeScale{}).registerDeviceIfNeeded());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type(), ApiErrorType::serverUnavailable);
  const auto requests = backend_.Requests();
  // Must hold before the gaps are taken: gap(1) reads requests[2].
  ASSERT_EQ(requests.size(), 3u);
  // Time from one arrival to the next, so it includes the previous reply and the next request as
  // well as the wait itself.
  const auto gap = [&](size_t i) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(requests[i + 1].arrival -
                                                                 requests[i].arrival)
        .count();
  };
  std::printf("registration retry gaps: %lld ms and %lld ms (waits 400 ms and 800 ms)\n",
              static_cast<long long>(gap(0)), static_cast<long long>(gap(1)));
  // The wait is a strict lower bound. The upper bounds add 500 ms for the exchange and a busy
  // machine, yet the first, 900 ms, still catches a wait of a second or more.
  EXPECT_GE(gap(0), 400);
  EXPECT_LT(gap(0), 400 + 500);
  EXPECT_GE(gap(1), 800);
  EXPECT_LT(gap(1), 800 + 500);
}

// Checks how the stored status and the older boolean flag combine. A readable status decides;
// otherwise a true flag gives partial, not full, so such a device registers again.
TEST_F(DeviceBootstrapServiceTest, StoredStatus) {
  struct Case {
    // An invalid QVariant in either of the first two fields means that the key is absent.
    QVariant status;
    QVariant registered;
    DeviceRegistrationStatus read;
  };
  const QString otherKey = QStringLiteral("ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ");
  // Stored text is matched exactly: an encoded "FULL" reads as notDone, although a reply saying "
  // FULL " is accepted as full. The flag may also be text, where "false" counts as false.
  const std::vector<Case> cases = {
      {SecurityKey::encodeWithKey(QStringLiteral("full")), QVariant(),
       DeviceRegistrationStatus::full},
      {QStringLiteral("partial"), QVariant(), DeviceRegistrationStatus::partial},  // plain legacy
      {QVariant(), true, DeviceRegistrationStatus::partial},
      {QVariant(), QStringLiteral("false"), DeviceRegistrationStatus::notDone},
      {SecurityKey::encodeWithKey(QStringLiteral("FULL")), QVariant(),
       DeviceRegistrationStatus::notDone},
      // Written under another key: junk, so the plain flag decides.
      {SecurityKey::encodeWithKey(QStringLiteral("full"), otherKey.toStdString()), true,
       DeviceRegistrationStatus::partial},
  };
  for (const Case& c : cases) {
    // Both keys go first, so a case that leaves one out does not inherit it from the case before.
    preferences_->remove(QStringLiteral("device_registration_status"));
    preferences_->remove(QStringLiteral("is_device_registered"));
    if (c.status.isValid())
      preferences_->setValue(QStringLiteral("device_registration_status"), c.status);
    if (c.registered.isValid())
      preferences_->setValue(QStringLiteral("is_device_registered"), c.registered);
    EXPECT_EQ(Service()._readRegistrationStatus(), c.read) << c.status.toString().toStdString();
  }
  // Only the old flag: a registration runs.
  tools::InstallDemo(backend_);
  // The last case left an undecodable status beside a true flag, which reads as partial, so this
  // unforced call does not skip.
  Await(Service().registerDeviceIfNeeded());
  EXPECT_EQ(Registrations(), 1u);
}

// Two calls on separate service objects must still produce one request, so the sharing cannot
// depend on both callers holding the same object.
TEST_F(DeviceBootstrapServiceTest, OverlappingCallsShareOneRun) {
  FakeReply slow = Ok(R"({"device_id":1,"success":true,"xray_client_uuid":"c","xray_email":"e"})");
  // Keeps the first registration in flight while the second begins. Its reply is complete, so a
  // second call made after it had ended would skip and prove nothing about sharing.
  slow.delay = std::chrono::milliseconds(150);
  backend_.SetReply("POST", "/api/device/register", slow);
  // The service is a temporary inside the coroutine, and its full expression spans the co_await,
  // so it stays alive while the call is suspended.
  auto first = Flight<bool>::start([this]() -> QCoro::Task<bool> {
    co_await Service().registerDeviceIfNeeded();
    co_return true;
  });
  auto second = Flight<bool>::start([this]() -> QCoro::Task<bool> {
    co_await Service().registerDeviceIfNeeded();
    co_return true;
  });
  EXPECT_TRUE(Await(first->result()));
  EXPECT_TRUE(Await(second->result()));
  EXPECT_EQ(Registrations(), 1u);
}

// A forced call that joined an unforced run already under way would inherit its decision to skip.
// One request proves that the forced call did its own work: joining would give zero, and the
// unforced run sends none on a complete device.
TEST_F(DeviceBootstrapServiceTest, ForcedRepairDoesNotJoinASkippingRun) {
  tools::InstallDemo(backend_);
  StoreComplete();
  secure_->readDelay = std::chrono::milliseconds(100);  // the skipping run is still reading
  auto skipping = Flight<bool>::start([this]() -> QCoro::Task<bool> {
    co_await Service().registerDeviceIfNeeded();
    co_return true;
  });
  // Begins while the first run is held up by the read delay, before either result is awaited.
  auto forced = Flight<bool>::start([this]() -> QCoro::Task<bool> {
    co_await Service().registerDeviceIfNeeded(true);
    co_return true;
  });
  EXPECT_TRUE(Await(skipping->result()));
  EXPECT_TRUE(Await(forced->result()));
  EXPECT_EQ(Registrations(), 1u);
}

// An id found in the preferences is moved to the secure store by reading it. The new copy must be
// written before the old one is removed, or a failed write would lose the id.
TEST_F(DeviceBootstrapServiceTest, LegacyClientIdMovesToTheEncryptedStore) {
  const QString key = QStringLiteral("device_xray_client_uuid");
  preferences_->setValue(key, SecurityKey::encodeWithKey(QString::fromLatin1(kClientId)));
  // A failed write keeps the old value where it was.
  secure_->failingKeys.insert(key);
  EXPECT_THROW(Await(Service()._readClientId()), SecureStoreError);
  EXPECT_TRUE(preferences_->value(key).isValid());

  secure_->failingKeys.clear();
  // With writes working again, the same read returns the decoded id and completes the move, so an
  // earlier failure does not block a later attempt.
  EXPECT_EQ(Await(Service()._readClientId()), QString::fromLatin1(kClientId));
  EXPECT_EQ(secure_->values.value(key), QString::fromLatin1(kClientId));
  EXPECT_FALSE(preferences_->value(key).isValid());
  EXPECT_FALSE(IniText().contains("device_xray_client_uuid"));

  Await(Service().clearDeviceVpnCredentials());
  EXPECT_TRUE(secure_->values.isEmpty());
}

// The uid sent is the same hash that registration sends for this machine id, derived here from
// empty preferences. The account id travels as a JSON number, without quotes.
TEST_F(DeviceBootstrapServiceTest, AttachSendsTheDeviceUidAndTheAccount) {
  backend_.SetReply("POST", "/api/device/attach-user", Ok(R"({"attached":true})"));
  auto auth = std::make_shared<AuthService>(
      secure_, QUrl(QString::fromStdString(backend_.BaseUrl())), online_, kBackendLimits);
  DeviceAttachService attach(DeviceIdentityService(preferences_, identity_.channel, kFast),
                             std::make_shared<ApiService>(auth, online_, kBackendLimits));
  Await(attach.attachCurrentDeviceToUser(7));
  const auto requests = backend_.Requests("POST", "/api/device/attach-user");
  ASSERT_EQ(requests.size(), 1u);
  const QString uid = DeviceIdentityService::_sha256(QStringLiteral("windows:") + kMachineId);
  EXPECT_EQ(requests[0].body, R"({"device_uid":")" + uid.toStdString() + R"(","user_id":7})");

  // This reply is reported as an error although its status is in the 2xx range.
  backend_.SetReply("POST", "/api/device/attach-user", FakeReply{201, "{}"});
  EXPECT_TRUE(ApiErrorOf(attach.attachCurrentDeviceToUser(7)));
}

// Calls the static readers directly on parsed replies, with no service or network. The id, the
// provisioning answer and the status are checked separately because they can disagree within one
// reply.
TEST(DeviceBootstrapReadersTest, ReplyRules) {
  struct Case {
    const char* reply;
    std::optional<std::int64_t> deviceId;
    bool provisioned;
    DeviceRegistrationStatus status;
  };
  // An id of 42.9 is cut to 42, while the text "1.5" is refused and the search goes on to
  // device.device_id. 1e300 counts as no id. Without a registration_status, full needs both
  // success and provisioning, so success false with provisioning_complete " TRUE " is partial. A
  // recognised registration_status overrides this: "not_done" wins over success true, and
  // "Partial" holds even for id 0.
  const std::vector<Case> cases = {
      {R"({})", std::nullopt, false, DeviceRegistrationStatus::notDone},
      {R"({"device_id":42.9,"success":true})", 42, true, DeviceRegistrationStatus::full},
      {R"({"device_id":"17 "})", 17, false, DeviceRegistrationStatus::partial},
      {R"({"device_id":"1.5","device":{"device_id":3}})", 3, false,
       DeviceRegistrationStatus::partial},
      {R"({"data":{"device_id":"17"},"device":{"device_id":"x"}})", 17, false,
       DeviceRegistrationStatus::partial},
      {R"({"device_id":1e300})", std::nullopt, false, DeviceRegistrationStatus::notDone},
      {R"({"device_id":-5,"success":"true"})", -5, false, DeviceRegistrationStatus::notDone},
      {R"({"device_id":1,"success":true,"provisioning_complete":0})", 1, false,
       DeviceRegistrationStatus::partial},
      {R"({"device_id":1,"success":false,"provisioning_complete":" TRUE "})", 1, true,
       DeviceRegistrationStatus::partial},
      {R"({"device_id":1,"success":true,"provisioning_complete":"maybe","provisioning":{"success":1}})",
       1, true, DeviceRegistrationStatus::full},
      {R"({"device_id":1,"success":true,"provisioning_complete":1.0})", 1, true,
       DeviceRegistrationStatus::full},  // "1.0" is no flag: falls through to success
      {R"({"device_id":1,"success":true,"provisioning":"no"})", 1, true,
       DeviceRegistrationStatus::full},
      {R"({"device_id":0,"registration_status":"Partial"})", 0, false,
       DeviceRegistrationStatus::partial},
      {R"({"device_id":5,"registration_status":"not_done","success":true})", 5, true,
       DeviceRegistrationStatus::notDone},
  };
  for (const Case& c : cases) {
    const Json reply = parseJson(QByteArray(c.reply));
    EXPECT_EQ(DeviceBootstrapService::_readDeviceId(reply), c.deviceId) << c.reply;
    EXPECT_EQ(DeviceBootstrapService::_isProvisioningComplete(reply), c.provisioned) << c.reply;
    EXPECT_EQ(DeviceBootstrapService::_parseRegistrationStatus(reply), c.status) << c.reply;
  }

  // A blank or null value does not end the search: xray_email passes over the blank top-level text
  // and device's null, then takes data's value trimmed. A number is returned as text, 7 as "7",
  // and a name found nowhere gives nullopt.
  const Json texts = parseJson(QByteArray(
      R"({"xray_email":"  ","device":{"xray_email":null},"data":{"xray_email":" e@x "},)"
      R"("client":{"xray_client_uuid":7},"message":null,"xray_client":{"message":"m"}})"));
  EXPECT_EQ(DeviceBootstrapService::_readText(texts, "xray_email"), QStringLiteral("e@x"));
  EXPECT_EQ(DeviceBootstrapService::_readText(texts, "xray_client_uuid"), QStringLiteral("7"));
  EXPECT_EQ(DeviceBootstrapService::_readText(texts, "message"), QStringLiteral("m"));
  EXPECT_EQ(DeviceBootstrapService::_readText(texts, "device_uid"), std::nullopt);
}

TEST(DeviceBootstrapReadersTest, LogMasks) {
  EXPECT_EQ(DeviceBootstrapService::_maskValue(QString()), QStringLiteral("null"));
  // Eight characters are hidden entirely, since four from each end would show them all. From nine
  // on, both ends are shown, here hiding just the "5".
  EXPECT_EQ(DeviceBootstrapService::_maskValue(QStringLiteral("12345678")), QStringLiteral("***"));
  EXPECT_EQ(DeviceBootstrapService::_maskValue(QStringLiteral("123456789")),
            QStringLiteral("1234***6789"));
  EXPECT_EQ(DeviceBootstrapService::_safeLogMessage(std::nullopt), QStringLiteral("none"));
  // Exactly 200 characters pass unchanged. At 201 the text is cut to 200 and three dots are added,
  // so a shortened message is 203 characters long.
  EXPECT_EQ(DeviceBootstrapService::_safeLogMessage(QString(200, QLatin1Char('a'))),
            QString(200, QLatin1Char('a')));
  EXPECT_EQ(DeviceBootstrapService::_safeLogMessage(QString(201, QLatin1Char('a'))),
            QString(200, QLatin1Char('a')) + QStringLiteral("..."));
}

}  // namespace
}  // namespace tovi::app
