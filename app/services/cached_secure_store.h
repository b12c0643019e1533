// The encrypted store with what this process last read from it or wrote to it remembered in
// memory, so that a connect does not ask the keyring again for what it already knows (each
// question is a round trip to the Secret Service or the Credential Store). It cannot go stale:
// the entries are the user's own, only this application writes them and only one instance of it
// runs per user, and within the process every reader and writer goes through the one instance
// the session holds (AuthService::shared). A value is remembered from a write, delete or read
// of its key that succeeded with no write or delete of that key overlapping it; otherwise the
// key is read from the store again. A write of the value the store is known to hold ends at
// once; a delete always reaches the store. Values live in this process's memory only.
#pragma once

#include <QHash>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

#include "services/secure_store.h"

namespace tovi::app {

class CachedSecureStore : public SecureStore {
 public:
  explicit CachedSecureStore(std::shared_ptr<SecureStore> store);

  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;

 private:
  struct Entry {
    // What the store holds under the key (none: nothing), when known.
    bool known = false;
    std::optional<QString> value;
    // The last write or delete begun on the key, and how many are under way.
    std::uint64_t change = 0;
    int changing = 0;
  };
  // Shared with the operations under way: they may outlive this object.
  struct State {
    std::shared_ptr<SecureStore> store;
    QHash<QString, Entry> entries;
    std::uint64_t changes = 0;
  };

  // A write or delete of the key begins: nothing is known of it until it ends.
  static std::uint64_t begin(State& state, const QString& key);
  // It ended: with what the store now holds, or failed (none).
  static void end(State& state, const QString& key, std::uint64_t change,
                  std::optional<std::optional<QString>> holds);
  static QCoro::Task<void> apply(std::shared_ptr<State> state, QString key,
                                 std::optional<QString> value);

  std::shared_ptr<State> state_;
};

}  // namespace tovi::app
