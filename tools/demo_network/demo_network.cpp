#include "demo_network.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "demo_data.h"
#include "tovi/app/build_settings.h"

namespace tovi::demo {

namespace {

using namespace std::chrono_literals;

constexpr char kHostsFile[] = "/etc/hosts";
constexpr char kResolverFile[] = "/etc/resolv.conf";
// Before the tunnel sets its servers: nothing answers names, and no look-up leaves the client.
constexpr char kResolverWithoutTunnel[] = "nameserver 127.0.0.1\n";
// Written to the keyring daemon's input, where --unlock reads the password, so no prompt appears.
constexpr char kKeyringPassword[] = "demo";
constexpr char kBackendPurpose[] = "demo backend (servers, plans, access codes)";
// The internet's probe hosts, in the order of the build's three probe endpoints.
constexpr const char* kProbePurposes[] = {
    "tunnel probe: trace page", "tunnel probe: public-IP echo", "tunnel probe: HTTP-204 check"};

std::string HostOf(const std::string& url) {
  const std::size_t start = url.find("://");
  if (start == std::string::npos) return url;
  const std::size_t from = start + 3;
  const std::size_t end = url.find_first_of(":/", from);
  return url.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

std::string PathOf(const std::string& url) {
  const std::size_t start = url.find("://");
  const std::size_t slash = url.find('/', start == std::string::npos ? 0 : start + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

bool WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Takes a single file or a whole folder, replacing files already there. A parent folder that could
// not be made shows up as the failure of the copy itself, which sets the error code anew.
bool Copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::create_directories(to.parent_path(), error);
  std::filesystem::copy(
      from, to,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
      error);
  return !error;
}

// The service's tunnel DNS: resolvconf -a <link> with "nameserver" lines on its input sets the
// servers, -d <link> takes them away; here they go into the demo's resolver file.
std::string ResolvconfScript(const std::filesystem::path& resolver,
                             const std::filesystem::path& log) {
  // The script must rewrite the resolver file in place with ">": the file is bind-mounted, and a
  // new file renamed over it would leave the mount showing the old one. For -a, grep reads the
  // script's own input. For -d, the constant's line break is cut off and written as \n for printf
  // instead. Both paths stand in single quotes, so they must not contain one.
  return "#!/bin/sh\n"
         "# The demo's resolvconf: the tunnel's name servers go into the demo's resolver file.\n"
         "echo \"$(date +%T.%N) resolvconf $*\" >>'" +
         log.string() +
         "'\n"
         "case \"$1\" in\n"
         "  -a) { echo \"# tunnel DNS of $2\"; grep '^nameserver'; } >'" +
         resolver.string() +
         "' ;;\n"
         "  -d) printf '" +
         std::string(kResolverWithoutTunnel)
             .substr(0, std::string(kResolverWithoutTunnel).size() - 1) +
         "\\n' >'" + resolver.string() +
         "' ;;\n"
         "esac\n";
}

}  // namespace

bool DemoNetwork::IsolateMounts(std::string& why) {
  // Also a private, empty pipe folder: the demo's service meets no other on this machine.
  return service::testing::IsolateServicePipeFolder(why);
}

// Does not throw when a step fails; the caller has to ask Ok(). Since Ok() only tests whether why_
// is empty, a failure without a reason gets a general text here.
DemoNetwork::DemoNetwork(DemoOptions options) : options_(std::move(options)) {
  if (!Prepare()) {
    if (why_.empty()) why_ = "the demo could not be prepared";
  }
}

// The order matters: the host goes first as the user of everything else, then the manager, whose
// callbacks reach into this object and could start the service again. The manager is reset outside
// the lock because those callbacks take serviceMutex_ themselves.
DemoNetwork::~DemoNetwork() {
  host_.Stop();
  manager_.reset();
  {
    std::lock_guard lock(serviceMutex_);
    service_.reset();
  }
  // The keyring daemon is a client of the session bus, so it stops before the bus goes.
  keyring_.Stop();
  session_.reset();
  // The core is gone with the service: the namespaces can go.
  internet_.reset();
  // Undone in the reverse order of mounting. MNT_DETACH takes the file out of view at once even if
  // some process still has it open, where a plain unmount would fail as busy.
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
    ::umount2(it->c_str(), MNT_DETACH);
  }
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(options_.folder, ignored);
}

// Each step uses what earlier ones made: the mounts need the written files, the keyring needs the
// bus address, and the service needs the internet's namespace, the resolvconf script and the
// manager's address. Keep that order when adding a step, and set why_ before returning false.
bool DemoNetwork::Prepare() {
  std::error_code error;
  program_ = options_.folder / "program";
  data_ = options_.folder / "programdata";
  logs_ = options_.folder / "logs";
  home_ = options_.folder / "home";
  for (const auto& folder : {program_, data_, logs_, home_ / ".config", home_ / ".local/share",
                             home_ / ".cache", home_ / "run"}) {
    std::filesystem::create_directories(folder, error);
  }
  ::chmod((home_ / "run").c_str(), 0700);
  if (error) {
    why_ = "cannot make the demo's folders under " + options_.folder.string();
    return false;
  }
  if (!InstallPrograms()) return false;

  // The build's host names, mapped to the hosts of the demo's internet.
  const std::string backend = HostOf(app::build::kBackendBaseUrl);
  const std::string probes[] = {app::build::kProbeTraceUrl, app::build::kProbeIpUrl,
                                app::build::kProbe204Url};
  netns::TestInternetOptions internet;
  // The probe hosts come first and the backend last. Backend() and KeepLogs find the backend at
  // index kProbeHosts.size(), so a further host must not be put between them.
  internet.hosts = {netns::kProbeHosts.begin(), netns::kProbeHosts.end()};
  internet.hosts.push_back(netns::kBackendHost);
  // One index runs through three lists: probes, kProbeHosts and kProbePurposes must keep the same
  // order, which is also the order of the handlers set on hosts 0, 1 and 2 below.
  for (std::size_t i = 0; i < std::size(probes); ++i) {
    hosts_.push_back({HostOf(probes[i]), netns::kProbeHosts[i], kProbePurposes[i]});
  }
  hosts_.push_back({backend, netns::kBackendHost, kBackendPurpose});
  // Looked up by the checks, never connected to.
  hosts_.push_back({app::build::kProbeResolverHost, netns::kTunnelDnsServers[0],
                    "public resolver's name (looked up)"});
  hosts_.push_back(
      {app::build::kReachabilityHost, netns::kProbeHosts[2], "reachability check (looked up)"});

  internet_ = std::make_unique<netns::TestInternet>(internet);
  if (!internet_->Ok()) {
    why_ = "the demo's network namespaces could not be made";
    return false;
  }
  tools::DemoServerAddress servers;
  servers.host = netns::kServerAddress;
  servers.port = netns::kServerPort;
  servers.samePort = true;
  // Backend() reads internet_, so this has to wait until the namespaces are up.
  tools::InstallDemo(Backend(), servers);
  // The probe endpoints: the trace page and the echo say which address the request came from,
  // so a page read through the tunnel shows the tunnel's address.
  const auto peer = [](const tools::RecordedRequest& request) { return request.peerAddress; };
  // peer is captured by copy because a request can arrive after Prepare has returned and its
  // locals are gone.
  internet_->Host(0).SetHandler("GET", PathOf(probes[0]), [peer](const auto& request) {
    return tools::FakeReply{200, "fl=demo\nip=" + peer(request) + "\nvisit_scheme=https\n",
                            "text/plain"};
  });
  internet_->Host(1).SetHandler("GET", PathOf(probes[1]), [peer](const auto& request) {
    return tools::FakeReply{200, peer(request), "text/plain"};
  });
  internet_->Host(2).SetReply("GET", PathOf(probes[2]), {.status = 204, .body = ""});

  // Host names and resolver, for the demo's processes only.
  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
  for (const MappedHost& host : hosts_) hosts += host.address + " " + host.name + "\n";
  resolver_ = options_.folder / "resolv.conf";
  resolvconf_ = options_.folder / "resolvconf";
  // The chain stops at the first failure. The files are written before they are mounted, since a
  // bind mount needs an existing source, and the script is made executable for the service that
  // runs it. MountFile sets its own reason, so the general one below covers only writing and
  // chmod.
  if (!WriteFile(options_.folder / "hosts", hosts) ||
      !WriteFile(resolver_, kResolverWithoutTunnel) ||
      !WriteFile(resolvconf_, ResolvconfScript(resolver_, logs_ / "resolvconf.log")) ||
      ::chmod(resolvconf_.c_str(), 0755) != 0 ||
      !MountFile(options_.folder / "hosts", kHostsFile) || !MountFile(resolver_, kResolverFile)) {
    if (why_.empty()) why_ = "cannot write the demo's host names and resolver";
    return false;
  }

  // The session bus of the host's user, with an unlocked keyring of the demo's own.
  session_ = std::make_unique<PrivateBus>(options_.folder / "session_bus_socket");
  if (session_->Address().empty()) {
    why_ = "dbus-daemon did not start (scripts/setup installs it)";
    return false;
  }
  std::string keyringWhy;
  ProcessStart keyring;
  keyring.program = "/usr/bin/gnome-keyring-daemon";
  // --foreground keeps the daemon from detaching, so the process started here is the one keyring_
  // stops later.
  keyring.arguments = {"--foreground", "--unlock", "--components=secrets"};
  keyring.environment = EnvironmentWith({"HOME=" + home_.string(),
                                         "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
                                         "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                                         "DBUS_SESSION_BUS_ADDRESS=" + session_->Address()});
  keyring.log = logs_ / "keyring.log";
  keyring.input = kKeyringPassword;
  if (!keyring_.Start(keyring, keyringWhy)) {
    why_ = "gnome-keyring-daemon did not start: " + keyringWhy;
    return false;
  }

  // The manager has to exist before the service starts, because StartService passes its bus
  // address on. Both callbacks hold this, so the manager must not outlive the object.
  manager_ = std::make_unique<ServiceManagerStandIn>(
      options_.folder, [this] { return StartService(); }, [this] { return ServiceRunning(); });
  if (!manager_->Ok()) {
    why_ = "the demo's service manager did not start";
    return false;
  }
  if (!manager_->StartUnit()) {
    why_ = "the service did not start; its output: " + (logs_ / "service.log").string();
    return false;
  }
  return true;
}

bool DemoNetwork::InstallPrograms() {
  const std::filesystem::path host = TOVI_DEMO_HOST_PATH;
  const bool copied = Copy(host, program_ / "tovi_vpn") &&
                      Copy(host.parent_path() / "data", program_ / "data") &&
                      Copy("/usr/bin/curl", program_ / "curl") &&
                      Copy(TOVI_DEMO_PHYSICAL_NETWORK_PATH, program_ / "tovi_physical_network") &&
                      Copy(TOVI_DEMO_SERVICE_PATH, program_ / "tovi_vpn_service") &&
                      Copy(TOVI_DEMO_CORE_PATH, program_ / "xray");
  if (!copied) why_ = "cannot install the programs into " + program_.string() + " (built?)";
  return copied;
}

// Bind-mounts one file over an existing target. IsolateMounts must have run before: without a
// private mount namespace the demo's file would cover the machine's own.
bool DemoNetwork::MountFile(const std::filesystem::path& file, const char* target) {
  if (::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
    why_ = std::string("cannot mount the demo's ") + target;
    return false;
  }
  // Noted only after the mount succeeded, so the destructor unmounts nothing that was not mounted
  // here.
  mounted_.push_back(target);
  return true;
}

tools::FakeBackend& DemoNetwork::Backend() {
  // The backend was added after the probe hosts, so their count is its index: with three probe
  // hosts, 0 to 2 are probes and 3 is the backend.
  return internet_->Host(netns::kProbeHosts.size());
}

// Answers true without a new process when the service already runs. The lock is held over the
// whole start, so two requests at once cannot start two services: the second waits and then finds
// the first one's result.
bool DemoNetwork::StartService() {
  std::lock_guard lock(serviceMutex_);
  if (service_ && service_->Running()) return true;
  service::testing::ServiceProcessOptions options;
  options.program = program_ / "tovi_vpn_service";
  options.programData = data_;
  options.networkNamespace = internet_->Client().Name();
  options.environment = {"TOVI_STAND_IN_XRAY=" + internet_->RelayBehaviour(),
                         "TOVI_RESOLVCONF=" + resolvconf_.string(),
                         "DBUS_SYSTEM_BUS_ADDRESS=" + manager_->Address()};
  // Replaces an earlier process object that has ended or never came up; a running one was ruled
  // out above.
  service_ = std::make_unique<service::testing::ServiceProcess>(std::move(options));
  std::string why;
  // Counts attempts, so a failed start is included, while a call that found the service running is
  // not.
  ++serviceStarts_;
  const bool started = service_->Start(why);
  // Appends a line for each attempt, such as "service start 2: running", or the reason in place of
  // "running".
  std::ofstream(logs_ / "demo.log", std::ios::app)
      << "service start " << serviceStarts_ << ": " << (started ? "running" : why) << "\n";
  return started;
}

// False before the first start as well as after the process has ended.
bool DemoNetwork::ServiceRunning() {
  std::lock_guard lock(serviceMutex_);
  return service_ && service_->Running();
}

// Needs a set-up that succeeded, as it reads the session bus, the manager and the internet without
// checking them. A failure is told through the caller's why, not why_, so Ok() stays true.
bool DemoNetwork::StartHost(std::string& why, const std::vector<std::string>& extra) {
  std::vector<std::string> entries = {
      "HOME=" + home_.string(),
      "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
      "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
      "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
      "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
      "DBUS_SESSION_BUS_ADDRESS=" + session_->Address(),
      "DBUS_SYSTEM_BUS_ADDRESS=" + manager_->Address(),
      "TOVI_PROGRAMDATA=" + data_.string(),
      "TOVI_PHYSICAL_UPLINK=" + internet_->Uplink(),
      "DISPLAY=" + options_.display,
      "QT_QPA_PLATFORM=xcb",
      // The probe's curl trusts the test CA that signs every host of the demo, as the road
      // program's curl does: parsing the whole trust bundle cost each probe some 25 ms of CPU,
      // which the connect benchmark counted as the window's own.
      "CURL_CA_BUNDLE=" + tools::FakeBackend::TestCaFile(),
  };
  if (!options_.xauthority.empty()) entries.push_back("XAUTHORITY=" + options_.xauthority);
  if (options_.headless) {
    entries.push_back("QSG_RENDER_LOOP=basic");
    entries.push_back("FONTCONFIG_FILE=" + options_.fontConfig);
  }
  if (!options_.geometryFile.empty()) {
    entries.push_back("TOVI_ITEM_GEOMETRY_FILE=" + options_.geometryFile.string());
  }
  entries.insert(entries.end(), options_.hostEnvironment.begin(), options_.hostEnvironment.end());
  entries.insert(entries.end(), extra.begin(), extra.end());
  ProcessStart host;
  host.program = program_ / "tovi_vpn";
  host.environment = EnvironmentWith(entries, {"WAYLAND_DISPLAY", "QT_SCALE_FACTOR"});
  host.networkNamespace = internet_->Client().Name();
  host.log = logs_ / "host.log";
  return host_.Start(host, why);
}

// Error output is merged into the result, so a failed fetch returns curl's message, not an empty
// string; -sS drops the progress meter but keeps errors. The URL goes into a shell command in
// single quotes and must not contain one.
std::string DemoNetwork::CurlFromClient(const std::string& url, int seconds) const {
  return netns::ShellOutput("ip netns exec " + internet_->Client().Name() +
                            " curl -sS --max-time " + std::to_string(seconds) + " --cacert '" +
                            tools::FakeBackend::TestCaFile() + "' '" + url + "' 2>&1");
}

// Reads the demo's own file, which is the one mounted over the system's resolver file. Gives an
// empty string when it cannot be read.
std::string DemoNetwork::ResolverFile() const {
  std::ifstream in(resolver_);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string DemoNetwork::Description() const {
  std::ostringstream out;
  out << "  client namespace " << internet_->Client().Name()
      << ": the host tovi_vpn, the service tovi_vpn_service, the stand-in core (relay)\n"
      << "    uplink " << internet_->Uplink() << " " << netns::kUplinkAddress << " -> gateway "
      << netns::kUplinkGateway << "\n"
      << "  internet namespace " << internet_->Internet().Name() << ":\n"
      << "    " << netns::kServerAddress << ":" << netns::kServerPort
      << "  VPN server (the demo's three servers)\n";
  for (const MappedHost& host : hosts_) {
    out << "    " << host.address << "  " << host.name << "  " << host.purpose << "\n";
  }
  out << "    " << netns::kTunnelDnsServers[0] << ", " << netns::kTunnelDnsServers[1]
      << "  tunnel DNS addresses\n"
      << "  installation " << program_.string() << ", service data " << data_.string() << "\n"
      << "  logs " << logs_.string() << "\n";
  return out.str();
}

// Replaces the logs of an earlier run. Errors are ignored step by step, so a missing part, such as
// service data never written, does not keep the rest from being copied.
void DemoNetwork::KeepLogs(const std::filesystem::path& output) {
  std::error_code ignored;
  const std::filesystem::path logs = output / "logs";
  std::filesystem::remove_all(logs, ignored);
  std::filesystem::create_directories(logs, ignored);
  std::filesystem::copy(logs_, logs, std::filesystem::copy_options::recursive, ignored);
  // Copying a folder copies its contents, so this goes into a subfolder of its own, apart from the
  // demo's logs lying directly in the output.
  std::filesystem::copy(data_ / "tovi-connect", logs / "service",
                        std::filesystem::copy_options::recursive, ignored);
  // What reached the demo backend and the probe endpoints.
  std::ofstream requests(logs / "requests.log");
  // The bound is inclusive on purpose: the index after the last probe host is the backend.
  for (std::size_t host = 0; host <= netns::kProbeHosts.size(); ++host) {
    for (const auto& request : internet_->Host(host).Requests()) {
      requests << internet_->Host(host).Address() << " " << request.method << " " << request.path
               << " from " << request.peerAddress << "\n";
    }
  }
  // The window's last picture, for a step that failed.
  if (!options_.geometryFile.empty()) std::filesystem::copy(options_.geometryFile, logs, ignored);
}

}  // namespace tovi::demo
