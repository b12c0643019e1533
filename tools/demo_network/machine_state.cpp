/*
 * Takes text snapshots of the machine's network setup from ip and /etc/resolv.conf, and looks
 * through /proc for processes tied to the demo. main takes one snapshot before it isolates the
 * mounts and another after the demo is down, then compares the two as plain text. The process
 * search shares no state with the snapshots.
 */
#include "machine_state.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "network_namespace.h"

namespace tovi::demo {

namespace {

std::string FileText(const std::string& path) {
  // A file that cannot be opened gives an empty string, so one missing in both snapshots counts as
  // unchanged.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Link names and flags, without the counters that move on their own.
std::string LinkNames() {
  return netns::ShellOutput("ip -o link show 2>/dev/null | sed 's/ link\\/.*//'");
}

}  // namespace

MachineState MachineState::Read() {
  return {netns::ShellOutput("{ ip -4 route show table all; ip -6 route show table all; ip rule; "
                             "ip -6 rule; } 2>/dev/null"),
          LinkNames(), FileText("/etc/resolv.conf"), netns::ShellOutput("ip netns list")};
}

std::vector<std::string> MachineState::DifferencesTo(const MachineState& later) const {
  std::vector<std::string> out;
  if (routes != later.routes) out.push_back("the machine's routes or rules changed");
  if (links != later.links) out.push_back("the machine's links changed");
  if (resolver != later.resolver) out.push_back("the machine's /etc/resolv.conf changed");
  if (namespaces != later.namespaces) {
    // Other programs' tests make and delete namespaces all the time: only ours count, and the
    // caller checks those by name.
  }
  return out;
}

std::vector<std::string> DemoProcesses(const std::string& folder,
                                       const std::vector<std::string>& namespaceLinks) {
  std::vector<std::string> found;
  const std::string self = std::to_string(::getpid());
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string pid = entry.path().filename();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit) || pid == self) continue;
    // A process can end while it is being looked at: with the error code a vanished link gives an
    // empty string instead of an exception.
    std::error_code error;
    const std::string exe = std::filesystem::read_symlink(entry.path() / "exe", error).string();
    const std::string net = std::filesystem::read_symlink(entry.path() / "ns" / "net", error);
    std::string parent;
    const std::string status = FileText(entry.path() / "status");
    if (const std::size_t at = status.find("PPid:\t"); at != std::string::npos) {
      // For "PPid:\t412\n" found at 100 the newline is at 109, and 109 - 100 - 6 = 3 characters
      // are taken: "412".
      parent = status.substr(at + 6, status.find('\n', at) - at - 6);
    }
    // An empty folder would be a prefix of every path, hence the test. A child that ended but was
    // not waited for has no readable exe and is still found by its parent.
    const bool ours =
        parent == self || (!folder.empty() && exe.rfind(folder, 0) == 0) ||
        std::find(namespaceLinks.begin(), namespaceLinks.end(), net) != namespaceLinks.end();
    if (ours) found.push_back(pid + " " + exe);
  }
  return found;
}

}  // namespace tovi::demo
