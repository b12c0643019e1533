// The direct internet check against real HTTPS peers on loopback: the fake backend for answers
// of every kind, a closed port for a refused connection and a listener that never answers.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api_test_helpers.h"
#include "fake_backend.h"
#include "log_capture.h"
#include "services/direct_internet_check.h"

namespace tovi::app {
namespace {

using std::chrono::milliseconds;
using testing::Await;
using testing::ClosedPort;
using testing::LogCapture;
using testing::Url;
using testing::WaitUntil;
using tools::FakeBackend;
using tools::FakeReply;

constexpr char kLocalResolver[] = "localhost";

QUrl Refused() {
  static const int port = ClosedPort();
  return QUrl(QStringLiteral("https://127.0.0.1:%1/refused").arg(port));
}

DirectInternetCheck::ConnectivityHint Hint(const char* status) {
  return [status] { return QString::fromLatin1(status); };
}

DirectInternetCheck::Endpoints Endpoints(QUrl trace, QUrl ip, QUrl check204,
                                         const char* resolver = kLocalResolver) {
  return {std::move(trace), std::move(ip), std::move(check204), QString::fromLatin1(resolver)};
}

// One endpoint answers as the row says; the other two refuse the connection.
TEST(DirectInternetCheckTest, EndpointTable) {
  struct Row {
    const char* name;
    FakeReply reply;
    bool reached;
    const char* failure;  // in the console line when not reached
    qint64 atMostMs;
  };
  const Row rows[] = {
      {"204", FakeReply{204, ""}, true, nullptr, 1000},
      {"404 counts as reached", FakeReply{404, R"({"message":"Not found."})"}, true, nullptr, 1000},
      {"500", FakeReply{500, "{}"}, false, "127.0.0.1: HttpException (status 500)", 1000},
      {"headers after 3 s", FakeReply{200, "{}", "application/json", milliseconds(3000)}, false,
       "127.0.0.1: TimeoutException (the answer's headers took longer than 2000 ms)", 2900},
      {"headers after 1.5 s, the body 1.5 s later: each phase within its limit",
       FakeReply{200, "{}", "application/json", milliseconds(1500), false, milliseconds(1500)},
       true, nullptr, 3600},
      {"body 3 s after the headers",
       FakeReply{200, "{}", "application/json", milliseconds(0), false, milliseconds(3000)}, false,
       "127.0.0.1: TimeoutException (the answer's body took longer than 2000 ms)", 2900},
      {"body dropped after the headers",
       FakeReply{200, "{\"a\":1}", "application/json", milliseconds(0), true}, false,
       "127.0.0.1: SocketException (", 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeBackend backend;
    backend.SetReply("GET", "/cdn-cgi/trace", row.reply);
    DirectInternetCheck check(Endpoints(QUrl(Url(backend, "/cdn-cgi/trace")), Refused(), Refused()),
                              Hint("Online"));
    LogCapture log;
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(Await(check.hasRealInternet()), row.reached);
    EXPECT_LE(timer.elapsed(), row.atMostMs);

    const auto requests = backend.Requests("GET", "/cdn-cgi/trace");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("cache-control"), "no-cache");
    const QString line = log.lines.isEmpty() ? QString() : log.lines.last();
    EXPECT_EQ(log.lines.value(0), "Real internet check 1/1 connectivity=Online");
    if (row.reached) {
      EXPECT_EQ(log.lines.size(), 1) << log.all().toStdString();
    } else {
      EXPECT_TRUE(
          line.startsWith("Direct internet probe: HTTPS unreachable, DNS reachable=true; "
                          "failures="))
          << line.toStdString();
      EXPECT_TRUE(line.contains(QString::fromUtf8(row.failure))) << line.toStdString();
    }
  }
}

// The first success decides: a fast endpoint beside two that take 10 s. The fast one answers
// once the slow ones are at the backend: the losers are aborted at the win, and a win before
// their requests went out would leave nothing to show that all three were sent at once.
TEST(DirectInternetCheckTest, FastEndpointWinsBesideSlowOnes) {
  FakeBackend backend;
  const FakeReply slow{200, "{}", "application/json", milliseconds(10000)};
  backend.SetReply("GET", "/trace", slow);
  backend.SetReply("GET", "/ip", slow);
  // Bounded past the 1000 ms the win is allowed: requests sent one after another still fail.
  backend.SetHandler("GET", "/generate_204", [&backend](const tools::RecordedRequest&) {
    const auto until = std::chrono::steady_clock::now() + milliseconds(3000);
    while ((backend.Requests("GET", "/trace").empty() || backend.Requests("GET", "/ip").empty()) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    return FakeReply{204, ""};
  });
  DirectInternetCheck check(Endpoints(QUrl(Url(backend, "/trace")), QUrl(Url(backend, "/ip")),
                                      QUrl(Url(backend, "/generate_204"))),
                            Hint("Online"));
  QElapsedTimer timer;
  timer.start();
  EXPECT_TRUE(Await(check._probeDirectInternetOnce()));
  const qint64 elapsed = timer.elapsed();
  std::cout << "fast endpoint beside two 10 s ones: " << elapsed << " ms (limit 1000 ms)\n";
  EXPECT_LT(elapsed, 1000);
  EXPECT_EQ(backend.Requests("GET", "/trace").size(), 1u);
  EXPECT_EQ(backend.Requests("GET", "/ip").size(), 1u);
}

// The requests that lose are closed at once, not left to their limits.
TEST(DirectInternetCheckTest, LosingRequestsAreClosedAtOnce) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  const QUrl url(QStringLiteral("https://127.0.0.1:%1/").arg(silent.serverPort()));
  FakeBackend backend;
  backend.SetReply("GET", "/generate_204", FakeReply{204, ""});
  DirectInternetCheck check(Endpoints(url, url, QUrl(Url(backend, "/generate_204"))),
                            Hint("Online"));
  ASSERT_TRUE(Await(check._probeDirectInternetOnce()));

  QElapsedTimer timer;
  timer.start();
  std::vector<QTcpSocket*> peers;
  auto closed = [&peers] {
    return peers.size() == 2 && std::all_of(peers.begin(), peers.end(), [](QTcpSocket* peer) {
             return peer->state() == QAbstractSocket::UnconnectedState;
           });
  };
  WaitUntil(
      [&] {
        while (silent.hasPendingConnections()) peers.push_back(silent.nextPendingConnection());
        return closed();
      },
      std::chrono::milliseconds(1500));
  std::cout << "losing requests closed " << timer.elapsed() << " ms after the win (their limit "
            << "2000 ms)\n";
  EXPECT_TRUE(closed()) << peers.size() << " connections";
  EXPECT_LT(timer.elapsed(), 1000);
}

// A listener that takes the connection and never answers: each request ends at its 2 s limit.
TEST(DirectInternetCheckTest, SilentPeerEndsAtTheLimit) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  const QUrl url(QStringLiteral("https://127.0.0.1:%1/").arg(silent.serverPort()));
  DirectInternetCheck check(Endpoints(url, url, url), Hint("Online"));
  LogCapture log;
  QElapsedTimer timer;
  timer.start();
  EXPECT_FALSE(Await(check._probeDirectInternetOnce()));
  const qint64 elapsed = timer.elapsed();
  std::cout << "silent peer: " << elapsed << " ms (limit 2000 ms)\n";
  EXPECT_GE(elapsed, 1900);
  EXPECT_LE(elapsed, 2800);
  const QString timeout =
      QStringLiteral("127.0.0.1: TimeoutException (connecting took longer than 2000 ms)");
  const QString line =
      QStringLiteral("Direct internet probe: HTTPS unreachable, DNS reachable=true; failures=") +
      QStringList{timeout, timeout, timeout}.join(" | ");
  EXPECT_EQ(log.lines, QStringList{line});
}

// With the start's retries a machine without internet is tried three times, 250 ms and then
// 500 ms apart; the look-up's outcome is reported but decides nothing.
TEST(DirectInternetCheckTest, RetriesAtStartAndTheConsoleLines) {
  struct Row {
    const char* name;
    bool retry;
    const char* resolver;
    int tries;
    qint64 atLeastMs;
    const char* dns;
  };
  const Row rows[] = {
      {"start: three tries", true, kLocalResolver, 3, 750,
       "DNS reachable=true; failures=127.0.0.1: SocketException (Connection refused) | "
       "127.0.0.1: SocketException (Connection refused) | 127.0.0.1: SocketException "
       "(Connection refused)"},
      {"watchdog: one try, no resolver", false, "", 1, 0,
       "DNS reachable=false; failures=127.0.0.1: SocketException (Connection refused) | "
       "127.0.0.1: SocketException (Connection refused) | 127.0.0.1: SocketException "
       "(Connection refused) | DNS: SocketException (No host name given)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DirectInternetCheck check(Endpoints(Refused(), Refused(), Refused(), row.resolver),
                              Hint("Online"));
    LogCapture log;
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(Await(check.hasRealInternet(row.retry)));
    const qint64 elapsed = timer.elapsed();
    EXPECT_GE(elapsed, row.atLeastMs);
    EXPECT_LT(elapsed, row.atLeastMs + 700);

    QStringList expected;
    for (int attempt = 1; attempt <= row.tries; ++attempt) {
      expected << QStringLiteral("Real internet check %1/%2 connectivity=Online")
                      .arg(attempt)
                      .arg(row.tries)
               << QStringLiteral("Direct internet probe: HTTPS unreachable, ") +
                      QString::fromUtf8(row.dns);
    }
    EXPECT_EQ(log.lines, expected);
  }
}

TEST(DirectInternetCheckTest, ConnectivityHintFailureIsOnlyALine) {
  FakeBackend backend;
  backend.SetReply("GET", "/generate_204", FakeReply{204, ""});
  DirectInternetCheck check(Endpoints(Refused(), Refused(), QUrl(Url(backend, "/generate_204"))),
                            []() -> QString { throw std::runtime_error("no facility"); });
  LogCapture log;
  EXPECT_TRUE(Await(check.hasRealInternet(true)));
  EXPECT_EQ(log.lines, QStringList{"Connectivity hint failed: no facility"});
}

// The check may go while a try runs: the caller gets false, nothing more is tried or written.
TEST(DirectInternetCheckTest, CheckGoneDuringATry) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  const QUrl url(QStringLiteral("https://127.0.0.1:%1/").arg(silent.serverPort()));
  auto check =
      std::make_unique<DirectInternetCheck>(Endpoints(url, Refused(), Refused()), Hint("Online"));
  LogCapture log;
  QCoro::Task<bool> running = check->hasRealInternet(true);
  check.reset();
  EXPECT_FALSE(Await(std::move(running)));
  EXPECT_EQ(log.lines, QStringList{"Real internet check 1/3 connectivity=Online"});
}

}  // namespace
}  // namespace tovi::app
