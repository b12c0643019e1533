// A Windows command line split into arguments, so one command-line text serves both platforms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovi::os::linux_layer {

// Blanks and tabs separate arguments; double quotes group; 2n backslashes before a quote give n
// backslashes, 2n+1 give n and a literal quote; other backslashes are literal.
std::vector<std::string> SplitWindowsCommandLine(std::string_view commandLine);

}  // namespace tovi::os::linux_layer
