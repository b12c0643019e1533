/*
 * Builds throwaway network namespaces by running `ip` commands through the shell, and lets callers
 * run code inside them. The constructor folds each command's result into one flag, and the
 * destructor deletes the namespace by name even after a failed set-up. Entering goes through the
 * handle under /run/netns. Process lookup compares /proc links with the "net:[inode]" text that
 * NamespaceIdentity builds.
 */
#include "network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace tovi::netns {

std::string ShellOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer;
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    out.append(buffer.data(), got);
  ::pclose(pipe);
  return out;
}

bool ShellSucceeds(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

NetworkNamespace::NetworkNamespace(const std::vector<NamespaceUplink>& uplinks) {
  static std::atomic<int> counter{0};
  // "n" keeps pid 12 with namespace 34 apart from pid 123 with namespace 4; a link name stays
  // within the kernel's 15 characters for any pid and up to 1000 namespaces a process.
  id_ = std::to_string(::getpid()) + "n" + std::to_string(counter++);
  name_ = "tovi-" + id_;
  const std::string in = "ip -n " + name_ + " ";
  ok_ = ShellSucceeds("ip netns add " + name_) && ShellSucceeds(in + "link set lo up");
  for (const NamespaceUplink& uplink : uplinks) {
    // The tag comes from the links stored so far: 'a' for the first uplink, 'b' for the second.
    // With id "123n4" the first pair is "tv123n4a" and "tv123n4ap". The name is stored even after
    // a failure, so indexes keep matching the constructor's list.
    const std::string link = LinkName(static_cast<char>('a' + uplinks_.size()));
    const std::string net = "10." + std::to_string(uplink.net) + ".0.";
    uplinks_.push_back(link);
    ok_ = ok_ && ShellSucceeds(in + "link add " + link + " type veth peer name " + link + "p") &&
          ShellSucceeds(in + "link set " + link + " up") &&
          ShellSucceeds(in + "link set " + link + "p up") &&
          ShellSucceeds(in + "addr add " + net + "1/24 dev " + link) &&
          ShellSucceeds(in + "route add default via " + net + "2 dev " + link + " metric " +
                        std::to_string(uplink.metric) + " onlink");
  }
}

NetworkNamespace::~NetworkNamespace() {
  ShellSucceeds("ip netns delete " + name_);
}

std::string NetworkNamespace::LinkName(char tag) const {
  return "tv" + id_ + tag;
}

std::string NetworkNamespace::Ip(const std::string& arguments) const {
  return ShellOutput("ip -n " + name_ + " " + arguments + " 2>&1");
}

std::string NetworkNamespace::Routes() const {
  return Ip("-4 route show") + Ip("-6 route show");
}

std::string NetworkNamespace::Sysctl(const std::string& key) const {
  return ShellOutput("ip netns exec " + name_ + " cat /proc/sys/" + key);
}

bool NetworkNamespace::Enter() const {
  // The descriptor is needed only for setns; the thread stays in the namespace after it closes.
  const os::linux_layer::UniqueFd handle(
      ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
  return handle.Valid() && ::setns(handle.Get(), CLONE_NEWNET) == 0;
}

bool NetworkNamespace::Within(const std::function<void()>& body) const {
  bool entered = false;
  // setns moves only the calling thread, so a temporary one keeps the caller where it was. An
  // exception escaping `body` would terminate the process.
  std::thread thread([&] {
    entered = Enter();
    if (entered) body();
  });
  thread.join();
  return entered;
}

NamespaceIdentity::NamespaceIdentity(const std::string& name)
    : handle_(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC)) {
  struct stat status {};
  if (handle_.Valid() && ::fstat(handle_.Get(), &status) == 0) {
    link_ = "net:[" + std::to_string(status.st_ino) + "]";
  }
}

std::vector<int> ProcessesIn(const std::vector<std::string>& links) {
  std::vector<int> pids;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string pid = entry.path().filename();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    // A process can exit between the listing and this read; the error then skips it instead of
    // throwing.
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path() / "ns" / "net", error);
    if (!error && std::find(links.begin(), links.end(), target) != links.end()) {
      pids.push_back(std::stoi(pid));
    }
  }
  return pids;
}

}  // namespace tovi::netns
