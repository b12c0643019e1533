// The whole service program under Wine's service manager: installed, started, asked, refused,
// idle, removed.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "test_client.h"
#include "tovi/common/runtime_folder.h"

namespace tovi::service {
namespace {

using namespace std::chrono_literals;

int RunService(const std::string& option) {
  const std::string command =
      "\"\"" + (ExecutableDirectory() / "tovi_vpn_service.exe").string() + "\" " + option + "\"";
  return std::system(command.c_str());
}

DWORD QueryState(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!::QueryServiceStatus(service, &status)) return 0;
  return status.dwCurrentState;
}

TEST(WineServiceTest, InstallStartAnswerIdleStopAndUninstall) {
  EXPECT_EQ(RunService("--bogus"), 87);
  // Wine 8's service manager does not know the non-crash failure-action flag
  // (ChangeServiceConfig2W with SERVICE_CONFIG_FAILURE_ACTIONS_FLAG answers 124, invalid level);
  // the service is created all the same, and the first error is the exit code.
  const int installed = RunService("--install");
  EXPECT_TRUE(installed == 0 || installed == ERROR_INVALID_LEVEL) << installed;

  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = ::OpenServiceW(manager, L"zuroririzad", SERVICE_QUERY_STATUS | SERVICE_START);
  ASSERT_NE(service, nullptr) << ::GetLastError() << " after install " << installed;
  ASSERT_TRUE(::StartServiceW(service, 0, nullptr)) << ::GetLastError();

  const std::string pipe = "\\\\.\\pipe\\zuroririzad_service_v2";
  EXPECT_EQ(testing::RunTestClient(testing::ClientCopy::kTrusted, pipe, R"({"method":"isRunning"})")
                .output,
            R"({"ok":true,"result":false})");
  EXPECT_EQ(
      testing::RunTestClient(testing::ClientCopy::kOtherName, pipe, R"({"method":"stop"})").output,
      R"({"code":"PERMISSION_DENIED","message":"Unrecognized Windows VPN client","ok":false})");

  // Nothing owns the VPN: the service stops itself 60 s after it reported running.
  const auto started = std::chrono::steady_clock::now();
  while (QueryState(service) != SERVICE_STOPPED &&
         std::chrono::steady_clock::now() - started < 75s) {
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(QueryState(service), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 55s);
  ::CloseServiceHandle(service);

  EXPECT_EQ(RunService("--uninstall"), 0);
  EXPECT_EQ(::OpenServiceW(manager, L"zuroririzad", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(RunService("--uninstall"), 0);
  ::CloseServiceHandle(manager);
}

}  // namespace
}  // namespace tovi::service
