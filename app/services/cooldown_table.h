// Keys left out or put last for a while after a failure: a connection profile that failed, or a
// server whose tunnel died. Kept in memory only, on the monotonic clock; an entry that has run
// out is removed when it is looked up.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <utility>

namespace tovi::app {

inline constexpr std::chrono::seconds kCooldownDuration{600};

template <typename Key>
class CooldownTable {
 public:
  using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

  explicit CooldownTable(MonotonicNow now = [] { return std::chrono::steady_clock::now(); })
      : now_(std::move(now)) {}

  // Cools the key down from now on.
  void mark(const Key& key) { until_[key] = now_() + kCooldownDuration; }
  void remove(const Key& key) { until_.erase(key); }

  // True while the key cools down; an entry that has run out goes.
  bool contains(const Key& key) {
    const auto found = until_.find(key);
    if (found == until_.end()) return false;
    if (now_() < found->second) return true;
    until_.erase(found);
    return false;
  }

  std::size_t size() const { return until_.size(); }

 private:
  MonotonicNow now_;
  std::map<Key, std::chrono::steady_clock::time_point> until_;
};

}  // namespace tovi::app
