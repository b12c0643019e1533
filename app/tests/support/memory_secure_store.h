// The encrypted store in memory, for tests; a key can be made to fail, reads can be slow.
#pragma once

#include <QCoroTimer>
#include <QMap>
#include <QSet>

#include <chrono>

#include "services/secure_store.h"

namespace tovi::app::testing {

class MemorySecureStore : public SecureStore {
 public:
  QCoro::Task<std::optional<QString>> read(QString key) override {
    if (readDelay.count() > 0) co_await QCoro::sleepFor(readDelay);
    Check(key);
    auto found = values.find(key);
    if (found == values.end()) co_return std::nullopt;
    // A copy: QCoro moves whatever co_return is given.
    QString value = *found;
    co_return value;
  }
  QCoro::Task<void> write(QString key, QString value) override {
    if (writeDelay.count() > 0) co_await QCoro::sleepFor(writeDelay);
    Check(key);
    values.insert(key, value);
    co_return;
  }
  QCoro::Task<void> remove(QString key) override {
    Check(key);
    values.remove(key);
    co_return;
  }

  QMap<QString, QString> values;
  QSet<QString> failingKeys;
  // Each read waits this long first (a slow keyring).
  std::chrono::milliseconds readDelay{0};
  // Each write waits this long first.
  std::chrono::milliseconds writeDelay{0};

 private:
  void Check(const QString& key) const {
    if (failingKeys.contains(key)) throw SecureStoreError("store failure on " + key.toStdString());
  }
};

}  // namespace tovi::app::testing
