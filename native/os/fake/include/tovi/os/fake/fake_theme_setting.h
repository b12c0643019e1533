// A theme setting for tests: a fixed value or an error, counting reads.
#pragma once

#include <atomic>
#include <cstdint>

#include "tovi/os/theme_setting.h"

namespace tovi::os::fake {

class FakeThemeSetting final : public ThemeSetting {
 public:
  std::uint32_t value = 1;
  WinError error = kErrorSuccess;

  int Reads() const { return reads_; }

  WinError ReadAppsUseLightTheme(std::uint32_t& out) override {
    ++reads_;
    if (error != kErrorSuccess) return error;
    out = value;
    return kErrorSuccess;
  }

 private:
  std::atomic<int> reads_{0};
};

}  // namespace tovi::os::fake
