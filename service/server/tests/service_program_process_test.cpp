// The complete service program on the fake network layer, run as systemd would run it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "service_process.h"
#include "test_client.h"
#include "tovi/common/service_pipe.h"
#include "tovi/os/fake/temp_dir.h"

namespace tovi::service::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kPermissionDenied[] =
    R"({"code":"PERMISSION_DENIED","message":"Unrecognized Windows VPN client","ok":false})";

class ServiceProgramProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!IsolateServicePipeFolder(why)) GTEST_SKIP() << why;
    folder_ = std::make_unique<ProgramFolder>(dir_.Path(), FakeNetworkServiceProgram());
    ServiceProcessOptions options;
    options.program = folder_->Service();
    options.programData = folder_->ProgramData();
    options.environment = {"TOVI_STAND_IN_XRAY=tun=skip"};
    service_ = std::make_unique<ServiceProcess>(std::move(options));
  }

  ClientRun Ask(const std::filesystem::path& client, const std::string& request) {
    return RunClient(client, std::string(kServicePipeName), request);
  }

  os::fake::TempDir dir_;
  std::unique_ptr<ProgramFolder> folder_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ServiceProgramProcessTest, AnswersItsHostRefusesOtherCopiesAndStopsOnSigterm) {
  std::string why;
  ASSERT_TRUE(service_->Start(why)) << why;

  EXPECT_EQ(Ask(folder_->TrustedClient(), R"({"method":"isRunning"})").output,
            R"({"ok":true,"result":false})");
  EXPECT_EQ(Ask(folder_->ClientOtherName(), R"({"method":"isRunning"})").output, kPermissionDenied);
  EXPECT_EQ(Ask(folder_->ClientOtherFolder(), R"({"method":"isRunning"})").output,
            kPermissionDenied);

  EXPECT_EQ(service_->Stop(), 0);
  const auto notes = service_->Notifications();
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(),
                          [](const std::string& note) { return note.find("STOPPING=1") == 0; }));
  EXPECT_NE(folder_->NativeLog().find("zuroririzad v2 ready"), std::string::npos);
}

}  // namespace
}  // namespace tovi::service::testing
