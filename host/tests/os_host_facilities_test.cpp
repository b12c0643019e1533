// The machine's own service manager and machine identity, as the host reaches them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tovi/host/device_identity.h"
#include "tovi/host/service_pipe_client.h"

namespace tovi::host {
namespace {

TEST(SystemServiceManagerTest, UnknownServiceIsNotInstalled) {
#ifndef _WIN32
  // No reachable system bus: no service manager, so no service.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tovi-test-bus", 1);
#endif
  std::unique_ptr<os::ServiceControl> service;
  EXPECT_EQ(os::SystemServiceManagerClient().Open("tovi-test-no-such-service", false, service),
            os::kErrorServiceDoesNotExist);
  EXPECT_EQ(service, nullptr);
  os::ServiceRunState state{};
  EXPECT_EQ(QueryVpnServiceState(os::SystemServiceManagerClient(), state),
            os::kErrorServiceDoesNotExist);
}

TEST(SystemMachineIdentityTest, ReadsTheSameTextEveryTime) {
  const auto first = ReadMachineGuid();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(ReadMachineGuid(), first);
#ifdef _WIN32
  EXPECT_EQ(first->size(), 36u) << *first;  // a GUID in its registry form
#else
  std::ifstream file("/etc/machine-id");
  std::stringstream content;
  content << file.rdbuf();
  std::string expected = content.str();
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(*first, expected);
#endif
}

}  // namespace
}  // namespace tovi::host
