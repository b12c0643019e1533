// Owners of Win32 handles and system-allocated memory.
#pragma once

#include <windows.h>

#include <utility>

namespace tovi::os::windows_layer {

// Traits: T is the raw type, Traits::Invalid() the "none" value, Traits::Close(T) frees it.
template <typename T, typename Traits>
class UniqueWin {
 public:
  UniqueWin() = default;
  explicit UniqueWin(T value) : value_(value) {}
  UniqueWin(const UniqueWin&) = delete;
  UniqueWin& operator=(const UniqueWin&) = delete;
  UniqueWin(UniqueWin&& other) noexcept : value_(std::exchange(other.value_, Traits::Invalid())) {}
  UniqueWin& operator=(UniqueWin&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.value_, Traits::Invalid()));
    return *this;
  }
  ~UniqueWin() { Reset(); }

  T Get() const { return value_; }
  bool Valid() const { return value_ != Traits::Invalid(); }
  T Release() { return std::exchange(value_, Traits::Invalid()); }
  void Reset(T value = Traits::Invalid()) {
    if (value_ != Traits::Invalid()) Traits::Close(value_);
    value_ = value;
  }
  // For out-parameters of system calls; the previous value is released first.
  T* Put() {
    Reset();
    return &value_;
  }

 private:
  T value_ = Traits::Invalid();
};

// Handles whose "none" is INVALID_HANDLE_VALUE (files, pipes).
struct FileHandleTraits {
  static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(HANDLE handle) { ::CloseHandle(handle); }
};
// Handles whose "none" is null (events, processes, jobs).
struct HandleTraits {
  static HANDLE Invalid() { return nullptr; }
  static void Close(HANDLE handle) { ::CloseHandle(handle); }
};
struct LocalMemoryTraits {
  static void* Invalid() { return nullptr; }
  static void Close(void* memory) { ::LocalFree(memory); }
};

struct ServiceHandleTraits {
  static SC_HANDLE Invalid() { return nullptr; }
  static void Close(SC_HANDLE handle) { ::CloseServiceHandle(handle); }
};
struct RegistryKeyTraits {
  static HKEY Invalid() { return nullptr; }
  static void Close(HKEY key) { ::RegCloseKey(key); }
};
struct ModuleTraits {
  static HMODULE Invalid() { return nullptr; }
  static void Close(HMODULE module) { ::FreeLibrary(module); }
};

using UniqueFileHandle = UniqueWin<HANDLE, FileHandleTraits>;
using UniqueHandle = UniqueWin<HANDLE, HandleTraits>;
using UniqueLocalMemory = UniqueWin<void*, LocalMemoryTraits>;
using UniqueServiceHandle = UniqueWin<SC_HANDLE, ServiceHandleTraits>;
using UniqueRegistryKey = UniqueWin<HKEY, RegistryKeyTraits>;
using UniqueModule = UniqueWin<HMODULE, ModuleTraits>;

}  // namespace tovi::os::windows_layer
