// ApiClient against the fake backend over real HTTPS on 127.0.0.1.
#include "services/api_client.h"

#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include "api_test_helpers.h"
#include "exceptions/api_error_mapper.h"
#include "exceptions/error_messages.h"
#include "exceptions/network_error.h"
#include "exceptions/timeout_error.h"
#include "fake_backend.h"
#include "fake_network_service.h"
#include "log_capture.h"

namespace tovi::app {
namespace {

using testing::ApiErrorOf;
using testing::FakeNetworkService;
using testing::Url;
using testing::WaitUntil;
using tools::FakeBackend;
using tools::FakeReply;

// Shrinks the client's own limits only. The delays given to the fake backend stay in real time, so
// a reply held for 2000 ms comes long after the 150 ms limit.
constexpr TimeScale kFast{0.01};  // 15 s become 150 ms

// GoogleTest builds a new fixture for each test, so the backend's recorded requests and the probe
// counters start empty. That is what lets the tests compare absolute counts.
class ApiClientTest : public ::testing::Test {
 protected:
  // The probe the client asks after a failed connection. Its calls counter shows whether an error
  // was classified with the probe's help or without it.
  std::shared_ptr<FakeNetworkService> online_ = std::make_shared<FakeNetworkService>(true);
  std::shared_ptr<FakeNetworkService> offline_ = std::make_shared<FakeNetworkService>(false);
  FakeBackend backend_;
};

TEST_F(ApiClientTest, ReturnsEveryStatusAndLogsWithoutQuery) {
  // Has to exist before the request is sent, or the line written for it would be missed.
  testing::LogCapture log;
  backend_.SetReply("GET", "/api/plans", FakeReply{500, R"({"message":"boom"})"});
  ApiClient client(online_);
  const HttpResponse response = testing::Await(
      client.get(QUrl(Url(backend_, "/api/plans?secret=abc")), {{"Accept", "application/json"}}));
  // An HTTP error status is a normal result at this level: the 500 arrives as a response with its
  // body, and nothing is thrown. Turning statuses into errors is left to the caller.
  EXPECT_EQ(response.statusCode, 500);
  EXPECT_EQ(response.body(), QStringLiteral(R"({"message":"boom"})"));
  ASSERT_EQ(backend_.Requests().size(), 1u);
  // The query must reach the backend whole, yet stay out of the log. Here secret=abc is received,
  // while the logged address ends at /api/plans.
  EXPECT_EQ(backend_.Requests()[0].query, "secret=abc");
  EXPECT_EQ(backend_.Requests()[0].Header("Accept"), "application/json");
  ASSERT_EQ(log.lines.size(), 1);
  EXPECT_EQ(log.lines[0],
            QStringLiteral("GET ") + Url(backend_, "/api/plans") + QStringLiteral(" status=500"));
}

TEST_F(ApiClientTest, PostsTheBodyAsGiven) {
  backend_.SetReply("POST", "/api/device/usage", FakeReply{201, "{}"});
  ApiClient client(online_);
  const HttpResponse response =
      testing::Await(client.post(QUrl(Url(backend_, "/api/device/usage")), R"({"b":1,"a":2})",
                                 {{"Content-Type", "application/json"}}));
  EXPECT_EQ(response.statusCode, 201);
  ASSERT_EQ(backend_.Requests().size(), 1u);
  // The key order makes this a byte check. A client that parsed the JSON and wrote it again with
  // sorted keys would send a before b and fail here.
  EXPECT_EQ(backend_.Requests()[0].body, R"({"b":1,"a":2})");
  EXPECT_EQ(backend_.Requests()[0].Header("Content-Type"), "application/json");
}

struct CharsetCase {
  const char* contentType;
  // Raw bytes as they go over the wire, not text: é is the two bytes C3 A9 in UTF-8 and the single
  // byte E9 in ISO-8859-1.
  std::string body;
  QString expected;
};

// Joins the shared fixture with a parameter, so that one test body can use both backend_ and
// GetParam().
class ApiClientCharsetTest : public ApiClientTest,
                             public ::testing::WithParamInterface<CharsetCase> {};

TEST_P(ApiClientCharsetTest, DecodesWithTheNamedCharset) {
  backend_.SetReply("GET", "/api/x", FakeReply{200, GetParam().body, GetParam().contentType});
  ApiClient client(online_);
  const HttpResponse response = testing::Await(client.get(QUrl(Url(backend_, "/api/x"))));
  EXPECT_EQ(response.body(), GetParam().expected) << GetParam().contentType;
}

// JSON without a charset is read as UTF-8, and other types without one as ISO-8859-1. So C3 A9
// under text/plain becomes two characters, U+00C3 and U+00A9, instead of é. An unknown charset
// name also falls back to ISO-8859-1, which turns E9 into é, and quotes around the name are
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Charsets, ApiClientCharsetTest,
    ::testing::Values(
        CharsetCase{"application/json", "\"caf\xc3\xa9\"", QStringLiteral("\"café\"")},
        CharsetCase{"application/json; charset=utf-8", "caf\xc3\xa9", QStringLiteral("café")},
        CharsetCase{"application/json; charset=ISO-8859-1", "caf\xe9", QStringLiteral("café")},
        CharsetCase{"text/plain", "caf\xe9", QStringLiteral("café")},
        CharsetCase{"text/plain", "caf\xc3\xa9", QStringLiteral("caf\u00c3\u00a9")},
        CharsetCase{"text/html; charset=x-no-such", "caf\xe9", QStringLiteral("café")},
        CharsetCase{"text/html; charset=\"utf-8\"", "caf\xc3\xa9", QStringLiteral("café")}));

struct RedirectCase {
  int status;
  bool sameOrigin;
};

// GoogleTest finds this overload by argument lookup, so it must stay in the namespace of
// RedirectCase. A failing case then reads "302 to the same origin" instead of a dump of the
// struct's bytes.
void PrintTo(const RedirectCase& redirect, std::ostream* out) {
  *out << redirect.status << (redirect.sameOrigin ? " to the same origin" : " to another origin");
}

class ApiClientRedirectTest : public ApiClientTest,
                              public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(ApiClientRedirectTest, ReturnsTheRedirectAndFollowsNothing) {
  // A second backend listens at its own address, which makes it another origin for the client.
  FakeBackend elsewhere;
  FakeBackend& target = GetParam().sameOrigin ? backend_ : elsewhere;
  // A bait reply: a client that followed the redirect would return status 200 and this body
  // instead of the redirect itself.
  target.SetReply("POST", "/moved", FakeReply{200, R"({"stolen":true})"});
  FakeReply redirect{GetParam().status, R"({"message":"moved"})"};
  redirect.headers["Location"] = Url(target, "/moved").toStdString();
  backend_.SetReply("POST", "/api/auth/refresh", redirect);

  ApiClient client(online_);
  // The request carries a bearer token and a refresh token, the very things a followed redirect
  // would hand on to the target.
  const HttpResponse response = testing::Await(
      client.post(QUrl(Url(backend_, "/api/auth/refresh")), R"({"refresh_token":"r"})",
                  {{"Authorization", "Bearer secret"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(response.statusCode, GetParam().status);
  EXPECT_EQ(response.header("Location"), Url(target, "/moved").toUtf8());
  EXPECT_EQ(response.body(), QStringLiteral(R"({"message":"moved"})"));
  // Both methods are checked because clients that follow redirects commonly turn a POST into a GET
  // for 301, 302 and 303, but repeat the POST for 307 and 308.
  EXPECT_TRUE(target.Requests("POST", "/moved").empty());
  EXPECT_TRUE(target.Requests("GET", "/moved").empty());
  // In the same-origin cases backend_ is also the target, so a total of one means that nothing but
  // the original request was sent.
  EXPECT_EQ(backend_.Requests().size(), 1u);
}

// The same-origin cases take one status of each kind: 302, where a follower would usually switch
// to GET, and 307, where it must keep the method.
INSTANTIATE_TEST_SUITE_P(Statuses, ApiClientRedirectTest,
                         ::testing::Values(RedirectCase{301, false}, RedirectCase{302, false},
                                           RedirectCase{303, false}, RedirectCase{307, false},
                                           RedirectCase{308, false}, RedirectCase{302, true},
                                           RedirectCase{307, true}));

TEST_F(ApiClientTest, TimeOutGivesTheTimeoutSentence) {
  backend_.SetReply("GET", "/api/x",
                    FakeReply{200, "{}", "application/json", std::chrono::milliseconds(2000)});
  ApiClient client(online_, kFast);
  QElapsedTimer elapsed;
  elapsed.start();
  const auto error = ApiErrorOf(client.get(QUrl(Url(backend_, "/api/x"))));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type(), ApiErrorType::timeout);
  EXPECT_EQ(error->message(), QString::fromUtf8(messages::kTimeout));
  // No response arrived before the limit, so there is no status to report.
  EXPECT_FALSE(error->statusCode());
  // Lies below the 2000 ms delay, which proves that the client gave up by itself and did not wait
  // for the reply. The distance from 150 ms leaves room for a slow machine.
  EXPECT_LT(elapsed.elapsed(), 1500);
  // A time-out is recognised without asking the probe, even though no answer came.
  EXPECT_EQ(online_->calls, 0);
}

// The same refused connection is reported in two ways: as an unavailable server when the probe
// says the machine is online, and as missing internet when it says offline.
TEST_F(ApiClientTest, RefusedConnectionDependsOnTheProbe) {
  const QUrl closed(QStringLiteral("https://127.0.0.1:%1/api/x").arg(testing::ClosedPort()));
  {
    ApiClient client(online_);
    const auto error = ApiErrorOf(client.get(closed));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type(), ApiErrorType::serverUnavailable);
    EXPECT_EQ(error->message(), QString::fromUtf8(messages::kGeneric));
    // One failed request costs exactly one probe.
    EXPECT_EQ(online_->calls, 1);
  }
  {
    ApiClient client(offline_);
    const auto error = ApiErrorOf(client.get(closed));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type(), ApiErrorType::noInternet);
    EXPECT_EQ(error->message(), QString::fromUtf8(messages::kNoInternet));
  }
}

TEST_F(ApiClientTest, DroppedConnectionIsAClientError) {
  FakeReply dropped;
  dropped.dropConnection = true;
  backend_.SetReply("POST", "/api/x", dropped);
  // The offline probe is chosen on purpose. Only an error that was passed to the probe can come
  // out as noInternet, so this shows that a connection cut before the reply is handled like a
  // refused one.
  ApiClient client(offline_);
  const auto error = ApiErrorOf(client.post(QUrl(Url(backend_, "/api/x")), "{}", {}));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type(), ApiErrorType::noInternet);
}

TEST_F(ApiClientTest, UntrustedCertificateFailsTheHandshake) {
  FakeBackend rogue(FakeBackend::Certificate::untrusted);
  ApiClient client(online_);
  const auto error = ApiErrorOf(client.get(QUrl(Url(rogue, "/api/x"))));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type(), ApiErrorType::serverUnavailable);
  // Has its own sentence, unlike a refused connection, although both share the type
  // serverUnavailable.
  EXPECT_EQ(error->message(), QString::fromUtf8(messages::kSecureConnection));
  // The handshake fails before any HTTP is sent, so neither the path nor the headers reach a
  // server whose certificate was not accepted.
  EXPECT_TRUE(rogue.Requests().empty());
  // A certificate failure says nothing about the internet connection, so the probe is left alone.
  EXPECT_EQ(online_->calls, 0);
}

TEST_F(ApiClientTest, ResetFailsTheRequestsInFlightAndKeepsWorking) {
  backend_.SetReply("GET", "/api/slow",
                    FakeReply{200, "{}", "application/json", std::chrono::milliseconds(3000)});
  backend_.SetReply("GET", "/api/fast", FakeReply{200, "{}"});
  ApiClient client(online_);
  // Fires from the event loop that runs while the request below is awaited, so it has to be armed
  // first. At 200 ms the slow request is still waiting for its 3000 ms reply.
  QTimer::singleShot(200, [&client] { client.resetConnections(); });
  QElapsedTimer elapsed;
  elapsed.start();
  const auto error = ApiErrorOf(client.get(QUrl(Url(backend_, "/api/slow"))));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type(), ApiErrorType::serverUnavailable);
  // Below the 3000 ms delay, so the error came from the reset. The client has its normal time
  // limits here, which rules out a time-out as well.
  EXPECT_LT(elapsed.elapsed(), 2000);
  // The reset ends the requests in flight but leaves the client usable: the next call on the same
  // object opens what it needs.
  EXPECT_EQ(testing::Await(client.get(QUrl(Url(backend_, "/api/fast")))).statusCode, 200);
}

TEST_F(ApiClientTest, DestroyedClientStillAnswersItsCallers) {
  backend_.SetReply("GET", "/api/slow",
                    FakeReply{200, "{}", "application/json", std::chrono::milliseconds(3000)});
  backend_.SetReply("POST", "/api/slow",
                    FakeReply{200, "{}", "application/json", std::chrono::milliseconds(3000)});
  // Held by pointer so that the timer below can destroy the client while both requests are
  // waiting.
  auto client = std::make_unique<ApiClient>(online_);
  std::vector<std::optional<ApiException>> errors;
  // The closure must outlive both coroutines, because the captured reference to errors lives in
  // the closure and not in the coroutine frame. The request is taken by value, so the frame owns
  // it.
  auto call = [&errors](QCoro::Task<HttpResponse> request) -> QCoro::Task<void> {
    try {
      co_await std::move(request);
      ADD_FAILURE() << "a response";
    } catch (const ApiException& error) {
      errors.emplace_back(error);
    }
  };
  // QCoro tasks start running when they are called, so both requests are under way before the
  // timer fires. The two task objects are kept until the test ends.
  auto first = call(client->get(QUrl(Url(backend_, "/api/slow"))));
  auto second = call(client->post(QUrl(Url(backend_, "/api/slow")), "{}", {}));
  QTimer::singleShot(200, [&client] { client.reset(); });

  QElapsedTimer elapsed;
  elapsed.start();
  // Returns as soon as both callers have an answer. The 5 s bound turns a caller left hanging into
  // a failed assertion below rather than a test that never ends.
  WaitUntil([&errors] { return errors.size() >= 2; }, std::chrono::seconds(5));
  ASSERT_EQ(errors.size(), 2u) << "a caller was never answered";
  EXPECT_LT(elapsed.elapsed(), 2000);
  for (const auto& error : errors) {
    // A request dropped with its client, as after resetConnections.
    EXPECT_EQ(error->type(), ApiErrorType::serverUnavailable);
    EXPECT_EQ(error->message(), QString::fromUtf8(messages::kGeneric));
    EXPECT_FALSE(error->statusCode());
  }
  // Each of the two dropped requests asked the probe once. The shared pointer in the fixture keeps
  // the probe alive after the client has gone.
  EXPECT_EQ(online_->calls, 2);
}

// The application ends while a request waits (a quit during a usage refresh): no network thread
// runs on into the process's exit, whichever client the request went through. Such a thread
// crashed the exit when it opened its connection after Qt's globals had gone.
class NetworkExitTest : public ::testing::TestWithParam<const char*> {};

TEST_P(NetworkExitTest, NoNetworkThreadOutlivesTheApplication) {
  // The behaviour under test is the end of a process, so it needs a process of its own. The
  // argument tells the child which client to use.
  QProcess child;
  // Puts the child's error output into the same stream, so a failure message below shows
  // everything it printed.
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QString::fromUtf8(TOVI_NETWORK_EXIT_CHILD), {QString::fromLatin1(GetParam())});
  ASSERT_TRUE(child.waitForFinished(60000));
  const std::string output = child.readAll().toStdString();
  // Both checks are needed: after a crash the exit code has no meaning, so it counts only together
  // with NormalExit.
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output;
  EXPECT_EQ(child.exitCode(), 0) << output;
}

INSTANTIATE_TEST_SUITE_P(Clients, NetworkExitTest, ::testing::Values("api", "auth", "probe"));

TEST(NetworkServiceTest, ResolvesTheProbeHostOrSaysOffline) {
  // Only names the hosts file answers: the probe must not reach a resolver outside.
  EXPECT_TRUE(testing::Await(NetworkService(QStringLiteral("localhost")).hasInternetConnection()));
}

}  // namespace
}  // namespace tovi::app

namespace tovi::app {
namespace {

// One error and what it must become. The raise function throws it, so each case can use its own
// exception type, and probes is how often the mapper may ask for the connection state.
struct MapCase {
  std::function<void()> raise;
  AppErrorType type;
  QString message;
  std::optional<int> status;
  int probes;
};

class ApiErrorMapperTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(ApiErrorMapperTest, Maps) {
  std::exception_ptr error;
  try {
    GetParam().raise();
  } catch (...) {
    // Keeps the exception alive after the handler ends, so that it can be handed to the mapper and
    // examined there.
    error = std::current_exception();
  }
  int probes = 0;
  const AppException mapped =
      testing::Await(ApiErrorMapper::map(error, [&probes]() -> QCoro::Task<bool> {
        ++probes;
        co_return true;
      }));
  EXPECT_EQ(mapped.type(), GetParam().type);
  EXPECT_EQ(mapped.message(), GetParam().message);
  EXPECT_EQ(mapped.statusCode(), GetParam().status);
  EXPECT_EQ(probes, GetParam().probes);
}

// Errors that already carry a sentence and status keep them, while malformedResponse becomes
// unexpected. Only NetworkError asks the probe: it is online here, so the result is
// serverUnavailable. The raw texts, such as "HandshakeException", are replaced by the generic
// sentence and do not reach the user.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApiErrorMapperTest,
    ::testing::Values(MapCase{[] {
                                throw ApiException(ApiErrorType::malformedResponse, "bad", 502);
                              },
                              AppErrorType::unexpected, "bad", 502, 0},
                      MapCase{[] { throw ApiException(ApiErrorType::validation, "v", 422); },
                              AppErrorType::validation, "v", 422, 0},
                      MapCase{[] { throw AppException(AppErrorType::unauthorized, "a", 401); },
                              AppErrorType::unauthorized, "a", 401, 0},
                      MapCase{[] { throw TimeoutError(); }, AppErrorType::timeout,
                              messages::kTimeout, std::nullopt, 0},
                      MapCase{[] { throw NetworkError("SocketException: refused"); },
                              AppErrorType::serverUnavailable, messages::kGeneric, std::nullopt, 1},
                      MapCase{[] { throw TlsError("HandshakeException"); },
                              AppErrorType::unexpected, messages::kGeneric, std::nullopt, 0},
                      MapCase{[] { throw std::runtime_error("FormatException"); },
                              AppErrorType::unexpected, messages::kGeneric, std::nullopt, 0}));

TEST(ApiErrorMapperOfflineTest, NetworkErrorOfflineOrFailedProbe) {
  const auto error = std::make_exception_ptr(NetworkError("x"));
  EXPECT_EQ(
      testing::Await(ApiErrorMapper::map(error, []() -> QCoro::Task<bool> { co_return false; }))
          .type(),
      AppErrorType::noInternet);
  EXPECT_EQ(testing::Await(ApiErrorMapper::map(error,
                                               []() -> QCoro::Task<bool> {
                                                 throw std::runtime_error("probe");
                                                 // Not reached, but it makes the lambda a coroutine.
                                                 // The exception is then stored in the task and
                                                 // appears when the mapper awaits it, as with a real
                                                 // probe. Without this line it would be thrown by the
                                                 // call itself.
                                                 co_return true;
                                               }))
                .message(),
            QString::fromUtf8(messages::kNoInternet));
}

}  // namespace
}  // namespace tovi::app
