// The arguments the host hands to the application module: the process's own arguments after the
// program name, each as UTF-8; an argument that is not well-formed in the system's encoding is
// handed on as an empty text, in its place.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovi/os/process_arguments.h"

namespace tovi::host {

// An empty text for an empty or ill-formed one (an unpaired surrogate).
std::string WideToUtf8(std::u16string_view text);

// `arguments` as the system split the command line, program name first, which is left out.
std::vector<std::string> ApplicationArguments(std::span<const std::u16string> arguments);
// The same for arguments in UTF-8 (Linux); an ill-formed one becomes an empty text.
std::vector<std::string> ApplicationArguments(std::span<const std::string> arguments);

// The running process's arguments; none when the command line cannot be split.
std::vector<std::string> CommandLineArguments(
    os::ProcessArguments& process = os::SystemProcessArguments());

}  // namespace tovi::host
