// What the VPN session needs of the network manager: adapter state, counters, the physical
// interface, routes and DNS. The service wires the real one in; tests use a scripted one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tovi::service {

class SessionNetwork {
 public:
  virtual ~SessionNetwork() = default;
  virtual bool PrepareAdapter() = 0;
  virtual bool AdapterPresent() = 0;
  virtual bool AdapterUp() = 0;
  // (received, sent) octets of the tunnel interface since the latest baseline.
  virtual std::pair<std::uint64_t, std::uint64_t> TrafficSinceBaseline() = 0;
  virtual std::string PhysicalAlias() = 0;
  virtual std::string LastError() = 0;
  virtual void SetServerAddresses(std::vector<std::string> addresses) = 0;
  virtual bool SelectPhysicalInterface() = 0;
  virtual bool ApplyRoutes() = 0;
  virtual bool Cleanup() = 0;
};

}  // namespace tovi::service
