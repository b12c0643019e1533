// A socket or HTTP-client failure that was not yet classified (no response was received).
#pragma once

#include <stdexcept>
#include <string>

namespace tovi::app {

class NetworkError : public std::runtime_error {
 public:
  explicit NetworkError(const std::string& text) : std::runtime_error(text) {}
};

// The TLS handshake failed (the peer's certificate was not accepted, or TLS itself failed).
class TlsError : public std::runtime_error {
 public:
  explicit TlsError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace tovi::app
