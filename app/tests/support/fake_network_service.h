// A reachability probe with a scripted answer that counts its calls.
#pragma once

#include "services/network_service.h"

namespace tovi::app::testing {

class FakeNetworkService : public NetworkService {
 public:
  explicit FakeNetworkService(bool online) : online_(online) {}

  QCoro::Task<bool> hasInternetConnection() const override {
    ++calls;
    co_return online_;
  }

  mutable int calls = 0;

 private:
  bool online_;
};

}  // namespace tovi::app::testing
