/*
 * Turns the process arguments into UTF-8 strings without the program name. Both overloads share
 * one loop and differ only in the conversion. Text that cannot be converted becomes an empty
 * string, and a failed split of the command line gives an empty list.
 */
#include "tovi/host/application_arguments.h"

#include <stdexcept>

#include "tovi/common/utf.h"

namespace tovi::host {

namespace {

std::string CheckedUtf8(std::string_view text) {
  return RepairUtf8(text) == text ? std::string(text) : std::string();
}

template <typename Text, typename Convert>
std::vector<std::string> AfterProgramName(std::span<const Text> arguments, Convert convert) {
  std::vector<std::string> converted;
  // Without this, size() - 1 would wrap around and subspan(1) would be out of range.
  if (arguments.empty()) return converted;
  converted.reserve(arguments.size() - 1);
  // A bad argument keeps its place: {"app", "a", invalid} gives {"a", ""}.
  for (const Text& argument : arguments.subspan(1)) converted.push_back(convert(argument));
  return converted;
}

}  // namespace

std::string WideToUtf8(std::u16string_view text) {
  try {
    return ToUtf8(text);
  } catch (const std::runtime_error&) {
    return {};
  }
}

std::vector<std::string> ApplicationArguments(std::span<const std::u16string> arguments) {
  return AfterProgramName(arguments, [](const std::u16string& text) { return WideToUtf8(text); });
}

std::vector<std::string> ApplicationArguments(std::span<const std::string> arguments) {
  return AfterProgramName(arguments, [](const std::string& text) { return CheckedUtf8(text); });
}

std::vector<std::string> CommandLineArguments(os::ProcessArguments& process) {
  std::vector<os::NativeArgument> arguments;
  if (process.Split(arguments) != os::kErrorSuccess) return {};
  return ApplicationArguments(std::span<const os::NativeArgument>(arguments));
}

}  // namespace tovi::host
