// tovi_vpn_service: the service, or with one option its installation.
#include <memory>

#include "service_program.h"
#include "windows_network_session.h"
#include "xray_engine_session.h"

// Supplies the factories for the network and engine sessions, each session owning its real Windows
// or Xray implementation, then passes them with the command line to ServiceProgramMain, whose
// result becomes the process exit code.
int main(int argc, char** argv) {
  tovi::service::ProgramSeams seams;
  seams.components.makeNetwork = [] {
    return std::make_unique<tovi::service::WindowsNetworkSession>(
        std::make_unique<tovi::service::WindowsNetwork>());
  };
  seams.components.makeEngine = [] {
    return std::make_unique<tovi::service::XrayEngineSession>(
        std::make_unique<tovi::service::XrayEngine>());
  };
  return tovi::service::ServiceProgramMain(argc, argv, std::move(seams));
}
