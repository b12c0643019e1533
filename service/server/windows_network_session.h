// The network manager as the VPN session uses it.
#pragma once

#include <memory>

#include "session_network.h"
#include "tovi/service/windows_network.h"

namespace tovi::service {

// Adapts a WindowsNetwork to the SessionNetwork interface by passing each call straight to the
// object it owns and handing results and error text back unchanged. It adds no state, locking or
// checks of its own, so any order the calls need is set by WindowsNetwork.
class WindowsNetworkSession final : public SessionNetwork {
 public:
  // Takes sole ownership. The pointer must not be null: the forwarders dereference it without a
  // check.
  explicit WindowsNetworkSession(std::unique_ptr<WindowsNetwork> network)
      : network_(std::move(network)) {}

  bool PrepareAdapter() override { return network_->PrepareAdapter(); }
  bool AdapterPresent() override { return network_->AdapterPresent(); }
  bool AdapterUp() override { return network_->AdapterUp(); }
  std::pair<std::uint64_t, std::uint64_t> TrafficSinceBaseline() override {
    return network_->TrafficSinceBaseline();
  }
  std::string PhysicalAlias() override { return network_->PhysicalAlias(); }
  std::string LastError() override { return network_->LastError(); }
  void SetServerAddresses(std::vector<std::string> addresses) override {
    network_->SetServerAddresses(std::move(addresses));
  }
  bool SelectPhysicalInterface() override { return network_->SelectPhysicalInterface(); }
  bool ApplyRoutes() override { return network_->ApplyRoutes(); }
  bool Cleanup() override { return network_->Cleanup(); }

 private:
  std::unique_ptr<WindowsNetwork> network_;
};

}  // namespace tovi::service
