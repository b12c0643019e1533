// Times plain TCP connects to many addresses at once on a worker thread of its own: one poll
// over non-blocking sockets, so that thousands of connects cost neither a socket object and
// its notifiers each nor turns of the GUI thread's event loop.
//
// The worker keeps every connect until it ends on its own (a connect is never cancelled);
// results that end after the batch is closed are dropped.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "utils/flight.h"

namespace tovi::app {

class TcpConnectBatch {
 public:
  struct Target {
    sockaddr_storage address{};
    socklen_t length = 0;
  };

  // Starts every connect; receiver gets finished (queued, on its own thread) once all have
  // ended, unless the batch was closed before. receiver outlives the batch.
  TcpConnectBatch(std::vector<Target> targets, FlightSignal& receiver);
  // Closes the batch.
  ~TcpConnectBatch();
  TcpConnectBatch(const TcpConnectBatch&) = delete;
  TcpConnectBatch& operator=(const TcpConnectBatch&) = delete;

  // Whole milliseconds per target, in their order, or -1 for a failure or a connect that has
  // not ended yet. Nothing changes afterwards and finished is no longer sent.
  std::vector<std::int64_t> close();

  // What the batch and its worker share.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tovi::app
