// Runs a program with arguments, optional text on its standard input, and a time limit after
// which it is killed. The Linux layer's one way of running system tools.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tovi/os/command_runner.h"

namespace tovi::os::linux_layer {

// Returns the start error (ENOENT → kErrorFileNotFound); `outcome` describes a started run.
WinError RunChildProcess(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments, const std::string& input,
                         std::chrono::milliseconds limit, CommandOutcome& outcome);

}  // namespace tovi::os::linux_layer
