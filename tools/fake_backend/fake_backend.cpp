#include "fake_backend.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace tovi::tools {
namespace {

constexpr char kNotFoundBody[] = R"({"message":"Not found."})";
// Connections served at once. httplib serves each connection on a thread of its pool for as long
// as it is kept alive (5 s idle at most), and its pool is the machine's cores or 8: a client
// process that keeps more connections open than that (the session, the API, the direct check,
// the registration each have their own) had its next request wait for an idle one to time out.
constexpr std::size_t kServingThreads = 64;

// httplib's own pool starts all its threads at once: 64 of them were most of a backend's start
// (about 35 ms of CPU time of its 39, more under the sanitizers), paid by every test that makes
// one, where a test's client keeps a few connections open. This one makes a thread when a
// connection finds none idle, up to the limit, and keeps it until the stop.
class GrowingThreadPool final : public httplib::TaskQueue {
 public:
  explicit GrowingThreadPool(std::size_t limit) : limit_(limit) {}

  void enqueue(std::function<void()> job) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (jobs_.size() > idle_ && threads_.size() < limit_) {
        // Idle from its start: it takes the job it was made for.
        ++idle_;
        threads_.emplace_back([this] { Work(); });
      }
    }
    ready_.notify_one();
  }

  // As httplib's pool: the jobs still queued are served, then the threads end.
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      --idle_;
      lock.unlock();
      job();
      lock.lock();
      ++idle_;
    }
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  // Threads waiting for a job, or made for one and not yet at it.
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string CertDir() {
  return TOVI_FAKE_BACKEND_CERT_DIR;
}

// The peer's port of a TCP connection bound to the address (any, for a wildcard) and port;
// none for any other descriptor.
std::optional<int> PeerPortOn(int fd, const std::string& address, int port) {
  int type = 0;
  socklen_t typeLength = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
    return std::nullopt;
  }
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t length = sizeof local;
  socklen_t peerLength = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    return std::nullopt;
  }
  char text[INET6_ADDRSTRLEN] = {};
  int localPort = -1;
  int peerPort = -1;
  if (local.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(local);
    localPort = ntohs(in.sin_port);
    peerPort = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  } else if (local.ss_family == AF_INET6) {
    const auto& in = reinterpret_cast<const sockaddr_in6&>(local);
    localPort = ntohs(in.sin6_port);
    peerPort = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
    ::inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text);
  }
  if (localPort != port || (address != "0.0.0.0" && address != "::" && address != text)) {
    return std::nullopt;
  }
  return peerPort;
}

// Ends the connections this process serves on the address and port but those of the peers
// given. Once stopped, httplib still waits for each kept-alive connection until its client
// closes it or its 5 s idle limit passes, and the client under test (in this process or
// another) may keep it open past the test's end.
void ShutDownServedConnections(const std::string& address, int port,
                               const std::multiset<int>& spared) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
    const std::optional<int> peer = PeerPortOn(fd, address, port);
    if (peer && !spared.contains(*peer)) ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
  auto found = headers.find(Lower(name));
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

std::string FakeBackend::TestCaFile() {
  return CertDir() + "/test-ca.pem";
}

FakeBackend::FakeBackend(Certificate certificate, int port, std::string address)
    : address_(std::move(address)) {
  const std::string prefix = certificate == Certificate::trusted ? "/server" : "/rogue-server";
  const std::string cert = CertDir() + prefix + ".pem";
  const std::string key = CertDir() + prefix + ".key";
  server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!server_->is_valid()) throw std::runtime_error("fake backend: cannot load " + cert);
  // Each reply and handshake flight leaves at once, as from a real web server: with Nagle's
  // algorithm a second small segment waits for the client's delayed ACK (40 ms on Linux).
  server_->set_tcp_nodelay(true);
  // httplib owns the queue it is given and deletes it when it stops.
  server_->new_task_queue = [] {
    return std::make_unique<GrowingThreadPool>(kServingThreads).release();
  };

  auto serve = [this](const httplib::Request& request, httplib::Response& response) {
    RecordedRequest recorded;
    recorded.method = request.method;
    recorded.path = request.path;
    auto question = request.target.find('?');
    if (question != std::string::npos) recorded.query = request.target.substr(question + 1);
    for (const auto& [name, value] : request.headers) {
      // httplib adds these itself; they are not part of what the client sent.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      recorded.headers[Lower(name)] = value;
    }
    recorded.body = request.body;
    recorded.peerAddress = request.remote_addr;
    recorded.peerPort = request.remote_port;
    recorded.arrival = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      answering_.insert(request.remote_port);
      requests_.push_back(recorded);
    }
    FakeReply reply = Answer(recorded);
    Wait(reply.delay);
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    if (reply.dropConnection) {
      const size_t length = reply.body.size() + 1;
      response.set_content_provider(length, reply.contentType,
                                    [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    if (reply.bodyDelay.count() > 0) {
      response.set_content_provider(reply.body.size(), reply.contentType,
                                    [this, body = reply.body, delay = reply.bodyDelay](
                                        size_t offset, size_t length, httplib::DataSink& sink) {
                                      if (offset == 0) Wait(delay);
                                      return sink.write(body.data() + offset, length);
                                    });
      return;
    }
    response.set_content(reply.body, reply.contentType.c_str());
  };
  // Called once a reply has been written.
  server_->set_logger([this](const httplib::Request& request, const httplib::Response&) {
    std::lock_guard lock(mutex_);
    if (const auto found = answering_.find(request.remote_port); found != answering_.end()) {
      answering_.erase(found);
    }
  });
  server_->Get(R"(/.*)", serve);
  server_->Post(R"(/.*)", serve);

  port_ = port == 0 ? server_->bind_to_any_port(address_)
                    : (server_->bind_to_port(address_, port) ? port : -1);
  if (port_ <= 0) throw std::runtime_error("fake backend: cannot bind " + address_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBackend::~FakeBackend() {
  // A connection with a request still being answered gets its answer and is left to its client
  // as before: a test about a late answer has its client take it at the end.
  std::multiset<int> answering;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    answering = answering_;
  }
  stopping_.notify_all();
  server_->stop();
  // The listening socket is closed: every socket left on the address and port is a served
  // connection. Until the server has let its threads go, as one accepted at the stop may come
  // late.
  while (server_->is_running()) {
    ShutDownServedConnections(address_, port_, answering);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (thread_.joinable()) thread_.join();
}

std::string FakeBackend::BaseUrl() const {
  return "https://" + address_ + ":" + std::to_string(port_);
}

void FakeBackend::SetReply(const std::string& method, const std::string& path, FakeReply reply) {
  SetReplies(method, path, {std::move(reply)});
}

void FakeBackend::SetReplies(const std::string& method, const std::string& path,
                             std::vector<FakeReply> replies) {
  std::lock_guard lock(mutex_);
  Route& route = routes_[{method, path}];
  route.handler = nullptr;
  route.replies.assign(replies.begin(), replies.end());
}

void FakeBackend::SetHandler(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  Route& route = routes_[{method, path}];
  route.replies.clear();
  route.handler = std::move(handler);
}

void FakeBackend::ClearRoutes() {
  std::lock_guard lock(mutex_);
  routes_.clear();
}

FakeReply FakeBackend::Answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto found = routes_.find({request.method, request.path});
    if (found == routes_.end()) return FakeReply{404, kNotFoundBody};
    Route& route = found->second;
    if (!route.handler) {
      if (route.replies.empty()) return FakeReply{404, kNotFoundBody};
      FakeReply reply = route.replies.front();
      if (route.replies.size() > 1) route.replies.pop_front();
      return reply;
    }
    handler = route.handler;
  }
  return handler(request);
}

void FakeBackend::Wait(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return;
  std::unique_lock lock(mutex_);
  stopping_.wait_for(lock, delay, [this] { return stopped_; });
}

std::vector<RecordedRequest> FakeBackend::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeBackend::Requests(const std::string& method,
                                                   const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> matching;
  for (const auto& request : requests_) {
    if (request.method == method && request.path == path) matching.push_back(request);
  }
  return matching;
}

void FakeBackend::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

}  // namespace tovi::tools
