/*
 * Puts a per-key memory in front of another secure store. read answers from a known entry or asks
 * the store; write and remove go through apply, which brackets the store call with begin and end.
 * The change numbers handed out by begin let a finishing operation see whether its key was touched
 * meanwhile.
 */
#include "services/cached_secure_store.h"

#include <exception>
#include <utility>

namespace tovi::app {

CachedSecureStore::CachedSecureStore(std::shared_ptr<SecureStore> store)
    : state_(std::make_shared<State>()) {
  state_->store = std::move(store);
}

// The entry is forgotten before the store is asked, so a read during the change goes to the store.
// Numbers come from one counter for all keys and are not reused.
std::uint64_t CachedSecureStore::begin(State& state, const QString& key) {
  Entry& entry = state.entries[key];
  entry.known = false;
  entry.value.reset();
  ++entry.changing;
  entry.change = ++state.changes;
  return entry.change;
}

// The outer optional separates failure from success, the inner one a deleted key from a stored
// text.
void CachedSecureStore::end(State& state, const QString& key, std::uint64_t change,
                            std::optional<std::optional<QString>> holds) {
  Entry& entry = state.entries[key];
  --entry.changing;
  // Another write or delete of the key overlapped this one: which of them the store applied
  // last is for the store to say.
  if (!holds || entry.changing != 0 || entry.change != change) return;
  entry.known = true;
  entry.value = std::move(*holds);
}

QCoro::Task<std::optional<QString>> CachedSecureStore::read(QString key) {
  const std::shared_ptr<State> state = state_;
  const Entry& entry = state->entries[key];
  if (entry.known) {
    std::optional<QString> value = entry.value;
    co_return value;
  }
  // A read beside a write or delete of its key may see either side of it: it teaches nothing.
  const bool alone = entry.changing == 0;
  const std::uint64_t change = entry.change;
  QCoro::Task<std::optional<QString>> reading = state->store->read(key);
  std::optional<QString> value = co_await std::move(reading);
  // Looked up again, since other keys added during the wait may have moved the entries. The number
  // also reveals a write that both began and ended meanwhile, when changing is back at zero.
  Entry& after = state->entries[key];
  if (alone && after.change == change) {
    after.known = true;
    after.value = value;
  }
  co_return value;
}

QCoro::Task<void> CachedSecureStore::write(QString key, QString value) {
  const std::shared_ptr<State> state = state_;
  const auto found = state->entries.constFind(key);
  if (found != state->entries.constEnd() && found->known && found->value == value) co_return;
  QCoro::Task<void> writing = apply(state, std::move(key), std::move(value));
  co_await std::move(writing);
}

QCoro::Task<void> CachedSecureStore::remove(QString key) {
  QCoro::Task<void> removing = apply(state_, std::move(key), std::nullopt);
  co_await std::move(removing);
}

QCoro::Task<void> CachedSecureStore::apply(std::shared_ptr<State> state, QString key,
                                           std::optional<QString> value) {
  const std::uint64_t change = begin(*state, key);
  std::exception_ptr failure;
  try {
    QCoro::Task<void> storing =
        value ? state->store->write(key, *value) : state->store->remove(key);
    co_await std::move(storing);
  } catch (...) {
    failure = std::current_exception();
  }
  // end must run after a failure too; otherwise changing would never return to zero and the key
  // would no longer be remembered.
  if (failure) {
    end(*state, key, change, std::nullopt);
    std::rethrow_exception(failure);
  }
  end(*state, key, change, std::move(value));
}

}  // namespace tovi::app
