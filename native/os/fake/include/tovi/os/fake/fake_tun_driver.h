// A TUN driver for tests: one adapter that exists or not, loading and opening that fail on cue,
// and counts of what was opened, created and closed.
#pragma once

#include <deque>
#include <filesystem>
#include <string>

#include "tovi/os/tun_adapter.h"

namespace tovi::os::fake {

class FakeTunDriver final : public TunDriver {
 public:
  TunLoadResult loadResult = TunLoadResult::kLoaded;
  bool adapterExists = false;
  std::uint64_t adapterLuid = 0x0035000001000000;
  // The next opens / creates answer these errors, one each.
  std::deque<WinError> openErrors;
  std::deque<WinError> createErrors;

  // Observations.
  std::filesystem::path loadedFrom;
  std::u16string openedName;
  std::u16string createdType;
  int opens = 0;
  int creates = 0;
  int closes = 0;
  bool unloaded = false;

  TunLoadResult Load(const std::filesystem::path& folder,
                     std::unique_ptr<TunLibrary>& out) override;
};

}  // namespace tovi::os::fake
