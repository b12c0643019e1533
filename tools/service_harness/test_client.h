// Runs the pipe test client as a separate process, so the server sees a real peer process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tovi::service::testing {

struct ClientRun {
  int exitCode = -1;
  std::string output;
};

enum class ClientCopy { kTrusted, kOtherName, kOtherFolder };

std::filesystem::path TestClientPath(ClientCopy copy);

// Writes the request to a file beside the test and runs the given copy of the client on it.
ClientRun RunClient(const std::filesystem::path& client, const std::string& pipeName,
                    const std::string& request, const std::vector<std::string>& mode = {});

// The same with a copy of the client built beside the test.
ClientRun RunTestClient(ClientCopy copy, const std::string& pipeName, const std::string& request,
                        const std::vector<std::string>& mode = {});

}  // namespace tovi::service::testing
