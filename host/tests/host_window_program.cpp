// The host program with a scripted service in place of the pipe, for closing the window while a
// call is in flight: the service side holds "start" for kHeldStart. Once the window is made the
// program calls "start" on the "v2ray" channel as the application does, and prints one line for
// each step: "start taken" (the service side has it), "start answered <success|code>" and
// "engine gone".
#include <QQmlEngine>
#include <QQuickView>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "tovi/channel/method_channel.h"
#include "tovi/host/host_main.h"
#include "tovi/host/host_window.h"

namespace {

using namespace std::chrono_literals;
using tovi::channel::MethodResponse;

constexpr auto kHeldStart = 1500ms;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<tovi::channel::MethodChannel> application;
  tovi::host::HostOptions options;
  options.send = [](const nlohmann::json& request, std::chrono::milliseconds) {
    if (request.value("method", "") == "start") {
      Say("start taken");
      std::this_thread::sleep_for(kHeldStart);
    }
    return nlohmann::json{{"ok", true}, {"result", true}};
  };
  options.created = [&application](tovi::host::HostWindow& window) {
    QObject::connect(window.View().engine(), &QObject::destroyed, [] { Say("engine gone"); });
    application = std::make_unique<tovi::channel::MethodChannel>(window.Messenger(), "v2ray");
    application->InvokeMethod("start", QVariant(QVariantMap()), [](const MethodResponse& answer) {
      Say(answer.kind == MethodResponse::Kind::kSuccess
              ? "start answered success"
              : "start answered " + answer.errorCode.toStdString());
    });
  };
  return tovi::host::RunHost(argc, argv, std::move(options));
}
