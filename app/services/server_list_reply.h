// The backend's server list read from its JSON text straight into records, without the text's
// whole JSON value: the list's own value, or an object's member of the given key holding it (a
// key given twice counts with its last value). Every entry's record, or the first failure, is
// the one that the parsed value's entries would give through vpnServerFromJson.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/vpn_server.h"

namespace tovi::app {

struct ServerListReply {
  enum class Shape {
    list,     // the text holds a list where it is looked for
    noList,   // it is JSON without a list there
    notJson,  // it is not JSON; error says why, as the parse of its value would
  };

  Shape shape = Shape::noList;
  std::string error;
  // The type name of the list's first entry that is not an object, if any.
  std::optional<std::string> notAnObject;
  // When every entry is an object: the first record that could not be read, in the list's
  // order.
  std::exception_ptr recordFailure;
  // Every entry's record in the list's order, when all of them could be read. Each on its own:
  // one block of them all would move to a new place many times as the list grows.
  std::vector<std::shared_ptr<VpnServer>> servers;
};

ServerListReply readServerListReply(const char* first, const char* last, const char* listKey);

// The same reading of plain JSON at several times the speed of the general parse, which
// readServerListReply takes only where this one gives up (none): at an error, an integer beyond
// 64 bits, nesting beyond 64 levels.
std::optional<ServerListReply> quickReadServerListReply(const char* first, const char* last,
                                                        const char* listKey);

}  // namespace tovi::app
