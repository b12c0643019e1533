/*
 * Splits this process's own command line by the Windows quoting rules and replaces the caller's
 * list only once all arguments are converted.
 */
#include "tovi/os/process_arguments.h"

#include <windows.h>

#include <shellapi.h>

#include "handles.h"

namespace tovi::os {

namespace {

class WindowsProcessArguments final : public ProcessArguments {
 public:
  WinError Split(std::vector<NativeArgument>& out) override {
    int count = 0;
    LPWSTR* split = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (split == nullptr) return ::GetLastError();
    // The pointer array and its strings are one allocation, so a single owner covers both.
    const windows_layer::UniqueLocalMemory owner(split);
    std::vector<NativeArgument> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      // wchar_t is 16 bits wide on Windows, so the units can be read as char16_t.
      arguments.emplace_back(reinterpret_cast<const char16_t*>(split[i]));
    }
    out = std::move(arguments);
    return ERROR_SUCCESS;
  }
};

}  // namespace

ProcessArguments& SystemProcessArguments() {
  static WindowsProcessArguments arguments;
  return arguments;
}

}  // namespace tovi::os
