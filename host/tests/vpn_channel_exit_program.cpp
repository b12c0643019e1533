// A host that ends while the "v2ray" bridge still holds calls: a slow "start" in flight and two
// calls queued behind it, never unregistered. Its answers are printed one a line as they come.
//   exit-with-window     std::exit with the window still there: the channel's process-wide
//                        holders go at exit and every call is answered.
//   exit-without-window  the window and the application go first, then main returns: nothing is
//                        left to answer to, and nothing may touch what is gone.
#include <QCoreApplication>
#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "tovi/channel/channel_messenger.h"
#include "tovi/channel/method_channel.h"
#include "tovi/host/vpn_channel.h"

namespace {

using namespace std::chrono_literals;
using tovi::channel::MethodResponse;

constexpr auto kSlowStart = 300ms;

std::atomic<bool> startTaken{false};

void Print(const char* method, const MethodResponse& response) {
  if (response.kind == MethodResponse::Kind::kSuccess) {
    std::printf("%s success\n", method);
  } else {
    std::printf("%s %s\n", method, response.errorCode.toUtf8().constData());
  }
  std::fflush(stdout);
}

void Invoke(tovi::channel::MethodChannel& app, const char* method) {
  app.InvokeMethod(method, std::nullopt, [method](const MethodResponse& r) { Print(method, r); });
}

}  // namespace

int main(int argc, char** argv) {
  const bool keepWindow = argc == 2 && std::strcmp(argv[1], "exit-with-window") == 0;
  if (!keepWindow && !(argc == 2 && std::strcmp(argv[1], "exit-without-window") == 0)) return 2;

  auto application = std::make_unique<QCoreApplication>(argc, argv);
  tovi::channel::ChannelMessenger messenger;
  auto window = std::make_unique<QObject>();
  tovi::host::RegisterVpnChannel(messenger, *window,
                                 [](const nlohmann::json& request, std::chrono::milliseconds) {
                                   if (request.value("method", "") == "start") {
                                     startTaken = true;
                                     std::this_thread::sleep_for(kSlowStart);
                                   }
                                   return nlohmann::json{{"ok", true}, {"result", true}};
                                 });
  tovi::channel::MethodChannel app(messenger, "v2ray");

  // One call answered as usual first.
  bool answered = false;
  app.InvokeMethod("isRunning", std::nullopt, [&answered](const MethodResponse& r) {
    Print("isRunning", r);
    answered = true;
  });
  while (!answered) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

  Invoke(app, "start");
  Invoke(app, "status");
  Invoke(app, "tunnelState");
  while (!startTaken) std::this_thread::sleep_for(1ms);

  if (keepWindow) std::exit(0);
  window.reset();
  application.reset();
  return 0;
}
