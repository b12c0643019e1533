// A real HTTPS backend on 127.0.0.1 for tests and the demo. Each route answers from scenario
// data that a test sets (status, body, charset, delay, dropped connection); every request it
// receives is recorded. Replies always carry Content-Length: Qt leaves a reply without it
// unfinished until its own time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace tovi::tools {

struct FakeReply {
  int status = 200;
  std::string body = "{}";
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};
  // Sends the headers, then closes the connection before the body.
  bool dropConnection = false;
  // Sends the headers, waits this long, then sends the body.
  std::chrono::milliseconds bodyDelay{0};
  // Further response headers (a redirect's Location).
  std::map<std::string, std::string> headers = {};
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // The connection's far end, as the server saw it.
  std::string peerAddress;
  int peerPort = 0;
  // When the request was complete (monotonic).
  std::chrono::steady_clock::time_point arrival;

  std::optional<std::string> Header(const std::string& name) const;
};

class FakeBackend {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  // Which certificate the server presents: one from the test CA, or one from a CA that no
  // trust bundle holds.
  enum class Certificate { trusted, untrusted };

  // Listens on that address (one the certificate carries, see make_certs.sh) and port (0: any
  // free one), in the network namespace of the constructing thread.
  explicit FakeBackend(Certificate certificate = Certificate::trusted, int port = 0,
                       std::string address = "127.0.0.1");
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  int Port() const { return port_; }
  const std::string& Address() const { return address_; }
  // "https://<address>:<port>"
  std::string BaseUrl() const;

  // The same reply to every request of this method and path.
  void SetReply(const std::string& method, const std::string& path, FakeReply reply);
  // Replies used one per request, in order; the last one repeats.
  void SetReplies(const std::string& method, const std::string& path,
                  std::vector<FakeReply> replies);
  void SetHandler(const std::string& method, const std::string& path, Handler handler);
  void ClearRoutes();

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& method, const std::string& path) const;
  void ClearRequests();

  // The test CA's PEM file (the one the trust bundle of test builds holds).
  static std::string TestCaFile();

 private:
  struct Route {
    std::deque<FakeReply> replies;
    Handler handler;
  };

  FakeReply Answer(const RecordedRequest& request);
  // Sleeps for the delay, or until the server stops.
  void Wait(std::chrono::milliseconds delay);

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::string address_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  // The peers' ports of the connections whose request is being answered.
  std::multiset<int> answering_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace tovi::tools
