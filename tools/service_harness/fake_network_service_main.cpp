// tovi_vpn_service for tests: the real program with the network manager on the fake network
// layer, so that the pipe, the dispatcher, the engine and the service manager run for real
// where the adapter cannot (under Wine, or without root).
#include <cstdint>
#include <memory>

#include "service_program.h"
#include "tovi/os/fake/fake_command_runner.h"
#include "tovi/os/fake/fake_network_stack.h"
#include "tovi/os/fake/fake_tun_driver.h"
#include "windows_network_session.h"
#include "xray_engine_session.h"

int main(int argc, char** argv) {
  tovi::os::fake::FakeNetworkStack stack;
  tovi::os::fake::FakeTunDriver tun;
  tovi::os::fake::FakeCommandRunner commands;
  // The adapter's interface, as the driver would add it, and one physical interface with the
  // default route, which a start binds the proxy core to.
  constexpr std::uint64_t kEthernet = 0x0006000002000000;
  stack.AddInterface(tun.adapterLuid, u"zuzavuzeroz0", 0, /*ipv6=*/true);
  stack.AddInterface(kEthernet, u"Ethernet", 25);
  stack.AddDefaultRoute(kEthernet, "192.168.1.1", 0);
  tovi::service::ProgramSeams seams;
  seams.components.makeNetwork = [&] {
    return std::make_unique<tovi::service::WindowsNetworkSession>(
        std::make_unique<tovi::service::WindowsNetwork>(
            tovi::service::NetworkSeams{.stack = stack, .tun = tun, .commands = commands}));
  };
  seams.components.makeEngine = [] {
    return std::make_unique<tovi::service::XrayEngineSession>(
        std::make_unique<tovi::service::XrayEngine>());
  };
  return tovi::service::ServiceProgramMain(argc, argv, std::move(seams));
}
