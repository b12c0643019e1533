// How much the channel and the bridge add to an "isRunning" call: the whole road (channel call,
// bridge queue and worker, pipe transaction, the service's pipe loop, delivery on the UI thread)
// against the bare pipe round trip to the same loop, measured in the same run. The program
// carries the host's file name, which the loop's client check requires.
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "pipe_server.h"
#include "qt_test_app.h"
#include "service_reply.h"
#include "tovi/channel/method_channel.h"
#include "tovi/host/service_pipe_client.h"
#include "tovi/host/vpn_channel.h"
#include "tovi/os/fake/temp_dir.h"
#include "tovi/os/pipe_client.h"

#ifdef _WIN32
#include <windows.h>
#endif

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
  bool StopSession() override { return true; }
  nlohmann::json Dispatch(const nlohmann::json&, std::uint32_t) override {
    return tovi::service::BuildOkReply(false);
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

}  // namespace

int main() {
  tovi::host::testing::TestApplication();
  tovi::os::fake::TempDir dir;
  tovi::service::PipeServerOptions options;
#ifdef _WIN32
  options.name = L"\\\\.\\pipe\\tovi-bench-" + std::to_wstring(::GetCurrentProcessId());
#else
  options.name = (dir.Path() / "pipe").string();
#endif
  const std::filesystem::path name(options.name);
  tovi::os::Event stop;
  if (stop.Create() != 0) return 1;
  IdleSession session;
  auto server =
      std::async(std::launch::async, [&] { tovi::service::RunPipeServer(session, stop, options); });
  // Until the loop has its pipe up.
  for (int i = 0; i < 500; ++i) {
    std::unique_ptr<tovi::os::PipeConnection> probe;
    if (tovi::os::SystemPipeClient().Open(name, probe) == 0) break;
    std::this_thread::sleep_for(10ms);
  }

  std::vector<double> bare;
  std::vector<char> buffer(262144);
  for (int i = 0; i < kRounds; ++i) {
    const auto begin = Steady::now();
    std::unique_ptr<tovi::os::PipeConnection> pipe;
    if (tovi::os::SystemPipeClient().Open(name, pipe) != 0) return 1;
    std::size_t read = 0;
    if (pipe->Write(kRequest, 1000ms) != 0 || pipe->Read(buffer, read, 1000ms) != 0) return 1;
    bare.push_back(Micros(Steady::now() - begin));
  }

  QObject window;
  tovi::channel::ChannelMessenger messenger;
  tovi::host::RegisterVpnChannel(
      messenger, window, [&](const nlohmann::json& request, std::chrono::milliseconds timeout) {
        return tovi::host::SendServiceRequest(request, timeout,
                                              tovi::host::ServicePipeSystem{.pipeName = name});
      });
  tovi::channel::MethodChannel app(messenger, "v2ray");
  std::vector<double> road;
  for (int i = 0; i < kRounds; ++i) {
    bool answered = false;
    const auto begin = Steady::now();
    app.InvokeMethod("isRunning", std::nullopt, [&](const tovi::channel::MethodResponse& reply) {
      answered = reply.kind == tovi::channel::MethodResponse::Kind::kSuccess;
    });
    // The UI thread sleeps in its event loop until the completion arrives.
    while (!answered) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    road.push_back(Micros(Steady::now() - begin));
  }
  tovi::host::UnregisterVpnChannel();
  stop.Set();
  server.get();

  const Stats pipe = Summarise(bare);
  const Stats whole = Summarise(road);
  std::printf("bare pipe round trip: median %.1f us, p99 %.1f us\n", pipe.median, pipe.p99);
  std::printf("isRunning through channel, bridge and pipe: median %.1f us, p99 %.1f us\n",
              whole.median, whole.p99);
  std::printf("ratio to the bare pipe (median): %.2f\n", whole.median / pipe.median);
  return 0;
}
