// The demo backend that scripts/run serves: a few sample servers, plans and access codes.
#pragma once

#include <string>

#include "fake_backend.h"

namespace tovi::tools {

// Access codes that sign in on the demo backend.
inline constexpr const char* kDemoAccessCodes[] = {"DEMO-1111", "DEMO-2222"};

// Where the demo servers are: on this machine by default; the demo network puts them at the VPN
// server's address in its "internet".
struct DemoServerAddress {
  std::string host = "127.0.0.1";
  // The first server's port; the others follow it, one each, unless samePort.
  int port = 8443;
  bool samePort = false;
};

void InstallDemo(FakeBackend& backend, const DemoServerAddress& servers = {});

}  // namespace tovi::tools
