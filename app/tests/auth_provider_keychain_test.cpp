// The session from sign-in to sign-out with the real encrypted store (QtKeychain and the Secret
// Service under its own session bus, see run_with_keyring.sh) behind what the process remembers
// of it, the preferences in a real INI file and the demo backend over real HTTPS.
#include "providers/auth_provider.h"

#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>

#include "api_test_helpers.h"
#include "demo_data.h"
#include "fake_backend.h"
#include "fake_network_service.h"
#include "scripted_identity_channel.h"
#include "services/api_service.h"
#include "services/cached_secure_store.h"
#include "services/device_bootstrap_service.h"
#include "services/keychain_secure_store.h"
#include "services/settings_preferences_store.h"
#include "utils/security_key.h"

namespace tovi::app {
namespace {

using testing::Await;

constexpr TimeScale kFast{0.05};
constexpr char kCode[] = "DEMO-1111";
constexpr char kAccountClientId[] = "00000000-0000-4000-8000-000000000001";
constexpr char kDeviceClientId[] = "00000000-0000-4000-9000-000000000001";
constexpr const char* kSecretKeys[] = {"access_token", "refresh_token", "expires_at", "user",
                                       "device_xray_client_uuid"};

class AuthProviderKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override { tools::InstallDemo(backend_); }

  std::unique_ptr<AuthProvider> Provider() {
    return std::make_unique<AuthProvider>(preferences_, keychain_, identity_.channel, baseUrl_,
                                          online_, kFast);
  }
  std::shared_ptr<ApiService> Api() {
    return std::make_shared<ApiService>(
        std::make_shared<AuthService>(keychain_, baseUrl_, online_, kFast), online_, kFast);
  }
  // What the keychain holds, read through a store of its own.
  std::optional<QString> InKeychain(const char* key) {
    KeychainSecureStore reader(service_);
    const QString name = QString::fromLatin1(key);
    return Await(reader.read(name));
  }
  // The preferences file holds no secret, in plain or scrambled form.
  void ExpectNoSecretInPreferences(const char* stage) {
    SCOPED_TRACE(stage);
    QFile file(iniPath_);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray ini = file.readAll();
    ASSERT_FALSE(ini.isEmpty());
    for (const char* secret :
         {"demo-access-", "demo-refresh-", kAccountClientId, kDeviceClientId, kCode, "access_token",
          "refresh_token", "user_xray_client_uuid", "device_xray_client_uuid"}) {
      EXPECT_FALSE(ini.contains(secret)) << secret;
    }
    for (const char* secret :
         {"demo-access-1", "demo-refresh-1", kAccountClientId, kDeviceClientId, kCode}) {
      const QString scrambled = SecurityKey::encodeWithKey(QString::fromLatin1(secret));
      EXPECT_FALSE(ini.contains(scrambled.toLatin1())) << "scrambled " << secret;
    }
  }

  tools::FakeBackend backend_;
  QUrl baseUrl_{QString::fromStdString(backend_.BaseUrl())};
  QTemporaryDir dir_;
  QString iniPath_ = dir_.filePath(QStringLiteral("prefs.ini"));
  std::shared_ptr<SettingsPreferencesStore> preferences_ =
      std::make_shared<SettingsPreferencesStore>(iniPath_);
  QString service_ =
      QStringLiteral("tovi-connect-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
  // As the application has it: what the process remembers in front of the keychain.
  std::shared_ptr<SecureStore> keychain_ =
      std::make_shared<CachedSecureStore>(std::make_shared<KeychainSecureStore>(service_));
  std::shared_ptr<testing::FakeNetworkService> online_ =
      std::make_shared<testing::FakeNetworkService>(true);
  testing::ScriptedIdentityChannel identity_{QStringLiteral("3d1219c7c4c5404aaa1f6d2a48adfda4")};
};

TEST_F(AuthProviderKeychainTest, SignInRegisterUseAndSignOut) {
  // A client id that an earlier version left in plain text.
  preferences_->setValue(QStringLiteral("user_xray_client_uuid"),
                         QString::fromLatin1(kAccountClientId));
  auto provider = Provider();
  Await(provider->init());
  EXPECT_FALSE(provider->isAuthenticated());

  // Sign-in by code.
  ASSERT_EQ(Await(provider->loginByCode(QString::fromLatin1(kCode))), std::nullopt);
  EXPECT_TRUE(provider->isAuthenticated());
  EXPECT_EQ(InKeychain("access_token"), QStringLiteral("demo-access-1"));
  EXPECT_EQ(InKeychain("refresh_token"), QStringLiteral("demo-refresh-1"));
  EXPECT_TRUE(InKeychain("expires_at"));
  const std::optional<QString> account = InKeychain("user");
  ASSERT_TRUE(account);
  EXPECT_EQ(User::fromJson(parseJson(*account)).uuid, QString::fromLatin1(kAccountClientId));
  ExpectNoSecretInPreferences("after sign-in");

  // Registration keeps the device's client id in the keychain.
  DeviceBootstrapService bootstrap(preferences_, keychain_,
                                   DeviceIdentityService(preferences_, identity_.channel, kFast),
                                   Api(), kFast);
  Await(bootstrap.registerDeviceIfNeeded());
  EXPECT_EQ(InKeychain("device_xray_client_uuid"), QString::fromLatin1(kDeviceClientId));
  ExpectNoSecretInPreferences("after registration");

  // Usage, authorised by the token from the keychain.
  const std::shared_ptr<ApiService> api = Api();
  const QString uid =
      DeviceIdentityService::_sha256(QStringLiteral("windows:3d1219c7c4c5404aaa1f6d2a48adfda4"));
  const Json usage = Await(api->fetchDeviceUsage(uid));
  EXPECT_EQ(usage.value("download_bytes", 0), 52428800);
  ASSERT_EQ(backend_.Requests("POST", "/api/device/usage").size(), 1u);
  EXPECT_EQ(backend_.Requests("POST", "/api/device/usage")[0].Header("Authorization"),
            "Bearer demo-access-1");

  // The next start restores the session from the keychain.
  provider = Provider();
  Await(provider->init());
  EXPECT_TRUE(provider->isAuthenticated());
  ASSERT_TRUE(provider->user());
  EXPECT_EQ(provider->user()->code, QString::fromLatin1(kCode));
  ExpectNoSecretInPreferences("after restart");

  // Sign-out.
  EXPECT_TRUE(Await(provider->signout()));
  EXPECT_FALSE(provider->isAuthenticated());
  for (const char* key : kSecretKeys) EXPECT_EQ(InKeychain(key), std::nullopt) << key;
  EXPECT_FALSE(preferences_->value(QStringLiteral("remember_me")).toBool());
  ExpectNoSecretInPreferences("after sign-out");

  // And the start after that stays signed out.
  provider = Provider();
  Await(provider->init());
  EXPECT_FALSE(provider->isAuthenticated());
}

}  // namespace
}  // namespace tovi::app
