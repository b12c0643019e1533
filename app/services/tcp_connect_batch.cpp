#include "services/tcp_connect_batch.h"

#include <poll.h>
#include <unistd.h>

#include <QMetaObject>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace tovi::app {
namespace {

using Clock = std::chrono::steady_clock;

// Connects begun between two looks at those already answered: a loopback refusal or a near
// server answers while the rest are still being begun, and its time would grow with the wait.
constexpr std::size_t kConnectsPerLook = 256;
// Beginning and closing a socket costs the kernel tens of microseconds: a long list is shared
// among a few workers, each given at least this many.
constexpr std::size_t kTargetsPerWorker = 1000;
constexpr std::size_t kMostWorkers = 4;

class Socket {
 public:
  explicit Socket(int descriptor) : descriptor_(descriptor) {}
  ~Socket() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  Socket(Socket&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(descriptor_, other.descriptor_);
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int get() const { return descriptor_; }

 private:
  int descriptor_;
};

std::int64_t WholeMilliseconds(Clock::time_point begun, Clock::time_point ended) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ended - begun).count();
}

}  // namespace

// Between the worker and the batch's owner: the results so far and where the end is told.
struct TcpConnectBatch::Shared {
  std::mutex mutex;
  // None once closed. Posted to under the lock, so it cannot go while a post is made.
  FlightSignal* receiver = nullptr;
  std::vector<std::int64_t> results;
  // Workers whose connects have not all ended.
  std::size_t workersLeft = 0;
};

namespace {

struct Numbered {
  std::size_t index;
  TcpConnectBatch::Target target;
};

struct Connect {
  Socket socket;
  std::size_t index;
  Clock::time_point begun;
};

// The worker: owns its sockets and keeps each until its connect ends, past the batch's close.
class ConnectWorker {
 public:
  ConnectWorker(std::shared_ptr<TcpConnectBatch::Shared> shared, std::vector<Numbered> targets)
      : shared_(std::move(shared)), targets_(std::move(targets)) {}

  void run() {
    connects_.reserve(targets_.size());
    for (std::size_t first = 0; first < targets_.size(); first += kConnectsPerLook) {
      const std::size_t end = std::min(targets_.size(), first + kConnectsPerLook);
      for (std::size_t next = first; next < end; ++next) begin(targets_[next]);
      look(0);
      publish(end == targets_.size());
    }
    while (!connects_.empty()) {
      look(-1);
      publish(true);
    }
    publish(true);
  }

 private:
  void begin(const Numbered& numbered) {
    const std::size_t index = numbered.index;
    const TcpConnectBatch::Target& target = numbered.target;
    const Clock::time_point begun = Clock::now();
    Socket socket(
        ::socket(target.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
      ended_.emplace_back(index, -1);
      return;
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target.address),
                  target.length) == 0) {
      ended_.emplace_back(index, WholeMilliseconds(begun, Clock::now()));
    } else if (errno == EINPROGRESS) {
      connects_.push_back({std::move(socket), index, begun});
    } else {
      ended_.emplace_back(index, -1);
    }
  }

  // Takes the connects that have ended within timeout milliseconds (-1: until one has).
  void look(int timeout) {
    if (connects_.empty()) return;
    polled_.resize(connects_.size());
    for (std::size_t slot = 0; slot < connects_.size(); ++slot) {
      polled_[slot] = {connects_[slot].socket.get(), POLLOUT, 0};
    }
    int ready = -1;
    do {
      ready = ::poll(polled_.data(), polled_.size(), timeout);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return;
    const Clock::time_point now = Clock::now();
    // From the back, so that moving the last connect into a taken slot keeps both arrays aligned.
    for (std::size_t slot = connects_.size(); slot-- > 0;) {
      if (polled_[slot].revents == 0) continue;
      Connect& connect = connects_[slot];
      int error = 0;
      socklen_t length = sizeof error;
      const bool read =
          ::getsockopt(connect.socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0;
      ended_.emplace_back(connect.index,
                          read && error == 0 ? WholeMilliseconds(connect.begun, now) : -1);
      // Closed once the results are out: closing is as costly as beginning.
      done_.push_back(std::move(connect.socket));
      if (slot != connects_.size() - 1) connect = std::move(connects_.back());
      connects_.pop_back();
    }
  }

  void publish(bool allBegun) {
    tell(allBegun);
    done_.clear();
  }

  void tell(bool allBegun) {
    if (closed_ || (ended_.empty() && !(allBegun && connects_.empty()))) return;
    const std::lock_guard lock(shared_->mutex);
    if (shared_->receiver == nullptr) {
      // Late results are dropped from now on.
      closed_ = true;
      ended_.clear();
      return;
    }
    for (const auto& [index, milliseconds] : ended_) shared_->results[index] = milliseconds;
    ended_.clear();
    if (allBegun && connects_.empty()) {
      closed_ = true;
      if (--shared_->workersLeft > 0) return;
      FlightSignal* receiver = std::exchange(shared_->receiver, nullptr);
      QMetaObject::invokeMethod(
          receiver, [receiver] { emit receiver->finished(); }, Qt::QueuedConnection);
    }
  }

  std::shared_ptr<TcpConnectBatch::Shared> shared_;
  std::vector<Numbered> targets_;
  std::vector<Connect> connects_;
  std::vector<Socket> done_;
  std::vector<pollfd> polled_;
  std::vector<std::pair<std::size_t, std::int64_t>> ended_;
  bool closed_ = false;
};

}  // namespace

TcpConnectBatch::TcpConnectBatch(std::vector<Target> targets, FlightSignal& receiver)
    : shared_(std::make_shared<Shared>()) {
  const std::size_t count = targets.size();
  const std::size_t workers = std::clamp<std::size_t>(
      count / kTargetsPerWorker, 1,
      std::min<std::size_t>(kMostWorkers, std::max(1U, std::thread::hardware_concurrency())));
  shared_->receiver = &receiver;
  shared_->results.assign(count, -1);
  shared_->workersLeft = workers;
  // Every worker's share is begun in the list's order, side by side with the others.
  std::vector<std::vector<Numbered>> shares(workers);
  for (std::size_t index = 0; index < count; ++index) {
    shares[index % workers].push_back({index, targets[index]});
  }
  // Not joined: a connect that has not ended is kept until it does, which may be long after
  // the batch is gone. A worker holds nothing of its owner but the shared results.
  try {
    for (std::vector<Numbered>& share : shares) {
      std::thread([worker = std::make_unique<ConnectWorker>(shared_, std::move(share))] {
        worker->run();
      }).detach();
    }
  } catch (...) {
    // The workers already running tell nobody.
    const std::lock_guard lock(shared_->mutex);
    shared_->receiver = nullptr;
    throw;
  }
}

TcpConnectBatch::~TcpConnectBatch() {
  const std::lock_guard lock(shared_->mutex);
  shared_->receiver = nullptr;
}

std::vector<std::int64_t> TcpConnectBatch::close() {
  const std::lock_guard lock(shared_->mutex);
  shared_->receiver = nullptr;
  return shared_->results;
}

}  // namespace tovi::app
