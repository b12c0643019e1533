// The completion records posted and not yet delivered, process-wide: only these are ever
// delivered, each once. Bridges post into it until they have stopped, so whatever holds a bridge
// until program exit takes this record first (Instance() in its constructor): built before the
// holder, it is destroyed after it.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

namespace tovi::host {

struct VpnBridgeCompletion;

class PostedVpnCompletions {
 public:
  static PostedVpnCompletions& Instance();

  PostedVpnCompletions(const PostedVpnCompletions&) = delete;
  PostedVpnCompletions& operator=(const PostedVpnCompletions&) = delete;

  VpnBridgeCompletion* Add(std::unique_ptr<VpnBridgeCompletion> record);
  // Null when the address is not a record posted and not yet taken.
  std::unique_ptr<VpnBridgeCompletion> Take(const void* address);

 private:
  PostedVpnCompletions();
  ~PostedVpnCompletions();

  std::mutex mutex_;
  std::unordered_map<const void*, std::unique_ptr<VpnBridgeCompletion>> records_;
};

}  // namespace tovi::host
