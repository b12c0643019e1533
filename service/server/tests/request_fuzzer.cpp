// Any bytes as a trusted client's request: the reply must be one of the two reply shapes,
// encodable, with a code the service defines, and the session must stay consistent.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "request_dispatcher.h"
#include "scripted_session.h"
#include "service_request.h"
#include "service_state.h"
#include "tovi/common/compact_json.h"
#include "tovi/os/fake/fake_clock.h"

namespace {

using tovi::service::ServiceState;

const std::set<std::string> kCodes = {
    "VPN_IN_USE",           "INVALID_ARGUMENT", "STOP_FAILED",        "START_FAILED",
    "LOCAL_NETWORK_FAILED", "SET_RULES_FAILED", "METHOD_UNAVAILABLE", "NATIVE_FAILURE"};

struct Harness {
  Harness() {
    auto engine = std::make_unique<tovi::service::testing::ScriptedEngine>();
    auto network = std::make_unique<tovi::service::testing::ScriptedNetwork>();
    engineRef = engine.get();
    state.AttachNetwork(std::move(network));
    state.AttachEngine(std::move(engine));
    state.StopEvent().Create();
  }
  tovi::os::fake::FakeClock clock;
  ServiceState state{clock};
  tovi::service::RequestDispatcher dispatcher{state};
  tovi::service::testing::ScriptedEngine* engineRef = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("tovi-fuzz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  ::setenv("TOVI_PROGRAMDATA", folder.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  // The first byte picks the client: the owner or a stranger.
  const std::uint32_t pid =
      (size > 0 && (data[0] & 1)) ? 1 : static_cast<std::uint32_t>(::getpid());
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const nlohmann::json reply =
      tovi::service::HandleServiceRequest(harness.dispatcher, request, pid);
  const std::string encoded = tovi::DumpCompactJson(reply);  // raises on invalid UTF-8
  if (!reply.is_object() || !reply.contains("ok")) std::abort();
  if (reply["ok"] == true) {
    if (reply.size() != 2 || !reply.contains("result")) std::abort();
  } else {
    if (reply.size() != 3 || !kCodes.contains(reply.at("code").get<std::string>()) ||
        !reply.at("message").is_string()) {
      std::abort();
    }
  }
  // An owner only ever exists while the proxy core runs.
  if (harness.state.OwnerRecorded() && !harness.engineRef->running) std::abort();
  return 0;
}
