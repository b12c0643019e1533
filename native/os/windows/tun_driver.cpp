/*
 * Loads the Wintun library at run time and wraps its adapters in owning objects. Load finds the
 * four entry points and hands them, with the module, to a WintunLibrary, which opens or creates
 * adapters through them. The code behind those pointers exists only while the module is loaded, so
 * adapters must be destroyed before the library that made them.
 */
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>

#include <string>

#include "handles.h"
#include "tovi/os/tun_adapter.h"

namespace tovi::os {

namespace {

constexpr wchar_t kLibraryFileName[] = L"wintun.dll";

// The adapter library's entry points, as it documents them.
using AdapterHandle = void*;
using OpenAdapterFunction = AdapterHandle(WINAPI*)(const wchar_t* name);
using CreateAdapterFunction = AdapterHandle(WINAPI*)(const wchar_t* name, const wchar_t* tunnelType,
                                                     const GUID* requestedGuid);
using GetAdapterLuidFunction = void(WINAPI*)(AdapterHandle adapter, NET_LUID* luid);
using CloseAdapterFunction = void(WINAPI*)(AdapterHandle adapter);

struct Entries {
  OpenAdapterFunction open = nullptr;
  CreateAdapterFunction create = nullptr;
  GetAdapterLuidFunction luid = nullptr;
  CloseAdapterFunction close = nullptr;
};

template <typename Function>
bool Resolve(HMODULE module, const char* name, Function& out) {
  // GetProcAddress returns an untyped pointer, so nothing checks the signature: the aliases above
  // must match the library's real functions. A missing name leaves out null.
  out = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  return out != nullptr;
}

class WintunAdapter final : public TunAdapter {
 public:
  WintunAdapter(const Entries& entries, AdapterHandle handle)
      : entries_(entries), handle_(handle) {}
  WintunAdapter(const WintunAdapter&) = delete;
  WintunAdapter& operator=(const WintunAdapter&) = delete;
  // Closes through the library's table, so the library must still be alive here.
  ~WintunAdapter() override { entries_.close(handle_); }

  std::uint64_t Luid() override {
    NET_LUID luid;
    luid.Value = 0;
    entries_.luid(handle_, &luid);
    return luid.Value;
  }

 private:
  // A reference into the owning WintunLibrary, not a copy.
  const Entries& entries_;
  AdapterHandle handle_;
};

class WintunLibrary final : public TunLibrary {
 public:
  WintunLibrary(windows_layer::UniqueModule module, const Entries& entries)
      : module_(std::move(module)), entries_(entries) {}

  std::unique_ptr<TunAdapter> OpenAdapter(std::u16string_view name, WinError& error) override {
    const std::wstring wide(name.begin(), name.end());
    return Wrap(entries_.open(wide.c_str()), error);
  }

  std::unique_ptr<TunAdapter> CreateAdapter(std::u16string_view name,
                                            std::u16string_view tunnelType,
                                            WinError& error) override {
    const std::wstring wideName(name.begin(), name.end());
    const std::wstring wideType(tunnelType.begin(), tunnelType.end());
    // With a null GUID the system picks one, so a newly created adapter does not keep a fixed
    // identity.
    return Wrap(entries_.create(wideName.c_str(), wideType.c_str(), nullptr), error);
  }

 private:
  // Call it directly on an entry point's result, since another Windows call in between could
  // replace the last error. On success error is left untouched.
  std::unique_ptr<TunAdapter> Wrap(AdapterHandle handle, WinError& error) {
    if (!handle) {
      error = ::GetLastError();
      return nullptr;
    }
    return std::make_unique<WintunAdapter>(entries_, handle);
  }

  windows_layer::UniqueModule module_;
  Entries entries_;
};

class WintunDriver final : public TunDriver {
 public:
  // The folder must be absolute, because the search of the library's own folder requires a fully
  // qualified path.
  TunLoadResult Load(const std::filesystem::path& folder,
                     std::unique_ptr<TunLibrary>& out) override {
    // Its own imports come only from its folder and the system folder.
    windows_layer::UniqueModule module(
        ::LoadLibraryExW((folder / kLibraryFileName).c_str(), nullptr,
                         LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!module.Valid()) return TunLoadResult::kCannotLoad;
    Entries entries;
    // All four entry points are required. If one is missing, the module is released on return and
    // out stays unchanged.
    if (!Resolve(module.Get(), "WintunOpenAdapter", entries.open) ||
        !Resolve(module.Get(), "WintunCreateAdapter", entries.create) ||
        !Resolve(module.Get(), "WintunGetAdapterLUID", entries.luid) ||
        !Resolve(module.Get(), "WintunCloseAdapter", entries.close)) {
      return TunLoadResult::kIncompatible;
    }
    // The entries are copied into the library, so adapters refer to its table and not to this
    // local one.
    out = std::make_unique<WintunLibrary>(std::move(module), entries);
    return TunLoadResult::kLoaded;
  }
};

}  // namespace

TunDriver& SystemTunDriver() {
  static WintunDriver driver;
  return driver;
}

}  // namespace tovi::os
