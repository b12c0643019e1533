// The session holder against the fake backend over real HTTPS, with the preferences in a real
// INI file and the encrypted store in memory (a key of it can be made to fail).
#include "providers/auth_provider.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "api_test_helpers.h"
#include "demo_data.h"
#include "exceptions/error_messages.h"
#include "fake_backend.h"
#include "fake_network_service.h"
#include "held_reply.h"
#include "log_capture.h"
#include "memory_secure_store.h"
#include "scripted_identity_channel.h"
#include "services/settings_preferences_store.h"
#include "utils/flight.h"
#include "utils/security_key.h"

namespace tovi::app {
namespace {

using testing::Await;
using testing::WaitUntil;
using tools::FakeBackend;
using tools::FakeReply;

// No case here is about a time limit: the product's own, which a loaded machine's TLS
// handshakes stay far within, while a shrunk one raced the backend's deliberate delays.
constexpr TimeScale kRealLimits{};
constexpr char kMachineId[] = "3d1219c7c4c5404aaa1f6d2a48adfda4";
// The sentence expected when the sign-in request is refused with 401 and the reply carries no
// message of its own. When the reply has a message, that text is expected instead.
constexpr char kWrongCode[] = "The access code is incorrect or expired.";
constexpr std::chrono::milliseconds kSlow{300};

// Gives a local time with six fractional digits by adding three zeros to Qt's milliseconds, so
// ".123" becomes ".123000". No zone is written. This is the form in which StoreSession puts
// expires_at into the store.
QString Iso(const QDateTime& time) {
  return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QStringLiteral("000");
}

// The id, uuid and email are the same for each name, so the name alone tells which source an
// account came from: "Cached" from the store, "Server" from /api/me, "Signed in" from the sign-in
// reply.
Json AccountJson(const char* name) {
  return Json{{"id", 7},
              {"uuid", "5f0c6c1e-1111-4a2b-9c3d-4e5f6a7b8c9d"},
              {"name", name},
              {"email", "user@example.com"},
              {"active", true}};
}

User Account(const char* name) {
  return User::fromJson(AccountJson(name));
}

// A complete, acceptable sign-in reply, with extra laid over its top level. The merge is shallow:
// {"user": "none"} replaces the whole account object, not a field inside it.
std::string LoginBody(const Json& extra = Json::object()) {
  Json body{{"accessToken", "access-1"},
            {"refreshToken", "refresh-1"},
            {"expiresInMinutes", 60},
            {"user", AccountJson("Signed in")}};
  for (const auto& [key, value] : extra.items()) {
    // A null in extra means "leave this key out". LoginBody({{"refreshToken", nullptr}}) therefore
    // gives a body without refreshToken, not one that holds a JSON null.
    if (value.is_null()) {
      body.erase(key);
    } else {
      body[key] = value;
    }
  }
  return body.dump();
}

// The encrypted store that also writes down every write and removal, in order.
class RecordingSecureStore : public testing::MemorySecureStore {
 public:
  // The journal belongs to the caller and must outlive this store. RecordingPreferences appends to
  // the same list, which is what makes the order of writes across the two stores visible.
  explicit RecordingSecureStore(QStringList* journal) : journal_(journal) {}
  // The entry is made before the write is awaited, so an attempt that then fails is listed too.
  // Key and value are taken by value because a coroutine keeps its own copies of such parameters
  // while it is suspended.
  QCoro::Task<void> write(QString key, QString value) override {
    *journal_ << QStringLiteral("secure ") + key;
    co_await MemorySecureStore::write(key, value);
  }

 private:
  QStringList* journal_;
};

// The real INI-backed store with its setValue calls noted as "plain <key>", against "secure <key>"
// from the encrypted one. Removing a preference leaves no entry.
class RecordingPreferences : public SettingsPreferencesStore {
 public:
  RecordingPreferences(const QString& path, QStringList* journal)
      : SettingsPreferencesStore(path), journal_(journal) {}
  void setValue(const QString& key, const QVariant& value) override {
    *journal_ << QStringLiteral("plain ") + key;
    SettingsPreferencesStore::setValue(key, value);
  }

 private:
  QStringList* journal_;
};

// Which signals a holder emitted, and the signed-in state each time it announced one.
struct Signals {
  // Counting starts here, so build this after the holder and right before the operation under
  // test; earlier signals are missed. The lambda keeps this object's address, so the object must
  // stay in place and outlive any later signal of the holder.
  explicit Signals(AuthProvider& provider)
      : user(&provider, &AuthProvider::userChanged),
        authenticated(&provider, &AuthProvider::isAuthenticatedChanged),
        remember(&provider, &AuthProvider::rememberMeChanged),
        loading(&provider, &AuthProvider::isLoadingChanged) {
    QObject::connect(
        &provider, &AuthProvider::isAuthenticatedChanged, &provider,
        [this, &provider] { authenticatedValues.push_back(provider.isAuthenticated()); });
  }
  QSignalSpy user;
  QSignalSpy authenticated;
  QSignalSpy remember;
  QSignalSpy loading;
  // A spy on a signal counts it but does not show what a listener would read at that moment. The
  // lambda asks the holder during the emission, so a short-lived wrong state would appear here as
  // an extra value.
  std::vector<bool> authenticatedValues;
};

class AuthProviderTest : public ::testing::Test {
 protected:
  // Each call builds a new holder on the same two stores, which is how the tests imitate the next
  // start of the application: whatever carries over must have gone through the preferences or the
  // encrypted store.
  std::unique_ptr<AuthProvider> Provider() {
    return std::make_unique<AuthProvider>(preferences_, secure_, identity_.channel,
                                          QUrl(QString::fromStdString(backend_.BaseUrl())), online_,
                                          kRealLimits);
  }
  // One that finds neither the backend nor the internet.
  std::unique_ptr<AuthProvider> OfflineProvider() {
    // It has a network service of its own that reports no connection, so online_ stays true for
    // holders made by Provider(). The stores are shared with those holders.
    return std::make_unique<AuthProvider>(
        preferences_, secure_, identity_.channel,
        QUrl(QStringLiteral("https://127.0.0.1:%1").arg(testing::ClosedPort())),
        std::make_shared<testing::FakeNetworkService>(false), kRealLimits);
  }
  // Puts a session straight into the map, past write(), so the journal stays empty. A negative
  // number of seconds gives an expiry in the past: -60 is a token that ran out a minute ago. A
  // part that is not wanted is simply not inserted; one already stored is not removed.
  void StoreSession(int expiresInSeconds, bool withRefresh, bool withAccount) {
    secure_->values.insert(QStringLiteral("access_token"), QStringLiteral("stored-access"));
    secure_->values.insert(QStringLiteral("expires_at"),
                           Iso(QDateTime::currentDateTime().addSecs(expiresInSeconds)));
    if (withRefresh) {
      secure_->values.insert(QStringLiteral("refresh_token"), QStringLiteral("stored-refresh"));
    }
    if (withAccount) {
      secure_->values.insert(QStringLiteral("user"),
                             QString::fromUtf8(encodeJson(Account("Cached").toJson())));
    }
  }
  // Reads the stored record itself instead of asking a holder, so a test can compare what was
  // saved with what the holder shows. No record gives nullopt.
  std::optional<User> CachedAccount() const {
    if (!secure_->values.contains(QStringLiteral("user"))) return std::nullopt;
    return User::fromJson(parseJson(secure_->values.value(QStringLiteral("user"))));
  }
  QByteArray IniText() const {
    QFile file(iniPath_);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  // A missing key comes back as an invalid QVariant. Tests use isValid() to tell a removed
  // preference from one stored as false, since toBool() is false for both.
  QVariant Preference(const char* key) const {
    return preferences_->value(QString::fromLatin1(key));
  }

  FakeBackend backend_;
  QTemporaryDir dir_;
  QString iniPath_ = dir_.filePath(QStringLiteral("prefs.ini"));
  // Must stay declared above the two stores, which are given its address: members are built in
  // declaration order and destroyed in reverse, so the list exists for as long as they do.
  QStringList journal_;
  std::shared_ptr<RecordingPreferences> preferences_ =
      std::make_shared<RecordingPreferences>(iniPath_, &journal_);
  std::shared_ptr<RecordingSecureStore> secure_ = std::make_shared<RecordingSecureStore>(&journal_);
  std::shared_ptr<testing::FakeNetworkService> online_ =
      std::make_shared<testing::FakeNetworkService>(true);
  testing::ScriptedIdentityChannel identity_{QString::fromLatin1(kMachineId)};
};

// ---- Restore at start-up ----

enum class Token { none, valid, expired, expiredWithoutRefresh };
// With accountRefused the backend is reachable and still refreshes tokens, but /api/me answers
// 401. With offline nothing is reachable at all.
enum class Network { online, offline, accountRefused };
enum class Shown { none, cached, server };

// One stored state and what a restore must make of it. Each row runs twice, through init and
// through tryAutoLogin. The outcome is the same for both except for the stored tokens, hence the
// two separate fields at the end.
struct RestoreCase {
  const char* name;
  bool remember;
  Token token;
  bool cachedAccount;
  Network network;
  bool signedIn;
  Shown user;
  bool userSignal;
  bool authenticatedSignal;
  // After loadFromStorage, and after tryAutoLogin.
  bool tokensKeptByLoad;
  bool tokensKeptByAutoLogin;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const RestoreCase& restore, std::ostream* out) {
  *out << restore.name;
}

class AuthProviderRestoreTest : public AuthProviderTest,
                                public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(AuthProviderRestoreTest, SignedInStateAndNotifications) {
  const RestoreCase& c = GetParam();
  for (const bool autoLogin : {false, true}) {
    SCOPED_TRACE(autoLogin ? "tryAutoLogin" : "loadFromStorage");
    // Both passes share one fixture, and the first may have refreshed, replaced or deleted what
    // was stored. Clearing the store, routes and requests makes the second pass start from the
    // row's own state.
    secure_->values.clear();
    backend_.ClearRoutes();
    backend_.ClearRequests();
    preferences_->setValue(QStringLiteral("remember_me"), c.remember);
    if (c.token != Token::none) {
      // A valid token gets an hour, both expired kinds get -60 seconds. Only expiredWithoutRefresh
      // lacks the refresh token, which leaves the holder no way to renew the session.
      StoreSession(c.token == Token::valid ? 3600 : -60, c.token != Token::expiredWithoutRefresh,
                   c.cachedAccount);
    } else if (c.cachedAccount) {
      // StoreSession always writes an access token, so an account record without one has to be
      // inserted by itself.
      secure_->values.insert(QStringLiteral("user"),
                             QString::fromUtf8(encodeJson(Account("Cached").toJson())));
    }
    // This route is set for each row, but an offline holder cannot reach it because its address is
    // a closed port.
    backend_.SetReply("POST", "/api/refresh",
                      FakeReply{200, R"({"accessToken":"new","refreshToken":"r2"})"});
    backend_.SetReply("GET", "/api/me",
                      c.network == Network::accountRefused
                          ? FakeReply{401, R"({"message":"expired"})"}
                          : FakeReply{200, AccountJson("Server").dump()});

    auto provider = c.network == Network::offline ? OfflineProvider() : Provider();
    Signals spy(*provider);
    bool answer = false;
    if (autoLogin) {
      // The answer of tryAutoLogin has to agree with the state checked below. init gives no
      // answer, so for it the state alone counts.
      answer = Await(provider->tryAutoLogin());
      EXPECT_EQ(answer, c.signedIn);
    } else {
      Await(provider->init());
    }

    EXPECT_EQ(provider->isAuthenticated(), c.signedIn);
    const std::optional<User> expected =
        c.user == Shown::none
            ? std::nullopt
            : std::optional<User>(Account(c.user == Shown::server ? "Server" : "Cached"));
    EXPECT_EQ(provider->user(), expected);
    EXPECT_EQ(provider->userValue().isValid(), expected.has_value());
    EXPECT_EQ(provider->rememberMe(), c.remember);
    EXPECT_EQ(spy.user.count(), c.userSignal ? 1 : 0);
    EXPECT_EQ(spy.authenticated.count(), c.authenticatedSignal ? 1 : 0);
    // A new holder that reads remember_me as true announces that change once. One that reads false
    // has nothing to announce, so the expected count follows the stored preference and not the
    // outcome of the restore.
    EXPECT_EQ(spy.remember.count(), c.remember ? 1 : 0);
    EXPECT_EQ(spy.loading.count(), 0);
    const bool kept = autoLogin ? c.tokensKeptByAutoLogin : c.tokensKeptByLoad;
    EXPECT_EQ(secure_->values.contains(QStringLiteral("access_token")), kept);
    // The store held the "Cached" account, or none, before the restore. Finding "Server" there
    // proves that the fetched account was written back and not merely shown.
    if (c.user == Shown::server) {
      EXPECT_EQ(CachedAccount(), expected);
    }
  }
}

// Offline, the cached account decides for an expired token: with it the user stays signed in,
// without it not. A valid token is enough on its own, even with no account to show. In all the
// offline rows the tokens are kept, so a later start can try again; a refusal by the server
// deletes them.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthProviderRestoreTest,
    ::testing::Values(
        RestoreCase{"not remembered: the stored session is deleted by the restore only", false,
                    Token::valid, true, Network::online, false, Shown::none, false, false, false,
                    true},
        RestoreCase{"remembered without a token", true, Token::none, true, Network::online, false,
                    Shown::none, false, false, false, false},
        RestoreCase{"a valid token online: the server's account, cached again", true, Token::valid,
                    true, Network::online, true, Shown::server, true, true, true, true},
        RestoreCase{"an expired token is refreshed online", true, Token::expired, true,
                    Network::online, true, Shown::server, true, true, true, true},
        RestoreCase{"a valid token offline keeps the cached account", true, Token::valid, true,
                    Network::offline, true, Shown::cached, true, true, true, true},
        RestoreCase{"an expired token offline keeps the cached account", true, Token::expired, true,
                    Network::offline, true, Shown::cached, true, true, true, true},
        RestoreCase{"an expired token offline without a cached account", true, Token::expired,
                    false, Network::offline, false, Shown::none, false, false, true, true},
        RestoreCase{"an expired token that cannot be refreshed", true, Token::expiredWithoutRefresh,
                    true, Network::offline, false, Shown::none, false, false, true, true},
        RestoreCase{"a valid token offline without a cached account: signed in, no account", true,
                    Token::valid, false, Network::offline, true, Shown::none, false, true, true,
                    true},
        RestoreCase{"the account request refused twice ends the session", true, Token::valid, true,
                    Network::accountRefused, false, Shown::none, false, false, false, false}));

// The refresh succeeds here, so the session ends because /api/me refuses again and not because
// renewal failed. Two account requests are expected: the first one and a single retry.
TEST_F(AuthProviderTest, AccountRefusedTwiceDeletesTheStoredSession) {
  preferences_->setValue(QStringLiteral("remember_me"), true);
  StoreSession(3600, true, true);
  backend_.SetReply("POST", "/api/refresh",
                    FakeReply{200, R"({"accessToken":"new","refreshToken":"r2"})"});
  backend_.SetReply("GET", "/api/me", FakeReply{401, "{}"});
  auto provider = Provider();
  Await(provider->init());
  EXPECT_FALSE(provider->isAuthenticated());
  EXPECT_EQ(backend_.Requests("GET", "/api/me").size(), 2u);
  // Stricter than the table above, which looks at access_token alone: the refresh token, the
  // expiry and the account must be gone too. On failure the message lists the keys left behind.
  EXPECT_TRUE(secure_->values.isEmpty()) << secure_->values.keys().join(u',').toStdString();
}

// ---- Sign-in by access code ----

TEST_F(AuthProviderTest, SignInWritesInOrderAndAnnouncesOnceAttached) {
  tools::InstallDemo(backend_);
  auto provider = Provider();
  Signals spy(*provider);
  size_t attachesWhenAnnounced = 0;
  // Looks at the backend during the announcement itself. Had the holder announced before attaching
  // the device, the count taken here would be 0, although it would be 1 by the end of the test.
  QObject::connect(provider.get(), &AuthProvider::isAuthenticatedChanged, provider.get(), [&] {
    attachesWhenAnnounced = backend_.Requests("POST", "/api/device/attach-user").size();
  });
  // Drops whatever was noted while the holder was being set up, so the list compared below starts
  // with the sign-in.
  journal_.clear();
  const QDateTime before = QDateTime::currentDateTime();
  // The spaces around the code are deliberate: the request body checked below must hold it
  // trimmed.
  EXPECT_EQ(Await(provider->loginByCode(QStringLiteral("  DEMO-1111 "))), std::nullopt);

  // The device identity's own keys aside.
  QStringList sessionWrites;
  for (const QString& entry : journal_) {
    if (!entry.contains(QStringLiteral("device_"))) sessionWrites << entry;
  }
  // The secrets come first and the plain flags last. If the sign-in stops in between, remember_me
  // is not yet set, so the next start is not told to restore a session that was stored only in
  // part.
  EXPECT_EQ(sessionWrites,
            (QStringList{
                QStringLiteral("secure access_token"), QStringLiteral("secure refresh_token"),
                QStringLiteral("secure expires_at"), QStringLiteral("secure user"),
                QStringLiteral("plain remember_me"), QStringLiteral("plain code_prompt_shown")}));
  ASSERT_EQ(backend_.Requests("POST", "/api/login_by_code").size(), 1u);
  EXPECT_NE(backend_.Requests("POST", "/api/login_by_code")[0].body.find(R"("code":"DEMO-1111")"),
            std::string::npos);
  EXPECT_EQ(attachesWhenAnnounced, 1u);
  EXPECT_TRUE(provider->isAuthenticated());
  EXPECT_TRUE(provider->rememberMe());
  ASSERT_TRUE(provider->user());
  EXPECT_EQ(provider->user()->name, QStringLiteral("Demo user"));
  EXPECT_EQ(provider->userValue().toMap().value(QStringLiteral("email")),
            QStringLiteral("demo@example.com"));
  EXPECT_EQ(CachedAccount(), provider->user());
  EXPECT_EQ(secure_->values.value(QStringLiteral("access_token")), QStringLiteral("demo-access-1"));
  // The stored time has more fractional digits than milliseconds need. The first 23 characters are
  // date, "T", time and three digits (10 + 1 + 8 + 4), which Qt::ISODateWithMs can parse. The 5
  // seconds allow for the time the sign-in itself takes.
  const QDateTime expiry = QDateTime::fromString(
      secure_->values.value(QStringLiteral("expires_at")).left(23), Qt::ISODateWithMs);
  EXPECT_NEAR(before.secsTo(expiry), 3600, 5);
  EXPECT_TRUE(Preference("remember_me").toBool());
  EXPECT_TRUE(Preference("code_prompt_shown").toBool());
  // isLoading went up once and down once; the rest was announced once, at the end.
  EXPECT_EQ(spy.loading.count(), 2);
  EXPECT_EQ(spy.user.count(), 1);
  EXPECT_EQ(spy.remember.count(), 1);
  EXPECT_EQ(spy.authenticatedValues, std::vector<bool>{true});
  EXPECT_FALSE(provider->isLoading());
}

TEST_F(AuthProviderTest, FailedSignInGivesTheSentenceAndStoresNothing) {
  struct Case {
    const char* name;
    FakeReply reply;
    bool offline;
    QString message;
  };
  const QString generic = QString::fromUtf8(messages::kGeneric);
  // The two 401 rows differ only in the message field: without it the fixed sentence is given,
  // with it the server's own text. The rows with status 200 each spoil one field of an otherwise
  // good reply. 1e300 is a valid JSON number but far beyond any date, and "60" is refused for
  // being a string.
  const std::vector<Case> cases = {
      {"refused code", FakeReply{401, "{}"}, false, QString::fromUtf8(kWrongCode)},
      {"refused with the server's text", FakeReply{401, R"({"message":"Code used up"})"}, false,
       QStringLiteral("Code used up")},
      {"HTML error page", FakeReply{502, "<html>bad gateway</html>", "text/html"}, false,
       QStringLiteral("The server returned an invalid response.")},
      {"no refresh token", FakeReply{200, LoginBody(Json{{"refreshToken", nullptr}})}, false,
       generic},
      {"blank access token", FakeReply{200, LoginBody(Json{{"accessToken", "  "}})}, false,
       generic},
      {"expiry no clock can hold", FakeReply{200, LoginBody(Json{{"expiresInMinutes", 1e300}})},
       false, generic},
      {"expiry not a number", FakeReply{200, LoginBody(Json{{"expiresInMinutes", "60"}})}, false,
       generic},
      {"no account", FakeReply{200, LoginBody(Json{{"user", "none"}})}, false, generic},
      {"offline", FakeReply{}, true, QString::fromUtf8(messages::kNoInternet)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.SetReply("POST", "/api/login_by_code", c.reply);
    auto provider = c.offline ? OfflineProvider() : Provider();
    testing::LogCapture log;
    EXPECT_EQ(Await(provider->loginByCode(QStringLiteral("CODE"))), c.message);
    EXPECT_TRUE(log.all().contains(QStringLiteral("AuthProvider.loginByCode failed: ")));
    EXPECT_FALSE(provider->isAuthenticated());
    EXPECT_FALSE(provider->isLoading());
    // Several rows carry a good access token beside the spoiled field, so this also shows that the
    // whole reply is checked before the first write. The stores are not reset between rows;
    // anything a row left behind would fail here.
    EXPECT_TRUE(secure_->values.isEmpty());
    EXPECT_FALSE(Preference("remember_me").isValid());
    EXPECT_FALSE(Preference("code_prompt_shown").isValid());
  }
}

TEST_F(AuthProviderTest, FailedDeviceAttachStillSignsIn) {
  tools::InstallDemo(backend_);
  // Replaces the route that InstallDemo has just set up, so it has to come after it. The attach
  // failure is logged but must not reach the caller as an error.
  backend_.SetReply("POST", "/api/device/attach-user", FakeReply{500, R"({"message":"down"})"});
  auto provider = Provider();
  testing::LogCapture log;
  EXPECT_EQ(Await(provider->loginByCode(QStringLiteral("DEMO-2222"))), std::nullopt);
  EXPECT_TRUE(provider->isAuthenticated());
  EXPECT_TRUE(log.all().contains(QStringLiteral(
      "AuthProvider._applyAuthenticationResponse: attachCurrentDeviceToUser failed: ")));
}

// A second sign-in used to answer "no error" at once while the first one was still running.
TEST_F(AuthProviderTest, SecondSignInSharesTheRunningAnswer) {
  for (const bool accepted : {false, true}) {
    SCOPED_TRACE(accepted ? "accepted" : "refused");
    backend_.ClearRequests();
    FakeReply reply = accepted ? FakeReply{200, LoginBody()} : FakeReply{401, "{}"};
    reply.delay = kSlow;
    backend_.SetReply("POST", "/api/login_by_code", reply);
    backend_.SetReply("POST", "/api/device/attach-user", FakeReply{200, "{}"});
    auto provider = Provider();
    Signals spy(*provider);
    using Answer = Flight<std::optional<QString>>;
    // A listener that asks as soon as it hears of the first call joins it too.
    std::shared_ptr<Answer> listener;
    // The signal is emitted inside the first loginByCode, before that call has returned, so this
    // call re-enters the holder. The check on listener keeps the second emission, when loading
    // ends, from starting another sign-in.
    QObject::connect(provider.get(), &AuthProvider::isLoadingChanged, provider.get(), [&] {
      if (!listener) listener = Answer::start(provider->loginByCode(QStringLiteral("CODE-L")));
    });
    auto first = Answer::start(provider->loginByCode(QStringLiteral("CODE-1")));
    EXPECT_TRUE(provider->isLoading());
    auto second = Answer::start(provider->loginByCode(QStringLiteral("CODE-2")));
    EXPECT_FALSE(second->done());
    const std::optional<QString> expected =
        accepted ? std::nullopt : std::optional<QString>(QString::fromUtf8(kWrongCode));
    EXPECT_EQ(Await(second->result()), expected);
    EXPECT_EQ(Await(first->result()), expected);
    ASSERT_TRUE(listener);
    EXPECT_EQ(Await(listener->result()), expected);
    // Three calls with three different codes led to one request. Those that joined got the answer
    // of the running sign-in, and their own codes were not sent.
    EXPECT_EQ(backend_.Requests("POST", "/api/login_by_code").size(), 1u);
    EXPECT_EQ(spy.loading.count(), 2);
    EXPECT_EQ(provider->isAuthenticated(), accepted);
    // Once it has ended, the next call signs in anew.
    backend_.SetReply("POST", "/api/login_by_code", FakeReply{401, "{}"});
    // The count goes from 1 to 2, so the finished answer is not handed out again: sharing ends
    // with the sign-in that was shared.
    EXPECT_EQ(Await(provider->loginByCode(QStringLiteral("CODE-3"))),
              QString::fromUtf8(kWrongCode));
    EXPECT_EQ(backend_.Requests("POST", "/api/login_by_code").size(), 2u);
    secure_->values.clear();
  }
}

// The account's proxy-core client id used to be written in plain text to the preferences.
TEST_F(AuthProviderTest, AccountClientIdStaysOutOfThePreferences) {
  // Plants the plain-text value that init has to remove. remember_me is not set here, so the
  // clean-up must not depend on there being a session to restore.
  preferences_->setValue(QStringLiteral("user_xray_client_uuid"),
                         QStringLiteral("5f0c6c1e-1111-4a2b-9c3d-4e5f6a7b8c9d"));
  auto provider = Provider();
  Await(provider->init());
  EXPECT_FALSE(Preference("user_xray_client_uuid").isValid());

  backend_.SetReply("POST", "/api/login_by_code", FakeReply{200, LoginBody()});
  EXPECT_EQ(Await(provider->loginByCode(QStringLiteral("CODE"))), std::nullopt);
  ASSERT_TRUE(provider->isAuthenticated());
  // Searching the text of the file also finds the id under some other key, which a lookup by name
  // would miss.
  const QByteArray ini = IniText();
  EXPECT_FALSE(ini.contains("user_xray_client_uuid"));
  EXPECT_FALSE(ini.contains("5f0c6c1e-1111-4a2b-9c3d-4e5f6a7b8c9d"));
  // It is still there for whoever needs it: inside the encrypted account record.
  EXPECT_EQ(CachedAccount()->uuid, QStringLiteral("5f0c6c1e-1111-4a2b-9c3d-4e5f6a7b8c9d"));
}

// ---- Sign-out ----

TEST_F(AuthProviderTest, SignOutRemovesTheSessionAndTheDeviceCredentials) {
  tools::InstallDemo(backend_);
  auto provider = Provider();
  ASSERT_EQ(Await(provider->loginByCode(QStringLiteral("DEMO-1111"))), std::nullopt);
  // Stands for a device that has been registered: its secret in the encrypted store, the rest in
  // the preferences. Signing out has to clear both places.
  secure_->values.insert(QStringLiteral("device_xray_client_uuid"), QStringLiteral("c-1"));
  for (const char* key : {"device_xray_email", "device_registration_status"}) {
    preferences_->setValue(QString::fromLatin1(key),
                           SecurityKey::encodeWithKey(QStringLiteral("x")));
  }
  preferences_->setValue(QStringLiteral("is_device_registered"), true);
  preferences_->setValue(QStringLiteral("user_xray_client_uuid"), QStringLiteral("left over"));
  Signals spy(*provider);
  // Forgets the requests of the sign-in, so that the check for an empty list at the end is about
  // the sign-out alone.
  backend_.ClearRequests();

  EXPECT_TRUE(Await(provider->signout()));
  EXPECT_FALSE(provider->isAuthenticated());
  EXPECT_FALSE(provider->rememberMe());
  EXPECT_EQ(provider->user(), std::nullopt);
  EXPECT_EQ(spy.user.count(), 1);
  EXPECT_EQ(spy.authenticated.count(), 1);
  EXPECT_EQ(spy.remember.count(), 1);
  EXPECT_TRUE(secure_->values.isEmpty()) << secure_->values.keys().join(u',').toStdString();
  EXPECT_FALSE(Preference("remember_me").toBool());
  // remember_me is kept as an explicit false, while the keys in the loop below are removed
  // altogether.
  EXPECT_TRUE(Preference("remember_me").isValid());
  for (const char* key : {"user_xray_client_uuid", "device_xray_client_uuid", "device_xray_email",
                          "is_device_registered", "device_registration_status"}) {
    EXPECT_FALSE(Preference(key).isValid()) << key;
  }
  // The backend is not told.
  EXPECT_TRUE(backend_.Requests().empty());
}

// A failing step used to skip the rest, the in-memory reset included.
TEST_F(AuthProviderTest, SignOutWithAFailingStepStillEndsSignedOut) {
  tools::InstallDemo(backend_);
  auto provider = Provider();
  ASSERT_EQ(Await(provider->loginByCode(QStringLiteral("DEMO-1111"))), std::nullopt);
  secure_->values.insert(QStringLiteral("device_xray_client_uuid"), QStringLiteral("c-1"));
  preferences_->setValue(QStringLiteral("device_xray_email"), QStringLiteral("e"));
  // Set only after the sign-in, which has to write this same key. From here on the store fails for
  // access_token alone, and the other keys still work.
  secure_->failingKeys.insert(QStringLiteral("access_token"));
  Signals spy(*provider);
  testing::LogCapture log;

  // False reports that some step failed, not that the user is still signed in: the state checked
  // next is fully reset.
  EXPECT_FALSE(Await(provider->signout()));
  EXPECT_FALSE(provider->isAuthenticated());
  EXPECT_FALSE(provider->rememberMe());
  EXPECT_EQ(provider->user(), std::nullopt);
  EXPECT_EQ(spy.authenticated.count(), 1);
  EXPECT_TRUE(log.all().contains(QStringLiteral("AuthProvider.signout failed: ")));
  // The later steps still ran.
  EXPECT_FALSE(Preference("remember_me").toBool());
  EXPECT_FALSE(secure_->values.contains(QStringLiteral("device_xray_client_uuid")));
  EXPECT_FALSE(Preference("device_xray_email").isValid());
}

// A restore that ended after a sign-out used to sign the user back in.
TEST_F(AuthProviderTest, RestoreOvertakenBySignOutStaysSignedOut) {
  preferences_->setValue(QStringLiteral("remember_me"), true);
  StoreSession(3600, true, true);
  // The account's answer comes once the sign-out has ended.
  testing::HeldReply account(FakeReply{200, AccountJson("Server").dump()});
  account.Serve(backend_, "GET", "/api/me");
  auto provider = Provider();
  Signals spy(*provider);
  auto restore = Flight<bool>::start(provider->tryAutoLogin());
  // Waits until the restore has really asked for the account. Without this the sign-out could
  // finish before the request was sent, and the overlap under test would not happen.
  ASSERT_TRUE(WaitUntil([&] { return account.Arrived() == 1; }));
  EXPECT_TRUE(Await(provider->signout()));
  account.Release();
  EXPECT_TRUE(Await(restore->result()) == false);

  EXPECT_FALSE(provider->isAuthenticated());
  EXPECT_EQ(provider->user(), std::nullopt);
  // The restore had not announced anything when the sign-out came, so there was no signed-in state
  // to take back: neither true nor false may have been emitted.
  EXPECT_TRUE(spy.authenticatedValues.empty());
  EXPECT_EQ(spy.user.count(), 0);
  // Nor does the server's account get back into the store.
  EXPECT_FALSE(secure_->values.contains(QStringLiteral("user")));
}

// Nor does one that ends after a sign-in put back the account it had asked for.
TEST_F(AuthProviderTest, RestoreOvertakenBySignInKeepsTheNewAccount) {
  preferences_->setValue(QStringLiteral("remember_me"), true);
  StoreSession(3600, true, true);
  // The account's answer comes once the sign-in has ended.
  testing::HeldReply account(FakeReply{200, AccountJson("Server").dump()});
  account.Serve(backend_, "GET", "/api/me");
  backend_.SetReply("POST", "/api/login_by_code", FakeReply{200, LoginBody()});
  backend_.SetReply("POST", "/api/device/attach-user", FakeReply{200, "{}"});
  auto provider = Provider();
  auto restore = Flight<bool>::start(provider->tryAutoLogin());
  ASSERT_TRUE(WaitUntil([&] { return account.Arrived() == 1; }));
  ASSERT_EQ(Await(provider->loginByCode(QStringLiteral("CODE"))), std::nullopt);
  // Created after the sign-in has announced its account, so any userChanged counted here could
  // come only from the late restore.
  Signals spy(*provider);
  account.Release();
  Await(restore->result());

  ASSERT_TRUE(provider->user());
  EXPECT_EQ(provider->user()->name, QStringLiteral("Signed in"));
  EXPECT_EQ(CachedAccount()->name, QStringLiteral("Signed in"));
  EXPECT_EQ(spy.user.count(), 0);
}

// ---- The access-code prompt ----

TEST_F(AuthProviderTest, CodePromptIsRememberedAcrossStarts) {
  // On the very first start there is no prompt; the launch is merely noted in has_launched_before.
  // The prompt is due from the second start on, until code_prompt_shown is set.
  EXPECT_FALSE(Provider()->shouldShowCodePrompt());
  EXPECT_TRUE(Preference("has_launched_before").toBool());
  // Each start is a new holder on the same preferences file.
  auto second = std::make_unique<AuthProvider>(
      std::make_shared<SettingsPreferencesStore>(iniPath_), secure_, identity_.channel,
      QUrl(QString::fromStdString(backend_.BaseUrl())), online_, kRealLimits);
  // Asked twice on purpose: the question itself must not count as having shown the prompt.
  EXPECT_TRUE(second->shouldShowCodePrompt());
  EXPECT_TRUE(second->shouldShowCodePrompt());

  backend_.SetReply("POST", "/api/login_by_code", FakeReply{200, LoginBody()});
  auto signingIn = Provider();
  ASSERT_EQ(Await(signingIn->loginByCode(QStringLiteral("CODE"))), std::nullopt);
  EXPECT_FALSE(signingIn->shouldShowCodePrompt());
  EXPECT_TRUE(Await(signingIn->signout()));
  // Signing out leaves code_prompt_shown in place, so a user who has once signed in by code is not
  // prompted again at the next start.
  EXPECT_FALSE(Provider()->shouldShowCodePrompt());

  preferences_->remove(QStringLiteral("code_prompt_shown"));
  EXPECT_TRUE(Provider()->shouldShowCodePrompt());
  Provider()->markCodePromptShown();
  EXPECT_FALSE(Provider()->shouldShowCodePrompt());
}

// ---- Liveness ----

TEST_F(AuthProviderTest, HolderMayGoWhileItsOperationsRun) {
  preferences_->setValue(QStringLiteral("remember_me"), true);
  // Each answer comes once its holder has gone.
  testing::HeldReply login(FakeReply{200, LoginBody()});
  login.Serve(backend_, "POST", "/api/login_by_code");
  testing::HeldReply account(FakeReply{200, AccountJson("Server").dump()});
  account.Serve(backend_, "GET", "/api/me");
  backend_.SetReply("POST", "/api/device/attach-user", FakeReply{200, "{}"});

  auto provider = Provider();
  auto signIn = Flight<std::optional<QString>>::start(provider->loginByCode(QStringLiteral("C")));
  // Destroys the holder while its sign-in is still waiting for the reply. The operation must
  // therefore keep alive what it needs and not touch the holder when it resumes.
  provider.reset();
  login.Release();
  Await(signIn->result());
  // The answer was stored all the same.
  EXPECT_EQ(secure_->values.value(QStringLiteral("access_token")), QStringLiteral("access-1"));

  // This half builds on the first: the session it restores is the one that the orphaned sign-in
  // stored, and remember_me was set at the top.
  provider = Provider();
  auto restore = Flight<bool>::start(provider->tryAutoLogin());
  ASSERT_TRUE(WaitUntil([&] { return account.Arrived() == 1; }));
  provider.reset();
  account.Release();
  // The account request succeeds, yet the answer is false, because there is no holder left to be
  // signed in.
  EXPECT_FALSE(Await(restore->result()));
}

}  // namespace
}  // namespace tovi::app
