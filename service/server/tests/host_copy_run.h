// For benchmarks that must measure as the host: the complete service program (fake network
// layer) in a program folder of its own, and this program run again there under the host's
// name, since the service answers nobody else.
#pragma once

#include <functional>
#include <string>

namespace tovi::service::testing {

// Runs the copy with `variable` set to `value` (the copy tells by it that it measures) and, in
// this process meanwhile, `meanwhile`. Returns the exit code for main: the copy's, 1 when
// anything else failed, 77 when the pipe folder cannot be isolated here (skipped).
int RunHostCopyBesideService(char** argv, const char* variable, const std::string& value,
                             const std::function<void()>& meanwhile = {});

}  // namespace tovi::service::testing
