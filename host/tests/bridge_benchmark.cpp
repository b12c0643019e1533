// How much the channel and the bridge add to an "isRunning" call: the whole road (channel call,
// bridge queue and worker, pipe transaction, delivery on the UI thread) against the bare pipe
// round trip, measured in the same run against the same server.
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "qt_test_app.h"
#include "scripted_pipe_server.h"
#include "tovi/channel/method_channel.h"
#include "tovi/host/service_pipe_client.h"
#include "tovi/host/vpn_channel.h"
#include "tovi/os/pipe_client.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using tovi::host::testing::ScriptedPipeServer;

constexpr int kRounds = 400;
constexpr char kRequest[] = R"({"args":{},"method":"isRunning"})";
constexpr char kReply[] = R"({"ok":true,"result":true})";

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
  ScriptedPipeServer server({kReply});

  std::vector<double> bare;
  std::vector<char> buffer(262144);
  for (int i = 0; i < kRounds; ++i) {
    const auto begin = Steady::now();
    std::unique_ptr<tovi::os::PipeConnection> pipe;
    if (tovi::os::SystemPipeClient().Open(server.Name(), pipe) != 0) return 1;
    std::size_t read = 0;
    if (pipe->Write(kRequest, 1000ms) != 0 || pipe->Read(buffer, read, 1000ms) != 0) return 1;
    bare.push_back(Micros(Steady::now() - begin));
  }

  QObject window;
  tovi::channel::ChannelMessenger messenger;
  tovi::host::RegisterVpnChannel(
      messenger, window, [&](const nlohmann::json& request, std::chrono::milliseconds timeout) {
        return tovi::host::SendServiceRequest(
            request, timeout, tovi::host::ServicePipeSystem{.pipeName = server.Name()});
      });
  tovi::channel::MethodChannel app(messenger, "v2ray");
  std::vector<double> road;
  for (int i = 0; i < kRounds; ++i) {
    bool answered = false;
    const auto begin = Steady::now();
    app.InvokeMethod("isRunning", std::nullopt, [&](const tovi::channel::MethodResponse& reply) {
      answered = reply.kind == tovi::channel::MethodResponse::Kind::kSuccess;
    });
    if (!tovi::host::testing::ProcessEventsUntil([&] { return answered; })) return 1;
    road.push_back(Micros(Steady::now() - begin));
  }
  tovi::host::UnregisterVpnChannel();

  const Stats pipe = Summarise(bare);
  const Stats whole = Summarise(road);
  std::printf("bare pipe round trip: median %.1f us, p99 %.1f us\n", pipe.median, pipe.p99);
  std::printf("isRunning through channel, bridge and pipe: median %.1f us, p99 %.1f us\n",
              whole.median, whole.p99);
  std::printf("ratio to the bare pipe (median): %.2f\n", whole.median / pipe.median);
  return 0;
}
