// libFuzzer target: any configuration text, in any filter mode, ends in a runtime configuration
// of the five sections or in one of the rewrite's own failures, never in a crash or another
// exception. The first input byte picks the mode, the rest is the configuration text.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tovi/os/fake/fake_name_lookup.h"
#include "tovi/service/runtime_config.h"

namespace {

using tovi::os::WinError;

// The rewrite only asks where ProgramData is; everything else is refused.
class FuzzFileSystem final : public tovi::os::FileSystem {
 public:
  // mkdtemp writes the generated name over the XXXXXX part, so it needs the string's own writable
  // buffer; folder_ is taken from it afterwards.
  FuzzFileSystem() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovi-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ::abort();
    folder_ = pattern;
  }
  ~FuzzFileSystem() override {
    // The error_code overload reports a failed removal through its argument, so no
    // filesystem_error leaves the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  WinError ExecutablePath(std::filesystem::path&) override { return tovi::os::kErrorNotSupported; }
  WinError ProgramDataFolder(std::filesystem::path& out) override {
    out = folder_;
    return tovi::os::kErrorSuccess;
  }
  WinError QueryAttributes(const std::filesystem::path&, tovi::os::PathAttributes&) override {
    return tovi::os::kErrorNotSupported;
  }
  WinError ParseSecurityDescriptor(std::u16string_view,
                                   std::unique_ptr<tovi::os::SecurityDescriptor>&) override {
    return tovi::os::kErrorNotSupported;
  }
  WinError ApplySecurity(const std::filesystem::path&,
                         const tovi::os::SecurityDescriptor&) override {
    return tovi::os::kErrorNotSupported;
  }
  WinError WriteProtectedFile(const std::filesystem::path&, std::string_view,
                              const tovi::os::SecurityDescriptor&) override {
    return tovi::os::kErrorNotSupported;
  }
  WinError AppendToFile(const std::filesystem::path&, std::string_view) override {
    return tovi::os::kErrorNotSupported;
  }
  void DebuggerOutput(std::string_view) override {}

 private:
  std::filesystem::path folder_;
};

// The lookup failure is matched by prefix because its text ends in a varying code; the other texts
// must match exactly. A new failure text in the rewrite has to be added here, or the fuzzer
// reports it as unexpected.
bool IsSpecifiedFailure(std::string_view text) {
  static constexpr std::string_view kTexts[] = {
      "Config missing outbounds",
      "Config missing proxy outbound",
      "Invalid Windows DNS outbound",
      "Invalid Windows block outbound",
      "Config missing default outbound",
      "Config is nested too deeply",
      "File-backed settings are not supported by the Windows VPN service",
      "Physical network interface is unavailable",
      "Unsupported Windows VPN outbound protocol",
      "Cannot create DNS lookup event",
  };
  for (const std::string_view known : kTexts) {
    if (text == known) return true;
  }
  return text.starts_with("VPN endpoint DNS lookup failed. Error=");
}

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  // A string_view need not end in a null character, so its length is passed as the precision.
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  ::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so that one temporary folder serves the whole run instead of one per input.
  static FuzzFileSystem fileSystem;
  // An empty input has no mode byte, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  tovi::os::fake::FakeNameLookup lookup;
  // Names without an entry of their own resolve to one address; the two entries below let an input
  // reach the timeout and the failed lookup by naming those hosts.
  lookup.otherwise = tovi::os::fake::FakeAnswer::Addresses({"192.0.2.1"});
  lookup.answers["slow.example"] = tovi::os::fake::FakeAnswer::NeverCompletes();
  lookup.answers["gone.example"] =
      tovi::os::fake::FakeAnswer::FailsWith(tovi::os::kWsaHostNotFound);
  tovi::service::RuntimeConfigState state;
  // Three bits of the first byte are used: 1 picks allow mode, 2 adds programs, 4 removes the
  // interface. The character '3' (0x33) sets 1 and 2 but not 4, which gives allow-list mode with
  // an interface.
  state.interfaceAlias = (flags & 4) != 0 ? "" : "Ethernet";
  const std::string mode = (flags & 1) != 0 ? "allow" : "disallow";
  std::vector<std::string> apps;
  // The empty name checks that program names pass through without being filtered or refused.
  if ((flags & 2) != 0) apps = {"chrome.exe", ""};

  // The library's exceptions do not derive from std::runtime_error, so each kind needs its own
  // handler. Anything else escapes and ends the run as a finding.
  try {
    const std::string runtime =
        tovi::service::BuildRuntimeConfig(state, text, mode, apps, lookup, fileSystem);
    const nlohmann::json document = nlohmann::json::parse(runtime);
    // Five members here, together with the five names checked below, leave no room for an
    // unexpected section.
    if (!document.is_object() || document.size() != 5) Fail("not five sections", runtime);
    for (const char* key : {"dns", "inbounds", "log", "outbounds", "routing"}) {
      if (!document.contains(key)) Fail("section missing", runtime);
    }
    // dump() writes no whitespace and sorts members by key, so equal text proves that the output
    // had both properties.
    if (document.dump() != runtime) Fail("not compact and sorted", runtime);
  } catch (const nlohmann::json::exception&) {
  } catch (const std::runtime_error& error) {
    // The message is compared too: a runtime_error with an unknown text counts as a finding.
    if (!IsSpecifiedFailure(error.what())) Fail("unexpected failure", error.what());
  }
  return 0;
}
