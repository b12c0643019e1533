// Helpers for tests that run backend calls to their end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "await_task.h"
#include "exceptions/api_exception.h"
#include "fake_backend.h"
#include "process_events.h"

namespace tovi::app::testing {

// The ApiException the task ends with; a test failure when it ends otherwise.
template <typename T>
std::optional<ApiException> ApiErrorOf(QCoro::Task<T> task) {
  try {
    Await(std::move(task));
  } catch (const ApiException& error) {
    return error;
  } catch (const std::exception& error) {
    ADD_FAILURE() << "other error: " << error.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "no error";
  return std::nullopt;
}

// Runs the event loop until the condition holds or the limit passes; gives the condition.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  ProcessEventsUntil(condition, limit);
  return condition();
}

inline QString Url(const tools::FakeBackend& backend, const char* path) {
  return QString::fromStdString(backend.BaseUrl()) + QString::fromUtf8(path);
}

// A port on 127.0.0.1 that nothing listens on: one the kernel hands out for a socket that is
// closed at once. Cheap enough for a test table built as the program starts (a whole backend
// there cost every process of the program its threads and certificates).
inline int ClosedPort() {
  struct Socket {
    int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~Socket() {
      if (descriptor >= 0) ::close(descriptor);
    }
  } socket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (socket.descriptor < 0 ||
      ::bind(socket.descriptor, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::getsockname(socket.descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  return ntohs(address.sin_port);
}

}  // namespace tovi::app::testing
