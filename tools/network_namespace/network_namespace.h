// A network namespace made for one test, as root: it looks like a machine with physical
// interfaces, and goes with all it holds (a tunnel device included). Its names carry the process
// id and a counter, since tests of other processes make theirs beside it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "linux/unique_fd.h"

namespace tovi::netns {

// The output of a shell command (standard output only, unless it redirects).
std::string ShellOutput(const std::string& command);
// Runs a shell command with its output discarded; true when it exited 0.
bool ShellSucceeds(const std::string& command);

// An uplink: a veth pair whose far end ("<name>p") stays inside the namespace too, with
// 10.<net>.0.1/24 and a default route through 10.<net>.0.2 of the given metric.
struct NamespaceUplink {
  int net = 0;
  int metric = 0;
};

class NetworkNamespace {
 public:
  explicit NetworkNamespace(const std::vector<NamespaceUplink>& uplinks);
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  // False when a step of its set-up failed.
  bool Ok() const { return ok_; }
  const std::string& Name() const { return name_; }
  // The link name of the uplink at that place of the constructor's list.
  const std::string& Uplink(std::size_t index) const { return uplinks_.at(index); }
  // A link name of this namespace's own, one per tag; the uplinks use 'a', 'b', ...
  // ("<name>p" stays free for a veth peer).
  std::string LinkName(char tag) const;

  // What `ip -n <name> <arguments>` prints, its errors included.
  std::string Ip(const std::string& arguments) const;
  // Both families' routing tables.
  std::string Routes() const;
  // A value under /proc/sys as the namespace sees it, e.g. "net/ipv6/conf/lo/dad_transmits".
  std::string Sysctl(const std::string& key) const;

  // Moves the calling thread into the namespace.
  bool Enter() const;
  // Runs `body` on a thread of its own inside the namespace; false when it could not enter.
  bool Within(const std::function<void()>& body) const;

 private:
  std::string id_;
  std::string name_;
  std::vector<std::string> uplinks_;
  bool ok_ = false;
};

// What /proc/<pid>/ns/net of the named namespace's processes links to ("net:[<inode>]"). It
// holds the namespace open: the kernel gives a freed namespace's inode to the next namespace
// made, by any process, so a link kept past the namespace's end could name another test's.
class NamespaceIdentity {
 public:
  explicit NamespaceIdentity(const std::string& name);

  // Empty when the namespace could not be opened.
  const std::string& Link() const { return link_; }

 private:
  os::linux_layer::UniqueFd handle_;
  std::string link_;
};

// The processes whose network namespace links to one of `links`.
std::vector<int> ProcessesIn(const std::vector<std::string>& links);

}  // namespace tovi::netns
