// A machine identity for tests: a fixed text or an error, counting reads.
#pragma once

#include <atomic>
#include <string>

#include "tovi/os/machine_identity.h"

namespace tovi::os::fake {

class FakeMachineIdentity final : public MachineIdentity {
 public:
  std::string value;
  WinError error = kErrorSuccess;

  int Reads() const { return reads_; }

  WinError ReadMachineGuid(std::string& out) override {
    ++reads_;
    if (error != kErrorSuccess) return error;
    out = value;
    return kErrorSuccess;
  }

 private:
  std::atomic<int> reads_{0};
};

}  // namespace tovi::os::fake
