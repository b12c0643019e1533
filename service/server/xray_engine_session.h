// The proxy-core supervisor as the VPN session uses it.
#pragma once

#include <memory>

#include "session_engine.h"
#include "tovi/service/xray_engine.h"

namespace tovi::service {

// Adapts an XrayEngine to the SessionEngine interface by forwarding each call to the engine it
// owns, with arguments and results unchanged. It adds no state, locking or error handling, so a
// false result has to be explained through LastError, which also comes from the engine.
class XrayEngineSession final : public SessionEngine {
 public:
  // Takes sole ownership. The engine must not be null, as no forwarder checks it.
  explicit XrayEngineSession(std::unique_ptr<XrayEngine> engine) : engine_(std::move(engine)) {}

  bool IsRunning() override { return engine_->IsRunning(); }
  std::string StatusText() override { return engine_->StatusText(); }
  std::string LastError() override { return engine_->LastError(); }
  bool Start(const std::string& config, const std::string& appsFilterMode,
             const std::vector<std::string>& selectedApps) override {
    return engine_->Start(config, appsFilterMode, selectedApps);
  }
  bool ApplyAppRules(const std::string& appsFilterMode,
                     const std::vector<std::string>& selectedApps) override {
    return engine_->ApplyAppRules(appsFilterMode, selectedApps);
  }
  bool Stop() override { return engine_->Stop(); }
  void SetInterfaceAlias(const std::string& alias) override { engine_->SetInterfaceAlias(alias); }
  std::vector<std::string> ServerAddresses() override { return engine_->ServerAddresses(); }

 private:
  std::unique_ptr<XrayEngine> engine_;
};

}  // namespace tovi::service
