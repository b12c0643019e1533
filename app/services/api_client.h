// The thin transport of ApiService: sends a request, returns every received response whatever
// its status, and turns a transport failure into an ApiException with a fixed user sentence.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QUrl>

#include <chrono>
#include <memory>

#include "services/http_response.h"
#include "services/http_transport.h"
#include "services/network_service.h"
#include "utils/time_scale.h"

namespace tovi::app {

inline constexpr std::chrono::milliseconds kApiRequestTimeout{15000};

class ApiClient {
 public:
  explicit ApiClient(std::shared_ptr<const NetworkService> network = NetworkService::shared(),
                     TimeScale scale = {});
  // Requests still running fail as dropped ones (client errors), as after resetConnections.
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  QCoro::Task<HttpResponse> post(QUrl uri, QByteArray body, HttpHeaders headers,
                                 std::chrono::milliseconds timeout = kApiRequestTimeout);
  QCoro::Task<HttpResponse> get(QUrl uri, HttpHeaders headers = {});
  // Drops the pooled connections and every request still running (they fail as client
  // errors) and starts over with a new HTTP client.
  void resetConnections();

  const NetworkService& network() const { return *network_; }

 private:
  QCoro::Task<HttpResponse> _execute(QByteArray method, QUrl uri, QByteArray body,
                                     HttpHeaders headers, std::chrono::milliseconds timeout);

  std::shared_ptr<const NetworkService> network_;
  TimeScale scale_;
  NetworkManagerHandle manager_;
};

}  // namespace tovi::app
