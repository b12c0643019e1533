#include "services/server_latency.h"

#include <QCoroSignal>
#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <exception>

#include "utils/flight.h"

namespace tovi::app {
namespace {

constexpr std::int64_t kHighestPort = 65535;

// One latency test's results, shared with its pings: a ping that ends after the test has read
// them (past the limit) finds them closed and changes nothing, also once the test is gone.
struct LatencyRun {
  explicit LatencyRun(std::size_t count) : results(count, -1), pending(count) {}

  void report(std::size_t index, std::int64_t milliseconds) {
    if (closed) return;
    results[index] = milliseconds;
    if (--pending == 0) emit ended.finished();
  }

  FlightSignal ended;
  std::vector<std::int64_t> results;
  std::size_t pending;
  bool closed = false;
};

// Runs on its own: the test does not wait for it past the limit.
QCoro::Task<void> Measure(std::shared_ptr<LatencyRun> run, std::size_t index, QString host,
                          std::int64_t port) {
  std::int64_t milliseconds = -1;
  try {
    QCoro::Task<std::int64_t> ping = ServerLatency::tcpPing(host, port);
    milliseconds = co_await std::move(ping);
  } catch (...) {
    milliseconds = -1;
  }
  run->report(index, milliseconds);
}

}  // namespace

QCoro::Task<ServerLatency::Servers> ServerLatency::testLatency(Servers servers) {
  if (servers.empty()) co_return servers;
  const auto run = std::make_shared<LatencyRun>(servers.size());
  // Precise: a coarse timer may end the limit 5 % early and mark a slow server unreachable.
  QTimer limit;
  limit.setTimerType(Qt::PreciseTimer);
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &run->ended, &FlightSignal::finished);
  limit.start(kLatencyLimit);
  for (std::size_t index = 0; index < servers.size(); ++index) {
    // Dropping the task leaves the ping running on its own.
    Measure(run, index, servers[index]->host, servers[index]->port);
  }
  if (run->pending > 0) co_await qCoro(&run->ended, &FlightSignal::finished);
  run->closed = true;
  for (std::size_t index = 0; index < servers.size(); ++index) {
    const std::int64_t measured = run->results[index];
    servers[index]->latency = measured >= 0 ? measured : kUnreachableLatency;
  }
  std::stable_sort(servers.begin(), servers.end(), [](const auto& left, const auto& right) {
    return left->latency < right->latency;
  });
  co_return servers;
}

QCoro::Task<std::int64_t> ServerLatency::tcpPing(QString host, std::int64_t port) {
  QElapsedTimer stopwatch;
  stopwatch.start();
  // A port that does not fit would wrap around to another one.
  if (port < 0 || port > kHighestPort) co_return -1;
  QTcpSocket socket;
  // Plain: never through a proxy the application may set (that would time the proxy), and no
  // proxy look-up per socket.
  socket.setProxy(QNetworkProxy::NoProxy);
  socket.connectToHost(host, static_cast<quint16>(port));
  while (socket.state() != QAbstractSocket::ConnectedState &&
         socket.state() != QAbstractSocket::UnconnectedState) {
    co_await qCoro(&socket, &QAbstractSocket::stateChanged);
  }
  const std::int64_t elapsed = stopwatch.elapsed();
  const bool connected = socket.state() == QAbstractSocket::ConnectedState;
  socket.close();
  co_return connected ? elapsed : -1;
}

}  // namespace tovi::app
