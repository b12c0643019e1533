// The TUN adapter library that ships beside the programs: load it, then open or create the
// adapter by name, read its interface LUID, close it. Unloading is the library object's end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "tovi/os/win_error.h"

namespace tovi::os {

class TunAdapter {
 public:
  // Closes the adapter (the adapter itself stays on the machine).
  virtual ~TunAdapter() = default;
  virtual std::uint64_t Luid() = 0;
};

class TunLibrary {
 public:
  // Unloads the library; adapters must be closed before.
  virtual ~TunLibrary() = default;
  // Null when there is no adapter of that name; `error` then holds the reason.
  virtual std::unique_ptr<TunAdapter> OpenAdapter(std::u16string_view name, WinError& error) = 0;
  virtual std::unique_ptr<TunAdapter> CreateAdapter(std::u16string_view name,
                                                    std::u16string_view tunnelType,
                                                    WinError& error) = 0;
};

enum class TunLoadResult { kLoaded, kCannotLoad, kIncompatible };

class TunDriver {
 public:
  virtual ~TunDriver() = default;
  // Loads the library from `folder` (the program folder), its own imports searched only there and
  // in the system folder.
  virtual TunLoadResult Load(const std::filesystem::path& folder,
                             std::unique_ptr<TunLibrary>& out) = 0;
};

// The machine's TUN driver (process-wide).
TunDriver& SystemTunDriver();

}  // namespace tovi::os
