// The backend endpoints against the fake backend over real HTTPS.
#include "services/api_service.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include "api_test_helpers.h"
#include "exceptions/error_messages.h"
#include "exceptions/timeout_error.h"
#include "exceptions/type_error.h"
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
using tools::RecordedRequest;

constexpr TimeScale kFast{0.05};  // 5 s become 250 ms, 15 s 750 ms
// Real time, not scaled: longer than the 750 ms that remain of the longest limit, so a reply with
// this delay loses against each of them.
constexpr std::chrono::milliseconds kPastEveryLimit{2000};

FakeReply Ok(const char* body) {
  return FakeReply{200, body};
}

// Holds a complete client stack over one fake backend and an in-memory store. The store starts
// empty, so calls are anonymous until a test signs in.
class ApiServiceTest : public ::testing::Test {
 protected:
  // Writes the session straight into the store, without a login request. The backend's record
  // therefore holds only what the test itself causes.
  void SignIn(const QString& token = QStringLiteral("tok")) {
    store_->values.insert(QStringLiteral("access_token"), token);
    store_->values.insert(QStringLiteral("refresh_token"), QStringLiteral("ref"));
    // Ten minutes ahead, so the token counts as valid and is sent as it is. With a time in the
    // past the service would refresh it first, which would add a request.
    store_->values.insert(QStringLiteral("expires_at"),
                          QDateTime::currentDateTime().addSecs(600).toString(
                              QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
    // The id is the user_id that the service sends when it links a device to the account.
    store_->values.insert(QStringLiteral("user"), QStringLiteral(R"({"id":42})"));
  }

  // The order of these members matters. auth_ is built from the store, the backend's address and
  // the probe, and api_ from auth_. Destruction runs the other way, so the backend outlives the
  // services that talk to it.
  FakeBackend backend_;
  std::shared_ptr<testing::MemorySecureStore> store_ =
      std::make_shared<testing::MemorySecureStore>();
  std::shared_ptr<testing::FakeNetworkService> online_ =
      std::make_shared<testing::FakeNetworkService>(true);
  std::shared_ptr<AuthService> auth_ = std::make_shared<AuthService>(
      store_, QUrl(QString::fromStdString(backend_.BaseUrl())), online_, kFast);
  ApiService api_{auth_, online_, kFast};
};

TEST_F(ApiServiceTest, AccessStatusSendsKeysInOrderWithBothAuthorizations) {
  SignIn();
  backend_.SetReply("POST", "/api/device/access-status", Ok(R"({"can_start":true})"));
  const Json reply = Await(api_.fetchAccessStatus(QStringLiteral("dev"), 5));
  EXPECT_EQ(reply["can_start"], true);
  const auto sent = backend_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  // Compared as text, so the order of the keys is part of the check.
  EXPECT_EQ(sent[0].body, R"({"device_uid":"dev","server_id":5})");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent[0].Header("X-Authorization"), "Bearer tok");
  EXPECT_EQ(sent[0].Header("Accept"), "application/json");
}

TEST_F(ApiServiceTest, AccessStatusRepeatsOneTimeOut) {
  FakeReply slow = Ok("{}");
  slow.delay = kPastEveryLimit;
  // The replies are used one after the other: the first attempt runs into its limit, the second
  // gets the answer. The caller sees only the answer.
  backend_.SetReplies("POST", "/api/device/access-status", {slow, Ok(R"({"can_start":false})")});
  EXPECT_EQ(Await(api_.fetchAccessStatus(QStringLiteral("dev"), 1))["can_start"], false);

  // Now each attempt is slow, so the repeat times out too and the error reaches the caller.
  backend_.SetReply("POST", "/api/device/access-status", slow);
  const auto error = ApiErrorOf(api_.fetchAccessStatus(QStringLiteral("dev"), 1));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type(), ApiErrorType::timeout);
  EXPECT_EQ(error->message(), QString::fromUtf8(messages::kTimeout));
  // Two attempts in each of the two calls. A third attempt in the second call would make this 5.
  EXPECT_EQ(backend_.Requests().size(), 4u);
}

TEST_F(ApiServiceTest, AccessStatusFallsBackToAnonymousAfterTwo401s) {
  SignIn(QStringLiteral("old"));
  backend_.SetReply("POST", "/api/refresh",
                    Ok(R"({"accessToken":"new","refreshToken":"r2","expiresInMinutes":5})"));
  // Decides by the presence of the header, not its value, so the refreshed token is refused like
  // the old one. The call goes through "Bearer old" with 401, a refresh, "Bearer new" with 401,
  // and then no token at all.
  backend_.SetHandler("POST", "/api/device/access-status", [](const RecordedRequest& request) {
    return request.Header("Authorization") ? FakeReply{401, "{}"}
                                           : Ok(R"({"can_start":false,"reason":"anon"})");
  });
  EXPECT_EQ(Await(api_.fetchAccessStatus(QStringLiteral("dev"), 1))["reason"], "anon");
  const auto attempts = backend_.Requests("POST", "/api/device/access-status");
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0].Header("Authorization"), "Bearer old");
  EXPECT_EQ(attempts[1].Header("Authorization"), "Bearer new");
  EXPECT_FALSE(attempts[2].Header("Authorization"));
  // Once the new token is refused too, the session is given up: tokens, expiry and cached user are
  // all removed from the store.
  EXPECT_TRUE(store_->values.isEmpty());
}

TEST_F(ApiServiceTest, SubscriptionRequiredLinksTheSignedInDevice) {
  backend_.SetReplies(
      "POST", "/api/device/access-status",
      {Ok(R"({"can_start":false,"reason":"subscription_required"})"), Ok(R"({"can_start":true})")});
  // Linking accepts 207 as success.
  backend_.SetReply("POST", "/api/device/attach-user", FakeReply{207, "{}"});
  // Anonymous: returned as it came.
  EXPECT_EQ(Await(api_.fetchAccessStatus(QStringLiteral("dev"), 1))["can_start"], false);
  EXPECT_TRUE(backend_.Requests("POST", "/api/device/attach-user").empty());

  SignIn();
  // Sets the queue anew, because the anonymous call took only the first reply. With the leftover
  // can_start true in front, the signed-in call would succeed at once and link nothing.
  backend_.SetReplies(
      "POST", "/api/device/access-status",
      {Ok(R"({"can_start":false,"reason":"subscription_required"})"), Ok(R"({"can_start":true})")});
  // The refusal is not returned this time: the service links the device and asks again, and the
  // second reply is the result.
  EXPECT_EQ(Await(api_.fetchAccessStatus(QStringLiteral("dev"), 1))["can_start"], true);
  const auto attach = backend_.Requests("POST", "/api/device/attach-user");
  ASSERT_EQ(attach.size(), 1u);
  EXPECT_EQ(attach[0].body, R"({"device_uid":"dev","user_id":42})");
  // One request from the anonymous call and two from the signed-in one, before and after the link.
  EXPECT_EQ(backend_.Requests("POST", "/api/device/access-status").size(), 3u);
}

// One reply to an endpoint and the error the call must end with. The expected type and sentence
// depend on both the status and the body.
struct StatusCase {
  const char* method;
  const char* path;
  int status;
  const char* body;
  ApiErrorType type;
  QString message;
};

class ApiServiceStatusTest : public ApiServiceTest,
                             public ::testing::WithParamInterface<StatusCase> {};

// Picks the service call that belongs to a path. An unknown path would call nothing and end
// without an error, which the test then reports as a failure. The path is taken by value, so the
// coroutine keeps its own copy while it is suspended.
QCoro::Task<void> Call(ApiService& api, std::string path) {
  // Named arguments: GCC 12 may destroy temporaries of a co_await expression twice.
  const QString uid = QStringLiteral("d");
  const QString source = QStringLiteral("src");
  if (path == "/api/device/attach-user") (void)(co_await api.attachDeviceToUser(uid, 1));
  if (path == "/api/device/register") (void)(co_await api.registerDevice(uid, source));
  if (path == "/api/vpn/servers") (void)(co_await api.fetchServers());
  if (path == "/api/plans") (void)(co_await api.fetchPlans());
  if (path == "/api/account/subscription-history") (void)(co_await api.fetchSubscriptionHistory());
  if (path == "/api/user/usage-total") (void)(co_await api.fetchUserUsageTotal());
  if (path == "/api/device/temp-key-session") (void)(co_await api.requestTempKeySession(uid));
  if (path == "/api/device/usage") (void)(co_await api.fetchDeviceUsage(uid));
}

TEST_P(ApiServiceStatusTest, Maps) {
  const StatusCase& c = GetParam();
  backend_.SetReply(c.method, c.path, FakeReply{c.status, c.body});
  const auto error = ApiErrorOf(Call(api_, c.path));
  ASSERT_TRUE(error) << c.path;
  EXPECT_EQ(error->type(), c.type) << c.path;
  EXPECT_EQ(error->message(), c.message) << c.path;
  // The status of the reply is kept even when it was 200 and only the body was at fault.
  EXPECT_EQ(error->statusCode(), c.status) << c.path;
}

// The server's message is shown for 422 but not for 500, so "db down" stays hidden, and 429 has a
// fixed sentence. Without a readable message the call's own sentence is used, as for the 404 with
// "not json". A 2xx status is not enough: linking refuses 201. For status 200 the sentences tell
// apart broken JSON, a wrong shape and a body of nothing but spaces.
INSTANTIATE_TEST_SUITE_P(
    Calls, ApiServiceStatusTest,
    ::testing::Values(
        StatusCase{"POST", "/api/device/attach-user", 201, "{}", ApiErrorType::serverUnavailable,
                   messages::kGeneric},
        StatusCase{"POST", "/api/device/register", 500, R"({"message":"db down"})",
                   ApiErrorType::serverUnavailable, messages::kGeneric},
        StatusCase{"POST", "/api/device/register", 422, R"({"message":"Bad uid."})",
                   ApiErrorType::validation, "Bad uid."},
        StatusCase{"POST", "/api/device/register", 404, "not json", ApiErrorType::validation,
                   "Failed to register this device."},
        StatusCase{"GET", "/api/vpn/servers", 200, "[1]", ApiErrorType::malformedResponse,
                   "The server list has an invalid format."},
        StatusCase{"GET", "/api/vpn/servers", 200, R"({"data":[]})",
                   ApiErrorType::malformedResponse, "The server returned invalid VPN server data."},
        StatusCase{"GET", "/api/vpn/servers", 200, "{", ApiErrorType::malformedResponse,
                   "The server returned invalid data."},
        StatusCase{"GET", "/api/plans", 403, "{}", ApiErrorType::unauthorized,
                   messages::kForbidden},
        StatusCase{"GET", "/api/plans", 429, R"({"message":"slow down"})", ApiErrorType::validation,
                   "Too many requests. Please wait and try again."},
        StatusCase{"GET", "/api/account/subscription-history", 200, R"({"plans":[]})",
                   ApiErrorType::malformedResponse,
                   "The server returned invalid subscription history data."},
        StatusCase{"GET", "/api/user/usage-total", 408, "{}", ApiErrorType::timeout,
                   messages::kTimeout},
        StatusCase{"GET", "/api/user/usage-total", 200, "[]", ApiErrorType::malformedResponse,
                   "The server returned invalid data."},
        StatusCase{"POST", "/api/device/temp-key-session", 409, "{}", ApiErrorType::validation,
                   "Failed to request a temporary session."},
        StatusCase{"POST", "/api/device/usage", 200, "  ", ApiErrorType::malformedResponse,
                   messages::kEmptyResponse}));

TEST_F(ApiServiceTest, AcceptedStatusesAndListShapes) {
  // Registration takes 207 as success and returns the body like that of a 200.
  backend_.SetReply("POST", "/api/device/register",
                    FakeReply{207, R"({"registration_status":"x"})"});
  EXPECT_EQ(Await(api_.registerDevice("d", "src"))["registration_status"], "x");
  EXPECT_EQ(backend_.Requests()[0].body,
            R"({"device_uid":"d","platform":"windows","device_uid_source":"src"})");
  // Both keys hold a list, and plans wins over data: the result has id 1, not 2.
  backend_.SetReply("GET", "/api/plans", Ok(R"({"data":[{"id":2}],"plans":[{"id":1}]})"));
  const auto plans = Await(api_.fetchPlans());
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0]["id"], 1);
  backend_.SetReply("GET", "/api/vpn/servers", Ok(R"({"servers":[{"id":1},{"id":2}]})"));
  EXPECT_EQ(Await(api_.fetchServers()).size(), 2u);
}

// A list's body is read in its charset, whichever way it is parsed: the same name in each.
TEST_F(ApiServiceTest, ListBodiesAreReadInTheirCharset) {
  struct Row {
    const char* name;
    const char* contentType;
    std::string body;
    // UTF-8 bytes, because toStdString() encodes the name that way whatever the charset of the
    // reply was.
    std::string expected;
  };
  // The byte E9 gives é when the header names ISO-8859-1, but in UTF-8 it is incomplete and
  // becomes U+FFFD, the bytes EF BF BD, without failing the call. A leading byte-order mark and
  // white space around the JSON are skipped. The last row also shows that a bare array is accepted
  // in place of the servers key.
  const Row rows[] = {
      {"UTF-8 by default", "application/json", "{\"servers\":[{\"name\":\"caf\xc3\xa9\"}]}",
       "caf\xc3\xa9"},
      {"UTF-8 with a byte-order mark", "application/json; charset=utf-8",
       "\xef\xbb\xbf{\"servers\":[{\"name\":\"caf\xc3\xa9\"}]}", "caf\xc3\xa9"},
      {"ISO-8859-1", "application/json; charset=ISO-8859-1",
       "{\"servers\":[{\"name\":\"caf\xe9\"}]}", "caf\xc3\xa9"},
      {"a byte that is not UTF-8", "application/json; charset=UTF-8",
       "{\"servers\":[{\"name\":\"caf\xe9\"}]}", "caf\xef\xbf\xbd"},
      {"space around the value", "application/json", " \n[{\"name\":\"x\"}]\n ", "x"},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    backend_.SetReply("GET", "/api/vpn/servers", FakeReply{200, row.body, row.contentType});
    const auto servers = Await(api_.fetchServers());
    // Stops this test before servers[0] is read from an empty list.
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0]->name.toStdString(), row.expected);
  }
}

// The list's records are read with its reply: a record that breaks its rule fails the call,
// unless an entry that is not an object fails the list first.
TEST_F(ApiServiceTest, AServerListFailsForItsFirstBrokenEntry) {
  // Two records are broken: a latency given as a string, then one given as a fraction. The error
  // names the string, so the entries are checked in order and the first one decides.
  backend_.SetReply("GET", "/api/vpn/servers",
                    Ok(R"({"servers":[{"id":1},{"id":2,"latency":"35"},{"latency":1.5}]})"));
  try {
    Await(api_.fetchServers());
    ADD_FAILURE() << "no error";
  } catch (const TypeError& error) {
    EXPECT_STREQ(error.what(), "type 'string' is not a subtype of type 'int?' (key latency)");
  }

  testing::LogCapture log;
  // The first entry has a bad latency, yet 7 decides the result, because the check that each entry
  // is an object comes before any record error is reported. The log names a number and not a
  // string, so it stopped at 7 and did not go on to "x".
  backend_.SetReply("GET", "/api/vpn/servers", Ok(R"([{"id":2,"latency":"35"},7,"x"])"));
  auto error = ApiErrorOf(api_.fetchServers());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type(), ApiErrorType::malformedResponse);
  EXPECT_EQ(error->message(), QStringLiteral("The server list has an invalid format."));
  EXPECT_TRUE(log.all().contains(
      QStringLiteral("ApiService: invalid list item status=200: number is not a map")))
      << log.all().toStdString();

  // The body is cut off after a complete first record. No partial list is returned: the whole call
  // fails as invalid JSON.
  backend_.SetReply("GET", "/api/vpn/servers", Ok(R"([{"id":1},{"id":)"));
  error = ApiErrorOf(api_.fetchServers());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), QStringLiteral("The server returned invalid data."));
  EXPECT_TRUE(log.all().contains(QStringLiteral(
      "ApiService: invalid JSON response status=200: [json.exception.parse_error.101]")))
      << log.all().toStdString();
}

TEST_F(ApiServiceTest, ConcurrentUnauthorizedCallsShareOneRefresh) {
  SignIn(QStringLiteral("old"));
  FakeReply refreshed = Ok(R"({"accessToken":"new","refreshToken":"r2","expiresInMinutes":5})");
  // Keeps the refresh open for a moment, so that the second call's 401 arrives while it is still
  // running and has something to join.
  refreshed.delay = std::chrono::milliseconds(100);
  backend_.SetReply("POST", "/api/refresh", refreshed);
  backend_.SetHandler("GET", "/api/plans", [](const RecordedRequest& request) {
    return request.Header("Authorization") == "Bearer new" ? Ok("[]") : FakeReply{401, "{}"};
  });
  // Both calls are started before either result is awaited. Awaiting them in turn would run them
  // one after the other, and nothing would be shared.
  auto first = Flight<std::vector<Json>>::start(api_.fetchPlans());
  auto second = Flight<std::vector<Json>>::start(api_.fetchPlans());
  EXPECT_TRUE(Await(first->result()).empty());
  EXPECT_TRUE(Await(second->result()).empty());
  EXPECT_EQ(backend_.Requests("POST", "/api/refresh").size(), 1u);
  // Each call sends its request twice, first with the old token and again with the new one.
  EXPECT_EQ(backend_.Requests("GET", "/api/plans").size(), 4u);
}

// The bound on the whole call is 400 ms after scaling, while the request's own limit would be 750
// ms. The 700 ms check lies between the two, so it fails if only the request's limit were at work.
TEST_F(ApiServiceTest, DeviceUsageIsBoundAsAWhole) {
  FakeReply slow = Ok("{}");
  slow.delay = kPastEveryLimit;
  backend_.SetReply("POST", "/api/device/usage", slow);
  QElapsedTimer elapsed;
  elapsed.start();
  EXPECT_THROW(Await(api_.fetchDeviceUsage("d")), TimeoutError);
  EXPECT_LT(elapsed.elapsed(), 700);  // 8 s scaled, well before the request's own 15 s
}

// A bounded call runs on after its time-out. When its service is gone by then, the flight must
// still hold what it uses: here it resumes after a slow token refresh and only then sends the
// usage request (on the freed service's client, before the mend).
TEST_F(ApiServiceTest, DeviceUsageFlightOutlivesItsService) {
  SignIn(QStringLiteral("old"));
  // Replaces the valid time from SignIn with one a minute ago, so the service must refresh the
  // token before it can send the usage request.
  store_->values.insert(QStringLiteral("expires_at"),
                        QDateTime::currentDateTime().addSecs(-60).toString(
                            QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
  FakeReply refreshed = Ok(R"({"accessToken":"new","refreshToken":"r2","expiresInMinutes":5})");
  // Past the 8 s bound of the call, within the 15 s of the refresh (scaled: 1.6 and 3 s), with
  // room on both sides for a loaded machine's handshakes.
  refreshed.delay = std::chrono::milliseconds(2300);
  backend_.SetReply("POST", "/api/refresh", refreshed);
  backend_.SetReply("POST", "/api/device/usage", Ok(R"({"download_bytes":1})"));
  // The fixture's scale would cut the refresh off after 750 ms, before its 2300 ms reply. This
  // test therefore builds its own services with a larger scale.
  constexpr TimeScale kScale{0.2};
  const auto auth = std::make_shared<AuthService>(
      store_, QUrl(QString::fromStdString(backend_.BaseUrl())), online_, kScale);
  auto api = std::make_unique<ApiService>(auth, online_, kScale);
  EXPECT_THROW(Await(api->fetchDeviceUsage("d")), TimeoutError);
  // The caller has had its time-out at about 1.6 s and the service goes away now, while the
  // refresh still has some 700 ms to run.
  api.reset();
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return backend_.Requests("POST", "/api/device/usage").size() == 1; }));
  // The new token shows that this request was sent after the refresh had finished, hence after the
  // service was destroyed.
  EXPECT_EQ(backend_.Requests("POST", "/api/device/usage")[0].Header("Authorization"),
            "Bearer new");
}

TEST_F(ApiServiceTest, TelegramUrlFlightOutlivesItsService) {
  FakeReply slow = Ok(R"({"url":"https://t.me/x"})");
  slow.delay = std::chrono::milliseconds(800);  // past the 8 s (scaled: 400 ms) bound
  backend_.SetReply("GET", "/api/settings/telegram-url", slow);
  auto api = std::make_unique<ApiService>(auth_, online_, kFast);
  // Running into the bound gives an empty result here, not the TimeoutError that fetchDeviceUsage
  // throws.
  EXPECT_EQ(Await(api->fetchTelegramUrl()), std::nullopt);
  // Happens at about 400 ms, with the reply due at 800 ms. The wait that follows has a condition
  // that is never true, so it simply runs the event loop for a second, past the moment the reply
  // is due.
  api.reset();
  // The abandoned request ends on its own, the process unharmed.
  testing::WaitUntil([] { return false; }, std::chrono::milliseconds(1000));
  EXPECT_EQ(backend_.Requests("GET", "/api/settings/telegram-url").size(), 1u);
}

TEST_F(ApiServiceTest, TelegramUrlNeverFails) {
  // The spaces around the address are part of the test: the value comes back trimmed.
  backend_.SetReply("GET", "/api/settings/telegram-url", Ok(R"({"url":" https://t.me/x "})"));
  EXPECT_EQ(Await(api_.fetchTelegramUrl()), QStringLiteral("https://t.me/x"));
  EXPECT_TRUE(backend_.Requests()[0].headers.count("authorization") == 0);
  // An error status counts as no address even if the body has one. So do a body that is not JSON,
  // a value that is not a string, and one that is blank after trimming.
  for (FakeReply reply :
       {FakeReply{500, R"({"url":"x"})"}, Ok("nope"), Ok(R"({"url":5})"), Ok(R"({"url":"  "})")}) {
    backend_.SetReply("GET", "/api/settings/telegram-url", reply);
    EXPECT_EQ(Await(api_.fetchTelegramUrl()), std::nullopt) << reply.body;
  }
}

TEST_F(ApiServiceTest, ErrorReportKeysAndBestEffort) {
  // The backend refuses the reports with 500, yet the calls below complete without throwing: a
  // failed report must not cause a further error for its caller.
  backend_.SetReply("POST", "/api/device/log-error", FakeReply{500, "oops"});
  Await(api_.logClientError(std::nullopt, "d", "vpn", "m", std::nullopt, std::nullopt));
  Await(
      api_.logClientError(QStringLiteral("1.0.16+21"), "d", "vpn", "m", QStringLiteral("st"), 404));
  const auto sent = backend_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  // Missing values are treated differently: app_version and stack_trace are left out, while
  // status_code stays in the body as null.
  EXPECT_EQ(
      sent[0].body,
      R"({"device_uid":"d","platform":"windows","error_type":"vpn","status_code":null,"message":"m"})");
  EXPECT_EQ(
      sent[1].body,
      R"({"device_uid":"d","platform":"windows","app_version":"1.0.16+21","error_type":"vpn","status_code":404,"message":"m","stack_trace":"st"})");
  // A cached account without a token still reports, anonymously.
  store_->values.insert(QStringLiteral("user"), QStringLiteral(R"({"id":1})"));
  Await(api_.logClientError(std::nullopt, "d", "t", "m", std::nullopt, std::nullopt));
  EXPECT_FALSE(backend_.Requests().back().Header("Authorization"));
}

TEST_F(ApiServiceTest, SelectedServerIsStoredAndBadValuesDropped) {
  VpnServer server;
  server.id = 3;
  // The round trip below compares the whole record, so this value must come back from the store
  // unchanged.
  server.latency = 9999;
  Await(api_.setServer(server));
  EXPECT_EQ(Await(api_.getServer()), server);
  // Three ways to be unreadable: no JSON at all, JSON that is not an object, and an object whose
  // latency has the wrong type.
  for (const char* bad : {"not json", "[]", R"({"latency":"1"})"}) {
    store_->values.insert(QStringLiteral("server"), QString::fromUtf8(bad));
    EXPECT_EQ(Await(api_.getServer()), std::nullopt) << bad;
    // The bad value is deleted as it is read, so it cannot trouble the next start. The caller sees
    // the same result as if nothing had been selected.
    EXPECT_FALSE(store_->values.contains(QStringLiteral("server"))) << bad;
  }
  // Makes the store fail for this key. Unlike reading, saving reports the failure, with a sentence
  // for the user.
  store_->failingKeys.insert(QStringLiteral("server"));
  const auto error = ApiErrorOf(api_.setServer(server));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), QStringLiteral("Failed to save the selected server."));
}

TEST_F(ApiServiceTest, ResetFailsRequestsInFlight) {
  FakeReply slow = Ok("[]");
  slow.delay = kPastEveryLimit;
  backend_.SetReply("GET", "/api/vpn/servers", slow);
  // At 50 ms the request is still waiting and its 750 ms limit is far off, so serverUnavailable
  // below can only stem from the reset; a time-out would have its own type.
  QTimer::singleShot(50, [this] { api_.resetHttpConnections(); });
  const auto error = ApiErrorOf(api_.fetchServers());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type(), ApiErrorType::serverUnavailable);
}

TEST_F(ApiServiceTest, NoSecretInAnyLogLine) {
  testing::LogCapture log;
  // Each secret in this test contains the word SECRET, so a single search at the end covers the
  // access token, both refresh tokens, the renewed token and the login code.
  SignIn(QStringLiteral("tok-SECRET"));
  store_->values.insert(QStringLiteral("refresh_token"), QStringLiteral("ref-SECRET"));
  // Refuses each token, so the call passes through the first attempt, the refresh and the repeat,
  // and each of them has a chance to log.
  backend_.SetReply("GET", "/api/plans", FakeReply{401, "{}"});
  backend_.SetReply("POST", "/api/refresh",
                    Ok(R"({"accessToken":"new-SECRET","refreshToken":"r-SECRET"})"));
  ApiErrorOf(api_.fetchPlans());
  // A login reply with broken JSON leads through the error path, where a request or reply could
  // easily slip into a log line.
  backend_.SetReply("POST", "/api/login_by_code", FakeReply{200, "{"});
  ApiErrorOf(auth_->loginByCode(QStringLiteral("code-SECRET"), QStringLiteral("d")));
  // Guards the search below, which would also succeed on an empty log.
  EXPECT_GE(log.lines.size(), 4);
  EXPECT_FALSE(log.all().contains(QStringLiteral("SECRET"))) << log.all().toStdString();
}

}  // namespace
}  // namespace tovi::app
