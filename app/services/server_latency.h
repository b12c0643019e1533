// The latency test: a TCP connect to every server at once, each limited to 2 s. The measured
// whole milliseconds go into the shared server records, so every holder of a record sees them;
// 9999 marks a server that did not answer in time.
#pragma once

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/vpn_server.h"

namespace tovi::app {

inline constexpr std::int64_t kUnreachableLatency = 9999;
inline constexpr std::chrono::milliseconds kLatencyLimit{2000};

class ServerLatency {
 public:
  using Servers = std::vector<std::shared_ptr<VpnServer>>;

  // Pings every server's host and port (never the XHTTP port) at once and writes each latency;
  // gives the servers sorted by latency, ascending. Ends within the limit however many servers
  // there are: a ping still running then is not cancelled, and its late result is ignored.
  static QCoro::Task<Servers> testLatency(Servers servers);

  // Whole milliseconds to open a plain TCP connection (closed at once), or -1 for any failure.
  // No time-out of its own.
  static QCoro::Task<std::int64_t> tcpPing(QString host, std::int64_t port);
};

}  // namespace tovi::app
