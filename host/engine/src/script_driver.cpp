/*
 * Drives the engine from a script file of JSON lines and records what happens as JSON lines in an
 * events file. Poll reads the lines added since its last call and hands each parsed command to
 * Run, which renders, closes, posts a window message or invokes a channel method; outcomes are
 * written by Event. A command may destroy the driver and a reply may arrive after its end, so both
 * paths reach it through the shared cell self_, which the destructor nulls.
 */
#include "tovi/host/engine/script_driver.h"

#include <chrono>
#include <string_view>
#include <vector>

#include "tovi/common/compact_json.h"
#include "tovi/host/engine/engine_method_channel.h"
#include "tovi/host/engine/engine_value_json.h"

namespace tovi::host::engine {

namespace {

using nlohmann::json;

// The kind is set before the value is converted, so a value whose conversion raises still leaves
// an event that names its kind, with the error under "unreadable".
json ResponseEvent(const json& id, const EngineMethodResponse& response) {
  json event = {{"event", "reply"}, {"id", id}};
  try {
    switch (response.kind) {
      case EngineMethodResponse::Kind::kSuccess:
        event["kind"] = "success";
        event["value"] = EngineValueToJson(response.value);
        break;
      case EngineMethodResponse::Kind::kError:
        event["kind"] = "error";
        event["code"] = response.errorCode;
        event["message"] = response.errorMessage;
        event["details"] = EngineValueToJson(response.errorDetails);
        break;
      case EngineMethodResponse::Kind::kNotImplemented:
        event["kind"] = "notImplemented";
        break;
    }
  } catch (const std::exception& error) {
    event["unreadable"] = error.what();
  }
  return event;
}

}  // namespace

ScriptDriver::ScriptDriver(std::filesystem::path script, std::filesystem::path events)
    : script_(std::move(script)),
      events_(events, std::ios::app | std::ios::binary),
      self_(std::make_shared<ScriptDriver*>(this)) {}

// Releasing the cell is not enough: Poll holds a lock on it while a command runs, so the cell can
// outlive the driver and has to read as null.
ScriptDriver::~ScriptDriver() {
  *self_ = nullptr;
}

void ScriptDriver::Poll(EngineMessenger& messenger, const Actions& actions) {
  std::ifstream in(script_, std::ios::binary);
  if (!in) return;
  in.seekg(static_cast<std::streamoff>(consumed_));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<json> commands;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos;
       start = end + 1, end = text.find('\n', start)) {
    const std::string_view line(text.data() + start, end - start);
    // Counted before parsing, so a malformed line is reported once and not read again. A tail
    // without its newline is not counted: for "a", newline, "bc" the offset moves by 2, and "bc"
    // waits for a poll that finds its newline.
    consumed_ += end + 1 - start;
    if (line.find_first_not_of(" \r\t") == std::string_view::npos) continue;
    try {
      commands.push_back(json::parse(line));
    } catch (const json::exception& error) {
      Event({{"event", "bad_line"}, {"error", error.what()}});
    }
  }
  // Run after reading: a command may end the engine and this driver with it.
  const std::weak_ptr<ScriptDriver*> alive = self_;
  for (const json& command : commands) {
    const auto self = alive.lock();
    if (!self || !*self) return;
    // Runs inside a window procedure: nothing may escape it.
    try {
      Run(command, messenger, actions);
    } catch (const std::exception& error) {
      Event({{"event", "bad_line"}, {"error", error.what()}});
    }
  }
}

void ScriptDriver::Event(json event) noexcept {
  if (!events_) return;
  try {
    // For reading a test's order afterwards.
    event["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    events_ << DumpCompactJson(event) << '\n';
    events_.flush();
  } catch (const std::exception&) {
    // A text that is not UTF-8 cannot be written; the line is left out.
  }
}

// A command does one thing, the first that matches in the order frame, close, post, method. A
// field of the wrong JSON type raises in value(), and Poll records that as a bad line.
void ScriptDriver::Run(const json& command, EngineMessenger& messenger, const Actions& actions) {
  if (!command.is_object()) return;
  if (command.value("frame", false)) {
    if (actions.renderFrame) actions.renderFrame();
  } else if (command.value("close", false)) {
    if (actions.close) actions.close();
  } else if (command.contains("post")) {
    const json& post = command["post"];
    if (actions.post) {
      actions.post(post.value("message", 0u), post.value("wparam", std::uintptr_t{0}),
                   post.value("lparam", std::uintptr_t{0}));
    }
  } else if (command.contains("method")) {
    const json id = command.value("id", json());
    EngineMethodCall call;
    call.method = command.value("method", std::string());
    if (command.contains("args")) call.arguments = JsonToEngineValue(command["args"]);
    EngineMethodChannel channel(messenger, command.value("channel", std::string()));
    // Recorded before the call, so it precedes the reply even if the channel answers at once.
    Event({{"event", "call"}, {"id", id}});
    channel.InvokeMethod(call, [id, alive = std::weak_ptr<ScriptDriver*>(self_)](
                                   const EngineMethodResponse& response) {
      const auto self = alive.lock();
      if (self && *self) (*self)->Event(ResponseEvent(id, response));
    });
  }
}

}  // namespace tovi::host::engine
