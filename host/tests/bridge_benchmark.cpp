// How much the channel and the bridge add to an "isRunning" call: the whole road (channel call,
// bridge queue and worker, pipe transaction, the service, delivery on the UI thread) against the
// bare pipe round trip to the same service, measured in the same run: once against the service's
// pipe loop in this process, once against the complete service program as a child process
// (needs root for its private pipe folder). The program carries the host's file name beside its
// copy of the service, which trusts only that client.
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "pipe_server.h"
#include "qt_test_app.h"
#include "service_process.h"
#include "this_program.h"
#include "tovi/channel/method_channel.h"
#include "tovi/common/runtime_folder.h"
#include "tovi/common/service_protocol.h"
#include "tovi/host/service_pipe_client.h"
#include "tovi/host/vpn_channel.h"
#include "tovi/os/fake/temp_dir.h"
#include "tovi/os/pipe_client.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kRounds = 400;
constexpr char kRequest[] = R"({"args":{},"method":"isRunning"})";

// The service's answer to "isRunning" while no VPN runs.
class IdleSession final : public tovi::service::PipeSession {
 public:
  bool WatchOwnerAndCheckIdle() override { return false; }
  bool OwnerRecorded() const override { return false; }
  void StopSessionAfterFailure(std::uint32_t) override {}
  nlohmann::json Dispatch(const nlohmann::json&, std::uint32_t) override {
    return tovi::BuildOkReply(false);
  }
};

struct Stats {
  double median;
  double p99;
};

Stats Summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

double Micros(Steady::duration duration) {
  return std::chrono::duration<double, std::micro>(duration).count();
}

// The service answers on the pipe; until then, false.
bool PipeAnswers(const std::filesystem::path& name) {
  for (int i = 0; i < 500; ++i) {
    std::unique_ptr<tovi::os::PipeConnection> probe;
    if (tovi::os::SystemPipeClient().Open(name, probe) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Both roads to the service on `name`, printed; false when a call failed.
bool Measure(const char* service, const std::filesystem::path& name,
             const std::filesystem::path& serviceProgram) {
  std::vector<double> bare;
  std::vector<char> buffer(262144);
  for (int i = 0; i < kRounds; ++i) {
    const auto begin = Steady::now();
    std::unique_ptr<tovi::os::PipeConnection> pipe;
    if (tovi::os::SystemPipeClient().Open(name, pipe) != 0) {
      std::fprintf(stderr, "%s: the pipe did not open\n", service);
      return false;
    }
    std::size_t read = 0;
    if (pipe->Write(kRequest, 1000ms) != 0 || pipe->Read(buffer, read, 1000ms) != 0) {
      std::fprintf(stderr, "%s: no answer on the bare pipe within 1 s\n", service);
      return false;
    }
    bare.push_back(Micros(Steady::now() - begin));
  }

  QObject window;
  tovi::channel::ChannelMessenger messenger;
  tovi::host::RegisterVpnChannel(
      messenger, window, [&](const nlohmann::json& request, std::chrono::milliseconds timeout) {
        return tovi::host::SendServiceRequest(
            request, timeout,
            tovi::host::ServicePipeSystem{.pipeName = name, .serviceProgram = serviceProgram});
      });
  tovi::channel::MethodChannel app(messenger, "v2ray");
  std::vector<double> road;
  bool failed = false;
  for (int i = 0; i < kRounds && !failed; ++i) {
    bool answered = false;
    const auto begin = Steady::now();
    app.InvokeMethod("isRunning", std::nullopt, [&](const tovi::channel::MethodResponse& reply) {
      answered = true;
      failed = reply.kind != tovi::channel::MethodResponse::Kind::kSuccess;
    });
    // The UI thread sleeps in its event loop until the completion arrives.
    while (!answered) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    road.push_back(Micros(Steady::now() - begin));
  }
  tovi::host::UnregisterVpnChannel();
  if (failed) {
    std::fprintf(stderr, "%s: isRunning through the channel failed\n", service);
    return false;
  }

  const Stats pipe = Summarise(bare);
  const Stats whole = Summarise(road);
  std::printf("%s: bare pipe round trip: median %.1f us, p99 %.1f us\n", service, pipe.median,
              pipe.p99);
  std::printf("%s: isRunning through channel, bridge and pipe: median %.1f us, p99 %.1f us\n",
              service, whole.median, whole.p99);
  std::printf("%s: ratio to the bare pipe (median): %.2f\n", service, whole.median / pipe.median);
  return true;
}

}  // namespace

int main() {
  // While the process still has one thread.
  std::string why;
  const bool isolated = tovi::service::testing::IsolateServicePipeFolder(why);
  tovi::host::testing::TestApplication();

  {
    tovi::os::fake::TempDir dir;
    tovi::service::PipeServerOptions options;
    options.name = (dir.Path() / "pipe").string();
    tovi::os::Event stop;
    if (stop.Create() != 0) return 1;
    IdleSession session;
    auto server = std::async(std::launch::async,
                             [&] { tovi::service::RunPipeServer(session, stop, options); });
    const bool measured =
        PipeAnswers(options.name) &&
        Measure("service pipe loop in process", options.name, tovi::host::testing::ThisProgram());
    stop.Set();
    server.get();
    if (!measured) return 1;
  }

  if (!isolated) {
    std::printf("complete service program: not measured (%s)\n", why.c_str());
    return 0;
  }
  tovi::os::fake::TempDir data;
  tovi::service::testing::ServiceProcessOptions options;
  options.program = tovi::ExecutableDirectory() / "tovi_vpn_service";
  options.programData = data.Path();
  options.environment = {"TOVI_STAND_IN_XRAY=tun=skip"};
  tovi::service::testing::ServiceProcess service(std::move(options));
  if (!service.Start(why)) {
    std::fprintf(stderr, "the service program did not start: %s\n", why.c_str());
    return 1;
  }
  const bool measured =
      Measure("complete service program", tovi::host::ServicePipeSystem::DefaultPipeName(),
              tovi::host::ServicePipeSystem::DefaultServiceProgram());
  return measured && service.Stop() == 0 ? 0 : 1;
}
