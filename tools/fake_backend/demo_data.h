// The demo backend that scripts/run serves: a few sample servers, plans and access codes.
#pragma once

#include "fake_backend.h"

namespace tovi::tools {

// Access codes that sign in on the demo backend.
inline constexpr const char* kDemoAccessCodes[] = {"DEMO-1111", "DEMO-2222"};

void InstallDemo(FakeBackend& backend);

}  // namespace tovi::tools
