// What the VPN session needs of the proxy-core supervisor. The service wires the real one in;
// tests and the fuzz target use a scripted one.
#pragma once

#include <string>
#include <vector>

namespace tovi::service {

class SessionEngine {
 public:
  virtual ~SessionEngine() = default;
  virtual bool IsRunning() = 0;
  virtual std::string StatusText() = 0;
  virtual std::string LastError() = 0;
  virtual bool Start(const std::string& config, const std::string& appsFilterMode,
                     const std::vector<std::string>& selectedApps) = 0;
  virtual bool ApplyAppRules(const std::string& appsFilterMode,
                             const std::vector<std::string>& selectedApps) = 0;
  virtual bool Stop() = 0;
  virtual void SetInterfaceAlias(const std::string& alias) = 0;
  // The IPv4 addresses of the VPN servers, filled by the latest Start.
  virtual std::vector<std::string> ServerAddresses() = 0;
};

}  // namespace tovi::service
