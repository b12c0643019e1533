#include "services/server_latency.h"

#include <QCoroSignal>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>

#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

#include "services/tcp_connect_batch.h"
#include "utils/flight.h"

namespace tovi::app {
namespace {

constexpr std::int64_t kHighestPort = 65535;

// One latency test's results, shared with its pings: a ping that ends after the test has read
// them (past the limit) finds them closed and changes nothing, also once the test is gone.
// pending counts the pings by name and the batch of addresses as one.
struct LatencyRun {
  explicit LatencyRun(std::size_t count) : results(count, -1), pending(count) {}

  void report(std::size_t index, std::int64_t milliseconds) {
    if (closed) return;
    results[index] = milliseconds;
    endOne();
  }

  void endOne() {
    if (!closed && --pending == 0) emit ended.finished();
  }

  FlightSignal ended;
  // Told by the batch of addresses when all its connects have ended.
  FlightSignal batchEnded;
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

// The socket address of a host given as an IPv4 or IPv6 address, as QTcpSocket would connect to
// it without a look-up; none for a host name.
std::optional<TcpConnectBatch::Target> AddressTarget(const QString& host, quint16 port) {
  QHostAddress address;
  if (!address.setAddress(host)) return std::nullopt;
  TcpConnectBatch::Target target;
  if (address.protocol() == QAbstractSocket::IPv4Protocol) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(address.toIPv4Address());
    std::memcpy(&target.address, &in, sizeof in);
    target.length = sizeof in;
    return target;
  }
  if (address.protocol() == QAbstractSocket::IPv6Protocol) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    std::memcpy(&in6.sin6_addr, bytes.c, sizeof bytes.c);
    const QString scope = address.scopeId();
    if (!scope.isEmpty()) {
      bool numeric = false;
      const uint index = scope.toUInt(&numeric);
      in6.sin6_scope_id = numeric ? index : ::if_nametoindex(scope.toLocal8Bit().constData());
    }
    std::memcpy(&target.address, &in6, sizeof in6);
    target.length = sizeof in6;
    return target;
  }
  return std::nullopt;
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
  // Servers given by address are timed together off this thread; a host name is looked up and
  // connected by its own ping here.
  std::vector<TcpConnectBatch::Target> targets;
  std::vector<std::size_t> targetServers;
  for (std::size_t index = 0; index < servers.size(); ++index) {
    const VpnServer& server = *servers[index];
    if (server.port < 0 || server.port > kHighestPort) {
      run->report(index, -1);
      continue;
    }
    if (auto target = AddressTarget(server.host, static_cast<quint16>(server.port))) {
      targets.push_back(*target);
      targetServers.push_back(index);
      continue;
    }
    // Dropping the task leaves the ping running on its own.
    Measure(run, index, server.host, server.port);
  }
  std::unique_ptr<TcpConnectBatch> batch;
  if (!targets.empty()) {
    // The batch counts as one of the pending pings.
    run->pending -= targetServers.size() - 1;
    QObject::connect(&run->batchEnded, &FlightSignal::finished, &run->ended,
                     [weak = std::weak_ptr<LatencyRun>(run)] {
                       if (const auto held = weak.lock()) held->endOne();
                     });
    try {
      batch = std::make_unique<TcpConnectBatch>(std::move(targets), run->batchEnded);
    } catch (const std::exception&) {
      // No worker: every address counts as unreachable.
      run->endOne();
    }
  }
  if (run->pending > 0) co_await qCoro(&run->ended, &FlightSignal::finished);
  run->closed = true;
  if (batch) {
    const std::vector<std::int64_t> times = batch->close();
    for (std::size_t k = 0; k < times.size(); ++k) run->results[targetServers[k]] = times[k];
  }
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
