// What the demo must leave as it found it on the machine: the machine's own routes, rules and
// links, its resolver file, the network namespaces, and no process of the demo's.
#pragma once

#include <string>
#include <vector>

namespace tovi::demo {

struct MachineState {
  std::string routes;
  std::string links;
  std::string resolver;
  std::string namespaces;

  // Read in the machine's network namespace and before (or after) the demo's mounts.
  static MachineState Read();
  // One line per difference; empty when none.
  std::vector<std::string> DifferencesTo(const MachineState& later) const;
};

// Processes still there that belong to the demo: children of this process, programs of the
// demo's folder, processes in the network namespaces of these links (netns::NamespaceIdentity,
// held until the call ends).
std::vector<std::string> DemoProcesses(const std::string& folder,
                                       const std::vector<std::string>& namespaceLinks);

}  // namespace tovi::demo
