// Adds the CA certificates of a PEM bundle to the trust of every HTTPS connection of the process.
#pragma once

#include <QString>

namespace tovi::app {

class TrustBundle {
 public:
  // Throws std::runtime_error when the file cannot be read or holds no PEM certificate.
  static void install(const QString& path);
};

}  // namespace tovi::app
