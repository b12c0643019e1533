// Stand-in for the Xray proxy core: `run -config <file>` reads and checks the runtime
// configuration, attaches to the TUN device its TUN inbound names (Linux, when the device
// exists and it is permitted) and
// then behaves as the test asks through TOVI_STAND_IN_XRAY, a comma-separated list of:
//   delay=<ms>        wait this long before the readiness line (default 0)
//   hold=<path>       then wait before it while this file exists: a start held until the test
//                     lets it go
//   silent            never print anything, run until killed
//   parse-error       print a configuration error on standard error and exit at once
//   exit-quietly      exit at once without any output
//   flood=<bytes>     write that many bytes of output, then exit with an error
//   exit-after=<ms>   after the readiness line, run this long, then exit
//   ignore-term=<ms>  ignore polite termination requests for this long
//   tun=skip          leave the TUN device alone
//   tun=echo          send every packet that leaves through the TUN device back in, with its
//                     addresses and UDP ports swapped: an echo host behind the tunnel (Linux)
//   tun=relay:<netns>:<tun>
//                     copy every packet that leaves through the TUN device to the existing TUN
//                     device <tun> of the network namespace /run/netns/<netns>, and every packet
//                     that leaves there back in: a tunnel to that namespace's hosts (Linux, as
//                     root); when that device cannot be opened: an error on standard error, exit 1
//   relay-pause=<path> while this file exists the relay drops what it reads, both ways: a dead
//                     tunnel that the test switches by creating and removing the file
// Without the variable, the list is read from the file <program>.behaviour beside the program,
// for a core started by a service, which gets an environment of its own.
// The readiness line goes to the error log the configuration names, else to standard output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>

#include "linux/unique_fd.h"
#endif

namespace {

constexpr const char* kBehaviourVariable = "TOVI_STAND_IN_XRAY";
constexpr const char* kVersion = "1.8.24";
constexpr int kExitConfigError = 23;
constexpr int kExitUsage = 1;
constexpr int kExitFlooded = 1;
constexpr int kExitRelayUnavailable = 1;
constexpr const char* kRelayPrefix = "relay:";
constexpr auto kIdleTurn = std::chrono::milliseconds(50);
constexpr auto kHoldTurn = std::chrono::milliseconds(20);

struct Behaviour {
  long delayMs = 0;
  // Empty: never held.
  std::string hold;
  bool silent = false;
  bool parseError = false;
  bool exitQuietly = false;
  long floodBytes = -1;
  long exitAfterMs = -1;
  long ignoreTermMs = 0;
  bool skipTun = false;
  bool echoTun = false;
  // Both set for tun=relay.
  std::string relayNamespace;
  std::string relayTun;
  // Empty: never paused.
  std::string relayPause;
};

Behaviour ReadBehaviour(const std::filesystem::path& program) {
  Behaviour behaviour;
  std::string value;
  if (const char* variable = std::getenv(kBehaviourVariable)) {
    value = variable;
  } else {
    std::filesystem::path file = program;
    file += ".behaviour";
    std::ifstream in(file, std::ios::binary);
    std::getline(in, value);
  }
  if (value.empty()) return behaviour;
  std::stringstream list(value);
  std::string item;
  while (std::getline(list, item, ',')) {
    const auto equals = item.find('=');
    const std::string key = item.substr(0, equals);
    const long number = equals == std::string::npos ? 0 : std::atol(item.c_str() + equals + 1);
    if (key == "delay") behaviour.delayMs = number;
    if (key == "hold") behaviour.hold = item.substr(equals + 1);
    if (key == "silent") behaviour.silent = true;
    if (key == "parse-error") behaviour.parseError = true;
    if (key == "exit-quietly") behaviour.exitQuietly = true;
    if (key == "flood") behaviour.floodBytes = number;
    if (key == "exit-after") behaviour.exitAfterMs = number;
    if (key == "ignore-term") behaviour.ignoreTermMs = number;
    if (key == "relay-pause") behaviour.relayPause = item.substr(equals + 1);
    if (key == "tun") {
      const std::string mode = item.substr(equals + 1);
      behaviour.skipTun = mode == "skip";
      behaviour.echoTun = mode == "echo";
      const std::string prefix = kRelayPrefix;
      const auto colon = mode.find(':', prefix.size());
      if (mode.rfind(prefix, 0) == 0 && colon != std::string::npos) {
        behaviour.relayNamespace = mode.substr(prefix.size(), colon - prefix.size());
        behaviour.relayTun = mode.substr(colon + 1);
      }
    }
  }
  return behaviour;
}

void Print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string Stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  char text[32];
  std::strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S", std::gmtime(&seconds));
  return text;
}

[[noreturn]] void ConfigError(const std::string& path, const std::string& reason) {
  Print(stderr, "Failed to start: main: failed to load config files: [" + path +
                    "] > infra/conf: " + reason + "\n");
  std::exit(kExitConfigError);
}

// What Xray itself would refuse before it starts.
std::string CheckConfig(const nlohmann::json& config) {
  if (!config.is_object()) return "the configuration is not an object";
  const auto outbounds = config.find("outbounds");
  if (outbounds == config.end() || !outbounds->is_array() || outbounds->empty()) {
    return "no outbound";
  }
  for (const auto& outbound : *outbounds) {
    if (!outbound.is_object() || !outbound.value("protocol", nlohmann::json()).is_string()) {
      return "an outbound without protocol";
    }
  }
  const auto inbounds = config.find("inbounds");
  if (inbounds != config.end()) {
    if (!inbounds->is_array()) return "inbounds is not a list";
    for (const auto& inbound : *inbounds) {
      if (!inbound.is_object() || !inbound.value("protocol", nlohmann::json()).is_string()) {
        return "an inbound without protocol";
      }
      if (inbound["protocol"] == "tun" && !inbound.value("settings", nlohmann::json::object())
                                               .value("name", nlohmann::json())
                                               .is_string()) {
        return "a TUN inbound without name";
      }
    }
  }
  return {};
}

#ifndef _WIN32
std::string TunName(const nlohmann::json& config) {
  for (const auto& inbound : config.value("inbounds", nlohmann::json::array())) {
    if (inbound["protocol"] == "tun") return inbound["settings"]["name"].get<std::string>();
  }
  return {};
}

using tovi::os::linux_layer::UniqueFd;

// Attaches to the TUN device the service prepared; invalid when it is not there or not permitted.
// A device is never created here: a test peer leaves the machine's interfaces alone.
UniqueFd OpenTun(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return {};
  if (::if_nametoindex(name.c_str()) == 0) return {};
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd.Valid()) return {};
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  name.copy(request.ifr_name, IFNAMSIZ - 1);
  if (::ioctl(fd.Get(), TUNSETIFF, &request) != 0) return {};
  return fd;
}

// Attaches to a TUN device of another network namespace: the device is looked up in the
// namespace the opening thread is in, and the descriptor stays bound to it after the thread
// has returned home.
UniqueFd OpenTunIn(const std::string& netns, const std::string& name) {
  const UniqueFd home(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  const UniqueFd other(::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
  if (!home.Valid() || !other.Valid() || ::setns(other.Get(), CLONE_NEWNET) != 0) return {};
  UniqueFd fd = OpenTun(name);
  // Staying in the other namespace would put every later socket there.
  if (::setns(home.Get(), CLONE_NEWNET) != 0) {
    Print(stderr, "relay: cannot return to the own network namespace\n");
    std::exit(kExitRelayUnavailable);
  }
  return fd;
}

// Swaps two equal-sized fields in place; the IP and UDP checksums stay valid, as both sum the
// addresses and ports without regard to their order.
void SwapFields(unsigned char* packet, std::size_t first, std::size_t second, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) std::swap(packet[first + i], packet[second + i]);
}

constexpr unsigned char kUdp = 17;

// Turns an outgoing IPv4 or IPv6 packet into the answer of its target.
void Reflect(unsigned char* packet, std::size_t size) {
  if (size >= 20 && (packet[0] >> 4) == 4) {
    const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    SwapFields(packet, 12, 16, 4);
    if (packet[9] == kUdp && size >= header + 8) SwapFields(packet, header, header + 2, 2);
  } else if (size >= 40 && (packet[0] >> 4) == 6) {
    SwapFields(packet, 8, 24, 16);
    if (packet[6] == kUdp && size >= 48) SwapFields(packet, 40, 42, 2);
  }
}

// Waits up to one idle turn for packets on the device and sends each back in.
void EchoTurn(int tun) {
  pollfd entry{tun, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(kIdleTurn.count())) <= 0) return;
  unsigned char packet[65536];
  const ssize_t got = ::read(tun, packet, sizeof packet);
  if (got <= 0) return;
  Reflect(packet, static_cast<std::size_t>(got));
  [[maybe_unused]] const ssize_t written = ::write(tun, packet, static_cast<std::size_t>(got));
}

bool Paused(const std::string& pauseFile) {
  return !pauseFile.empty() && ::access(pauseFile.c_str(), F_OK) == 0;
}

// Waits up to one idle turn for packets on either device and copies each to the other one, or
// drops it while paused. False once a device is gone (its descriptor then reports an error
// for ever).
bool RelayTurn(int tun, int remote, const std::string& pauseFile) {
  pollfd entries[2] = {{tun, POLLIN, 0}, {remote, POLLIN, 0}};
  if (::poll(entries, 2, static_cast<int>(kIdleTurn.count())) <= 0) return true;
  unsigned char packet[65536];
  for (int side = 0; side < 2; ++side) {
    if ((entries[side].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    if ((entries[side].revents & POLLIN) == 0) continue;
    const ssize_t got = ::read(entries[side].fd, packet, sizeof packet);
    if (got <= 0 || Paused(pauseFile)) continue;
    [[maybe_unused]] const ssize_t written =
        ::write(entries[1 - side].fd, packet, static_cast<std::size_t>(got));
  }
  return true;
}
#endif

void IgnoreTermination(bool ignore) {
#ifdef _WIN32
  static const PHANDLER_ROUTINE handler = [](DWORD) -> BOOL { return TRUE; };
  ::SetConsoleCtrlHandler(handler, ignore ? TRUE : FALSE);
#else
  for (const int signal : {SIGTERM, SIGINT, SIGHUP})
    std::signal(signal, ignore ? SIG_IGN : SIG_DFL);
#endif
}

// Several lines with two- and three-byte characters, so that a cut may fall inside one.
void Flood(long bytes) {
  static const std::string kLine = "[Warning] proxy/vless: connection ends > ключ 連線 closed\n";
  std::string text;
  while (static_cast<long>(text.size()) < bytes) text += kLine;
  text.resize(static_cast<size_t>(bytes));
  Print(stdout, text);
}

std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

void AppendLine(const std::string& path, const std::string& line) {
  std::ofstream file(PathFromUtf8(path), std::ios::binary | std::ios::app);
  file << line;
}

int Run(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  if (arguments.size() != 3 || arguments[0] != "run" || arguments[1] != "-config") {
    Print(stderr, "usage: xray run -config <file>\n");
    return kExitUsage;
  }
  const std::string& path = arguments[2];
  const Behaviour behaviour = ReadBehaviour(program);
  if (behaviour.exitQuietly) return 0;
  if (behaviour.parseError)
    ConfigError(path, "invalid character 'x' looking for beginning of value");

  std::ifstream file(PathFromUtf8(path), std::ios::binary);
  if (!file) ConfigError(path, "open " + path + ": no such file or directory");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(text);
  } catch (const std::exception& error) {
    ConfigError(path, error.what());
  }
  if (const std::string problem = CheckConfig(config); !problem.empty()) {
    ConfigError(path, problem);
  }

  if (behaviour.ignoreTermMs > 0) IgnoreTermination(true);
  const auto started = std::chrono::steady_clock::now();

  if (behaviour.floodBytes >= 0) {
    Flood(behaviour.floodBytes);
    return kExitFlooded;
  }
  if (!behaviour.silent) {
    Print(stdout, std::string("Xray ") + kVersion +
                      " (Xray, Penetrates Everything.) stand-in\nA unified platform for "
                      "anti-censorship.\n");
  }

#ifndef _WIN32
  UniqueFd tun;
  UniqueFd relay;
  if (!behaviour.skipTun) {
    const std::string name = TunName(config);
    tun = OpenTun(name);
    if (tun.Valid() && !behaviour.silent) Print(stdout, "tun: " + name + " attached\n");
  }
  if (tun.Valid() && !behaviour.relayNamespace.empty()) {
    const std::string remote = behaviour.relayNamespace + ":" + behaviour.relayTun;
    relay = OpenTunIn(behaviour.relayNamespace, behaviour.relayTun);
    if (!relay.Valid()) {
      Print(stderr, "relay: cannot open the TUN device " + remote + "\n");
      return kExitRelayUnavailable;
    }
    if (!behaviour.silent) Print(stdout, "tun: relayed to " + remote + "\n");
  }
#endif

  std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.delayMs));
  std::error_code missing;
  while (!behaviour.hold.empty() && std::filesystem::exists(behaviour.hold, missing)) {
    std::this_thread::sleep_for(kHoldTurn);
  }
  if (!behaviour.silent) {
    const std::string line = Stamp() + " [Warning] core: Xray " + kVersion + " started\n";
    const auto log = config.value("log", nlohmann::json::object());
    const std::string errorLog = log.value("error", nlohmann::json("")).is_string()
                                     ? log.value("error", std::string())
                                     : std::string();
    if (!errorLog.empty() && errorLog != "none") {
      AppendLine(errorLog, line);
    } else {
      Print(stdout, line);
    }
  }

  const auto readyAt = std::chrono::steady_clock::now();
  bool ignoring = behaviour.ignoreTermMs > 0;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (ignoring && now - started >= std::chrono::milliseconds(behaviour.ignoreTermMs)) {
      IgnoreTermination(false);
      ignoring = false;
    }
    if (behaviour.exitAfterMs >= 0 &&
        now - readyAt >= std::chrono::milliseconds(behaviour.exitAfterMs)) {
      return 0;
    }
#ifndef _WIN32
    if (relay.Valid()) {
      if (!RelayTurn(tun.Get(), relay.Get(), behaviour.relayPause)) relay.Reset();
      continue;
    }
    if (behaviour.echoTun && tun.Valid()) {
      EchoTurn(tun.Get());
      continue;
    }
#endif
    std::this_thread::sleep_for(kIdleTurn);
  }
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  // Line ends as the real core writes them: a bare line feed.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    const std::u8string text = std::filesystem::path(argv[i]).u8string();
    arguments.emplace_back(text.begin(), text.end());
  }
  return Run(std::filesystem::path(argv[0]), arguments);
}
#else
int main(int argc, char** argv) {
  return Run(std::filesystem::path(argv[0]), std::vector<std::string>(argv + 1, argv + argc));
}
#endif
