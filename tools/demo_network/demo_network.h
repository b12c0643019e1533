// The demo network of scripts/run, as root: the two-namespace "test internet" (client and
// internet namespaces, no link to the machine's own network) with the demo backend and the probe
// endpoints in the internet at the addresses the build's host names are mapped to, the VPN
// server's address, and an installation of the product in a folder of its own: the host with its
// data folder, curl and the physical network check beside it; the service with the stand-in core
// (relay mode) as its proxy core. The service is started as the service manager starts it (a
// stand-in systemd on the demo's own system bus answers the host's on-demand starts too), the
// host in the client namespace on the display it is given.
//
// Everything the demo changes stays in its own mount namespace (made by IsolateMounts): the
// service's pipe folder, the host names (/etc/hosts) and the resolver file (/etc/resolv.conf),
// which the service's tunnel DNS writes through a stand-in resolvconf. Everything goes with the
// object: host, service, core, buses, namespaces, routes, files.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "namespaced_process.h"
#include "private_bus.h"
#include "service_manager_stand_in.h"
#include "service_process.h"
#include "test_internet.h"

namespace tovi::demo {

struct DemoOptions {
  // The demo's runtime files; made here, removed with the object.
  std::filesystem::path folder;
  // DISPLAY for the host (":N" or a path); XAUTHORITY when the display needs one.
  std::string display;
  std::string xauthority;
  // A virtual display: the basic render loop, and the fonts of this configuration file
  // (screenshots that repeat).
  bool headless = false;
  std::string fontConfig;
  // Makes the host write its window's item picture here (TOVI_ITEM_GEOMETRY_FILE).
  std::filesystem::path geometryFile;
  // Further NAME=value entries of the host's environment (a measuring driver's).
  std::vector<std::string> hostEnvironment;
};

// One host name of the build's settings and the demo's address for it.
struct MappedHost {
  std::string name;
  std::string address;
  std::string purpose;
};

class DemoNetwork {
 public:
  // A private mount namespace for the demo (pipe folder, /etc/hosts, /etc/resolv.conf): call it
  // first, while the process has a single thread.
  static bool IsolateMounts(std::string& why);

  explicit DemoNetwork(DemoOptions options);
  ~DemoNetwork();
  DemoNetwork(const DemoNetwork&) = delete;
  DemoNetwork& operator=(const DemoNetwork&) = delete;

  // False with the reason when a step of the set-up failed.
  bool Ok() const { return why_.empty(); }
  const std::string& Why() const { return why_; }

  netns::TestInternet& Internet() { return *internet_; }
  const netns::TestInternet& Internet() const { return *internet_; }
  const std::vector<MappedHost>& Hosts() const { return hosts_; }
  const std::filesystem::path& ProgramFolder() const { return program_; }
  const std::filesystem::path& ProgramData() const { return data_; }
  const std::filesystem::path& LogFolder() const { return logs_; }
  tools::FakeBackend& Backend();
  // Copies the logs, the service's data, the requests the network saw and the window's last
  // picture into <output>/logs, for a run to be read after it ended.
  void KeepLogs(const std::filesystem::path& output);

  // The service, as the service manager starts it; false when it did not come up.
  bool StartService();
  bool ServiceRunning();
  int ServiceStarts() const { return serviceStarts_; }
  // The host in the client namespace; extra NAME=value entries on top of the demo's.
  bool StartHost(std::string& why, const std::vector<std::string>& extra = {});
  NamespacedProcess& Host() { return host_; }

  // What curl prints fetching the URL from the client namespace, with the demo's trust.
  std::string CurlFromClient(const std::string& url, int seconds = 5) const;
  // The resolver file as the demo's programs see it.
  std::string ResolverFile() const;
  // The demo's lines for the start banner: what runs where.
  std::string Description() const;

 private:
  bool Prepare();
  bool InstallPrograms();
  bool MountFile(const std::filesystem::path& file, const char* target);

  DemoOptions options_;
  std::filesystem::path program_;
  std::filesystem::path data_;
  std::filesystem::path logs_;
  std::filesystem::path home_;
  std::filesystem::path resolver_;
  std::filesystem::path resolvconf_;
  std::vector<MappedHost> hosts_;
  std::vector<std::string> mounted_;
  std::string why_;
  // Destroyed from the bottom: host, service, buses, then the namespaces.
  std::unique_ptr<netns::TestInternet> internet_;
  std::unique_ptr<PrivateBus> session_;
  NamespacedProcess keyring_;
  std::mutex serviceMutex_;
  std::unique_ptr<service::testing::ServiceProcess> service_;
  int serviceStarts_ = 0;
  std::unique_ptr<ServiceManagerStandIn> manager_;
  NamespacedProcess host_;
};

}  // namespace tovi::demo
