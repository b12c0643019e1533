// The per-user encrypted store: text values under text keys that survive restarts. Failures of
// the store itself throw SecureStoreError.
#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>
#include <stdexcept>

namespace tovi::app {

class SecureStoreError : public std::runtime_error {
 public:
  explicit SecureStoreError(const std::string& text) : std::runtime_error(text) {}
};

class SecureStore {
 public:
  virtual ~SecureStore() = default;
  // None when nothing is stored under the key.
  virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
  virtual QCoro::Task<void> write(QString key, QString value) = 0;
  // Deleting a key that is not stored succeeds.
  virtual QCoro::Task<void> remove(QString key) = 0;
};

}  // namespace tovi::app
