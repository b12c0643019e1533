// The bypass routes the network manager added, kept in the runtime folder from just before each
// is created until it is removed, so that a run that was killed has them removed by the next
// one. Only LocalSystem and Administrators may read or change it.
#pragma once

#include <vector>

#include "tovi/os/file_system.h"
#include "tovi/os/network_stack.h"

namespace tovi::service {

class BypassRouteRecord {
 public:
  explicit BypassRouteRecord(os::FileSystem& fileSystem) : fileSystem_(fileSystem) {}

  // The rows on record; none when there is no record or it cannot be read.
  std::vector<os::RouteRow> Read() const;
  // Replaces the record; an empty list removes it.
  os::WinError Write(const std::vector<os::RouteRow>& rows);

 private:
  os::FileSystem& fileSystem_;
};

}  // namespace tovi::service
