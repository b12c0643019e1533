// The sign-in session against the fake backend over real HTTPS.
#include "services/auth_service.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include "api_test_helpers.h"
#include "exceptions/error_messages.h"
#include "fake_backend.h"
#include "fake_network_service.h"
#include "log_capture.h"
#include "memory_secure_store.h"
#include "utils/flight.h"

namespace tovi::app {
namespace {

using testing::ApiErrorOf;
using testing::Await;
using tools::FakeBackend;
using tools::FakeReply;

// Runs AuthService against a local HTTPS backend with scripted replies. Each test scripts a reply,
// seeds the in-memory store, awaits a call, then checks three things: what the caller got, which
// requests the backend recorded, and what the store holds afterwards. The tests and the service
// share that store, so values put straight into its map are what the service reads next. Replies
// must be set before the call that needs them, and recorded requests add up over a test, so counts
// cover everything since its start.
constexpr TimeScale kFast{0.05};

}  // namespace
// Writes local time with no zone offset and pads Qt's three millisecond digits to six:
// 12:00:00.123 becomes 12:00:00.123000. A reader has to take the text as local time too, or the
// expiry shifts by the UTC offset.
QString Iso(const QDateTime& time) {
  return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QStringLiteral("000");
}
namespace {

// Pastes both tokens into the JSON unescaped, so they must hold no quotes or backslashes. The
// lifetime is fixed at 60 minutes, which is where the 3600 seconds checked below come from.
FakeReply TokenReply(const char* access, const char* refresh) {
  return FakeReply{200, std::string(R"({"accessToken":")") + access + R"(","refreshToken":")" +
                            refresh + R"(","expiresInMinutes":60})"};
}

// Members are built in the order they are declared, and auth_ takes the store, the backend's
// address and the network service, so it has to stay last. It is then also destroyed first, while
// the backend still runs. Each test gets a new fixture, so no tokens or requests carry over.
class AuthServiceTest : public ::testing::Test {
 protected:
  // Overwrites the three token entries and leaves the cached "user" alone. A negative
  // expiresInSeconds stores a token that has already expired.
  void StoreTokens(const QString& access, int expiresInSeconds, const QString& refresh) {
    store_->values.insert(QStringLiteral("access_token"), access);
    store_->values.insert(QStringLiteral("refresh_token"), refresh);
    store_->values.insert(QStringLiteral("expires_at"),
                          Iso(QDateTime::currentDateTime().addSecs(expiresInSeconds)));
  }

  FakeBackend backend_;
  std::shared_ptr<testing::MemorySecureStore> store_ =
      std::make_shared<testing::MemorySecureStore>();
  std::shared_ptr<testing::FakeNetworkService> online_ =
      std::make_shared<testing::FakeNetworkService>(true);
  AuthService auth_{store_, QUrl(QString::fromStdString(backend_.BaseUrl())), online_, kFast};
};

TEST_F(AuthServiceTest, TokenCloseToExpiryIsRefreshed) {
  backend_.SetReply("POST", "/api/refresh", TokenReply("new", "r2"));
  // With 21 s left the stored token is handed out and nothing is sent; with 19 s left it is
  // refreshed. The margin lies between the two, and the gap leaves a little room for time passing
  // during the test.
  StoreTokens(QStringLiteral("old"), 21, QStringLiteral("r1"));
  EXPECT_EQ(Await(auth_.validAccessToken()), QStringLiteral("old"));
  EXPECT_TRUE(backend_.Requests().empty());

  StoreTokens(QStringLiteral("old"), 19, QStringLiteral("r1"));
  EXPECT_EQ(Await(auth_.validAccessToken()), QStringLiteral("new"));
  ASSERT_EQ(backend_.Requests().size(), 1u);
  // Compared as exact text: the request names the field refresh_token, while the reply spells it
  // refreshToken.
  EXPECT_EQ(backend_.Requests()[0].body, R"({"refresh_token":"r1"})");
  EXPECT_EQ(backend_.Requests()[0].Header("Content-Type"), "application/json");
  // The reply's refresh token replaces r1, so a later refresh would send r2.
  EXPECT_EQ(store_->values.value(QStringLiteral("refresh_token")), QStringLiteral("r2"));
  const auto expiry = Await(auth_.getExpiration());
  ASSERT_TRUE(expiry);
  // 60 minutes are 3600 s; the 5 s tolerance covers the time between storing the expiry and
  // reading the clock here.
  EXPECT_NEAR(QDateTime::currentDateTime().secsTo(*expiry), 3600, 5);
}

TEST_F(AuthServiceTest, ConcurrentCallersShareOneRefresh) {
  FakeReply reply = TokenReply("new", "r2");
  // Holds the refresh open so that the ten calls overlap it.
  reply.delay = std::chrono::milliseconds(100);
  backend_.SetReply("POST", "/api/refresh", reply);
  StoreTokens(QStringLiteral("old"), -60, QStringLiteral("r1"));
  std::vector<std::shared_ptr<Flight<std::optional<QString>>>> callers;
  for (int i = 0; i < 10; ++i) {
    // All ten calls are made before any is awaited; awaiting each in turn would let the first
    // finish and the rest simply find the new token.
    callers.push_back(Flight<std::optional<QString>>::start(auth_.validAccessToken()));
  }
  for (auto& caller : callers) EXPECT_EQ(Await(caller->result()), QStringLiteral("new"));
  EXPECT_EQ(backend_.Requests("POST", "/api/refresh").size(), 1u);
}

// The shared flights work on a copy of what they need: destroying the instance that started
// them, and building another one in the same storage, leaves the running flight untouched (it
// used to resume in the freed instance and write into whatever lived there).
TEST_F(AuthServiceTest, FlightOutlivesTheInstanceThatStartedIt) {
  FakeReply reply = TokenReply("new", "r2");
  reply.delay = std::chrono::milliseconds(200);
  backend_.SetReply("POST", "/api/refresh", reply);
  StoreTokens(QStringLiteral("old"), -60, QStringLiteral("r1"));
  auto otherStore = std::make_shared<testing::MemorySecureStore>();
  // An optional keeps its object inside itself, so the second emplace builds at the same address.
  // A flight still using the old instance would then write into otherStore, which is checked to be
  // empty at the end.
  std::optional<AuthService> auth;
  auth.emplace(store_, QUrl(QString::fromStdString(backend_.BaseUrl())), online_, kFast);
  auto caller = Flight<std::optional<QString>>::start(auth->validAccessToken());
  // Once the backend has the request, its reply is still up to 200 ms away, so the instance is
  // destroyed in the middle of the refresh.
  ASSERT_TRUE(testing::WaitUntil([this] { return !backend_.Requests().empty(); }));

  auth.reset();
  auth.emplace(otherStore, QUrl(QStringLiteral("https://127.0.0.1:1")), online_, kFast);
  EXPECT_EQ(Await(caller->result()), QStringLiteral("new"));
  EXPECT_EQ(store_->values.value(QStringLiteral("access_token")), QStringLiteral("new"));
  EXPECT_EQ(store_->values.value(QStringLiteral("refresh_token")), QStringLiteral("r2"));
  EXPECT_TRUE(otherStore->values.isEmpty());
  EXPECT_EQ(backend_.Requests("POST", "/api/refresh").size(), 1u);
}

TEST_F(AuthServiceTest, RefreshAnswered401EndsTheSession) {
  backend_.SetReply("POST", "/api/refresh", FakeReply{401, R"({"message":"expired"})"});
  StoreTokens(QStringLiteral("old"), -60, QStringLiteral("r1"));
  // The cached user has to go along with the tokens: if it stayed, the header call below would
  // fail as in the next test instead of falling back to the basic headers.
  store_->values.insert(QStringLiteral("user"), QStringLiteral(R"({"id":1})"));
  EXPECT_EQ(Await(auth_.validAccessToken()), std::nullopt);
  EXPECT_TRUE(store_->values.isEmpty());
  EXPECT_EQ(Await(auth_._authorizedHeaders()), auth_._basicHeaders());
}

// A stored user with no token means a session that was lost, not a guest. The call throws
// unauthorized, where an entirely empty store yields the basic headers.
TEST_F(AuthServiceTest, CachedAccountWithoutTokenIsNotSentAnonymously) {
  store_->values.insert(QStringLiteral("user"), QStringLiteral(R"({"id":1})"));
  const auto error = ApiErrorOf(auth_._authorizedHeaders());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type(), ApiErrorType::unauthorized);
  EXPECT_EQ(error->message(), QString::fromUtf8(messages::kSessionExpired));
}

TEST_F(AuthServiceTest, RefreshReplyChecks) {
  StoreTokens(QStringLiteral("old"), -60, QStringLiteral("r1"));
  // An access token without a refresh token is refused as a whole: the old access token is still
  // stored afterwards, so nothing was half written.
  backend_.SetReply("POST", "/api/refresh", FakeReply{200, R"({"accessToken":"new"})"});
  auto error = ApiErrorOf(auth_.validAccessToken());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type(), ApiErrorType::malformedResponse);
  EXPECT_EQ(error->message(), QStringLiteral("The server returned invalid authentication data."));
  EXPECT_EQ(store_->values.value(QStringLiteral("access_token")), QStringLiteral("old"));

  // The stored token is still the expired one, so this call refreshes again. The access token is
  // trimmed to "a" and the numeric refresh token is kept as the text "7".
  backend_.SetReply("POST", "/api/refresh",
                    FakeReply{200, R"({"accessToken":" a ","refreshToken":7})"});
  EXPECT_EQ(Await(auth_.validAccessToken()), QStringLiteral("a"));
  EXPECT_EQ(store_->values.value(QStringLiteral("refresh_token")), QStringLiteral("7"));
  // This reply names no lifetime, so 15 minutes (900 s) are assumed.
  EXPECT_NEAR(QDateTime::currentDateTime().secsTo(*Await(auth_.getExpiration())), 900, 5);

  // A failure other than 401 keeps the session for the next try.
  StoreTokens(QStringLiteral("old"), -60, QStringLiteral("r1"));
  backend_.SetReply("POST", "/api/refresh", FakeReply{500, R"({"message":"down"})"});
  error = ApiErrorOf(auth_.validAccessToken());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type(), ApiErrorType::serverUnavailable);
  EXPECT_EQ(store_->values.value(QStringLiteral("refresh_token")), QStringLiteral("r1"));
}

// One scripted login reply and the error it must turn into. The content type is part of the case
// because an HTML body has to be told from a JSON one.
struct LoginCase {
  int status;
  std::string body;
  const char* contentType;
  ApiErrorType type;
  QString message;
};

class LoginStatusTest : public AuthServiceTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginStatusTest, MapsTheAnswer) {
  backend_.SetReply("POST", "/api/login_by_code",
                    FakeReply{GetParam().status, GetParam().body, GetParam().contentType});
  const auto error = ApiErrorOf(auth_.loginByCode(QStringLiteral(" CODE "), QStringLiteral("dev")));
  // Every case must fail, even the one with status 200, and the error is dereferenced below, so a
  // missing one stops the test here.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type(), GetParam().type);
  EXPECT_EQ(error->message(), GetParam().message);
  EXPECT_EQ(error->statusCode(), GetParam().status);
}

// Usable text from the server wins: the first entry under errors.code for 422, or message for 503.
// A message of blanks counts as none, so the 400 case gets the fixed text for its status. The 502
// with an HTML body is malformedResponse, while the 503 with a JSON body is serverUnavailable. A
// 200 with a blank body is an error as well.
INSTANTIATE_TEST_SUITE_P(
    Statuses, LoginStatusTest,
    ::testing::Values(LoginCase{502, "<html>bad gateway</html>", "text/html",
                                ApiErrorType::malformedResponse,
                                "The server returned an invalid response."},
                      LoginCase{401, "{}", "application/json", ApiErrorType::unauthorized,
                                "The access code is incorrect or expired."},
                      LoginCase{422, R"({"errors":{"code":["Code is too short."]}})",
                                "application/json", ApiErrorType::validation, "Code is too short."},
                      LoginCase{422, R"({"errors":{"code":[""],"x":"plain"}})", "application/json",
                                ApiErrorType::validation, "[]"},
                      LoginCase{400, R"({"message":"  "})", "application/json",
                                ApiErrorType::validation,
                                "Please check the submitted information."},
                      LoginCase{403, "{}", "application/json", ApiErrorType::unauthorized,
                                "You are not allowed to perform this action."},
                      LoginCase{504, "{}", "application/json", ApiErrorType::timeout,
                                "The server is taking too long to respond. Please try again."},
                      LoginCase{429, "{}", "application/json", ApiErrorType::validation,
                                "Too many attempts. Please wait and try again."},
                      LoginCase{418, "{}", "application/json", ApiErrorType::unknown,
                                "The authentication server returned HTTP 418."},
                      LoginCase{503, R"({"message":"Maintenance."})", "application/json",
                                ApiErrorType::serverUnavailable, "Maintenance."},
                      LoginCase{200, " ", "application/json", ApiErrorType::malformedResponse,
                                "The server returned an empty response."}));

TEST_F(AuthServiceTest, LoginSendsTrimmedCodeAndLogsNoSecret) {
  // Has to exist before the first request, or lines logged earlier would be missed. The code and
  // both tokens share the word SECRET, so a single search at the end covers all three.
  testing::LogCapture log;
  backend_.SetReply("POST", "/api/login_by_code", TokenReply("tok-SECRET-1", "ref-SECRET-2"));
  const Json reply =
      Await(auth_.loginByCode(QStringLiteral(" CODE-SECRET-3 "), QStringLiteral("dev")));
  EXPECT_EQ(reply["accessToken"], "tok-SECRET-1");
  ASSERT_EQ(backend_.Requests().size(), 1u);
  EXPECT_EQ(backend_.Requests()[0].body, R"({"code":"CODE-SECRET-3","device_uid":"dev"})");

  backend_.SetReply("GET", "/api/me", FakeReply{200, R"({"id":1})"});
  // 600 s is well beyond the refresh margin, so /api/me is sent with this very token.
  StoreTokens(QStringLiteral("tok-SECRET-1"), 600, QStringLiteral("ref-SECRET-2"));
  EXPECT_EQ(Await(auth_.authorizedGet()).statusCode, 200);
  const auto me = backend_.Requests("GET", "/api/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].Header("Authorization"), "Bearer tok-SECRET-1");
  EXPECT_EQ(me[0].Header("X-Authorization"), "Bearer tok-SECRET-1");

  // An empty log would pass the next check without proving anything.
  EXPECT_FALSE(log.lines.isEmpty());
  EXPECT_FALSE(log.all().contains(QStringLiteral("SECRET"))) << log.all().toStdString();
}

TEST_F(AuthServiceTest, AccountRequestRefreshesOnceOn401) {
  // Answers by token, so a 200 can only come from a second request carrying the refreshed one.
  backend_.SetHandler("GET", "/api/me", [](const tools::RecordedRequest& request) {
    return request.Header("Authorization") == "Bearer new" ? FakeReply{200, R"({"id":1})"}
                                                           : FakeReply{401, "{}"};
  });
  backend_.SetReply("POST", "/api/refresh", TokenReply("new", "r2"));
  // The token has 600 s left, so it is the 401 that sets off the refresh, not the expiry. The
  // sequence is GET with old, refresh, GET with new: two GETs and one POST.
  StoreTokens(QStringLiteral("old"), 600, QStringLiteral("r1"));
  EXPECT_EQ(Await(auth_.authorizedGet()).statusCode, 200);
  EXPECT_EQ(backend_.Requests("GET", "/api/me").size(), 2u);
  EXPECT_EQ(backend_.Requests("POST", "/api/refresh").size(), 1u);

  // Still 401 after the retry: the session ends.
  backend_.SetReply("GET", "/api/me", FakeReply{401, "{}"});
  store_->values.insert(QStringLiteral("user"), QStringLiteral(R"({"id":1})"));
  // The final 401 is returned as a response, not thrown. The refresh still answers with tokens
  // here, so it is the account request that ends the session.
  EXPECT_EQ(Await(auth_.authorizedGet()).statusCode, 401);
  EXPECT_TRUE(store_->values.isEmpty());
}

TEST_F(AuthServiceTest, NewerStoredTokenNeedsNoRefresh) {
  StoreTokens(QStringLiteral("newer"), 600, QStringLiteral("r1"));
  // The argument is the token the caller found wanting. The store already holds a different one,
  // so the call succeeds without a request.
  EXPECT_TRUE(Await(auth_.forceRefreshTokens(QStringLiteral("older"))));
  EXPECT_TRUE(backend_.Requests().empty());
  store_->values.remove(QStringLiteral("refresh_token"));
  // Now the stored token is the one complained about, but there is no refresh token left to send:
  // the answer is false, not an exception.
  EXPECT_FALSE(Await(auth_.forceRefreshTokens(QStringLiteral("newer"))));
}

TEST_F(AuthServiceTest, RefusedConnectionNamesTheAuthenticationServer) {
  // auth_ is tied to the fake backend's address, so a second service is pointed at a local port
  // that refuses connections.
  AuthService auth(store_, QUrl(QStringLiteral("https://127.0.0.1:%1").arg(testing::ClosedPort())),
                   online_, kFast);
  const auto error = ApiErrorOf(auth.loginByCode(QStringLiteral("c"), QStringLiteral("d")));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type(), ApiErrorType::serverUnavailable);
  EXPECT_EQ(error->message(),
            QStringLiteral("Could not reach the authentication server: Connection refused"));
}

TEST_F(AuthServiceTest, SafeTextDropsPrefixesAndIsCut) {
  // Both stacked prefixes go, not just the first, and so do the outer spaces.
  EXPECT_EQ(
      AuthService::_safeExceptionMessage(QStringLiteral(" ClientException: SocketException: x ")),
      QStringLiteral("x"));
  const QString cut = AuthService::_safeExceptionMessage(QString(400, QLatin1Char('a')));
  // 400 characters are cut to 300, and the ellipsis (U+2026) makes 301.
  EXPECT_EQ(cut.size(), 301);
  EXPECT_TRUE(cut.endsWith(QChar(0x2026)));
}

TEST_F(AuthServiceTest, BadCachedAccountIsDeleted) {
  // Three ways to be unusable: not JSON, JSON that is not an object, and an object whose id is
  // text.
  for (const char* bad : {"not json", "[1]", R"({"id":"x"})"}) {
    store_->values.insert(QStringLiteral("user"), QString::fromUtf8(bad));
    EXPECT_EQ(Await(auth_.getUser()), std::nullopt) << bad;
    EXPECT_FALSE(store_->values.contains(QStringLiteral("user"))) << bad;
  }
  User user;
  user.id = 5;
  user.code = QStringLiteral("c");
  Await(auth_.setUser(user));
  EXPECT_EQ(Await(auth_.getUser()), user);
}

}  // namespace
}  // namespace tovi::app
