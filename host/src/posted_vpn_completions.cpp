/*
 * Owns completion records while only their addresses travel through the event queue. Add stores a
 * record under its address and Take gives ownership back, both under one mutex.
 */
#include "tovi/host/posted_vpn_completions.h"

#include "tovi/host/vpn_service_bridge.h"

namespace tovi::host {

PostedVpnCompletions::PostedVpnCompletions() = default;
PostedVpnCompletions::~PostedVpnCompletions() = default;

PostedVpnCompletions& PostedVpnCompletions::Instance() {
  static PostedVpnCompletions posted;
  return posted;
}

VpnBridgeCompletion* PostedVpnCompletions::Add(std::unique_ptr<VpnBridgeCompletion> record) {
  std::lock_guard lock(mutex_);
  // Taken before the move below empties record.
  VpnBridgeCompletion* address = record.get();
  records_.emplace(address, std::move(record));
  return address;
}

std::unique_ptr<VpnBridgeCompletion> PostedVpnCompletions::Take(const void* address) {
  std::lock_guard lock(mutex_);
  const auto found = records_.find(address);
  // An unknown or already taken address gives null.
  if (found == records_.end()) return nullptr;
  auto record = std::move(found->second);
  records_.erase(found);
  return record;
}

}  // namespace tovi::host
