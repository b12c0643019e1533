// For tests of the whole program: the stand-in engine reads method calls and window actions from
// a script file as the test appends to it, sends the calls through its messenger as the
// application would, and appends what happens (its start, plug-ins, frames, replies, shut-down)
// to an events file. One JSON object per line each way:
//   {"id": n, "channel": c, "method": m, "args": v}   a call ("args" absent: no argument value)
//   {"frame": true}                                    render the first frame, if it was held
//   {"close": true}                                    ask the window to close
//   {"post": {"message": n, "wparam": n, "lparam": n}} post a message to the window
// Only in test builds, and only when the environment names the script file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tovi/host/engine/engine_messenger.h"

namespace tovi::host::engine {

class ScriptDriver {
 public:
  struct Actions {
    std::function<void()> renderFrame;
    std::function<void()> close;
    std::function<void(unsigned message, std::uintptr_t wparam, std::uintptr_t lparam)> post;
  };

  ScriptDriver(std::filesystem::path script, std::filesystem::path events);
  ScriptDriver(const ScriptDriver&) = delete;
  ScriptDriver& operator=(const ScriptDriver&) = delete;
  ~ScriptDriver();

  // Runs every complete line appended since the last poll. UI thread.
  void Poll(EngineMessenger& messenger, const Actions& actions);
  // Appends one event line and flushes it.
  void Event(nlohmann::json event) noexcept;

 private:
  void Run(const nlohmann::json& command, EngineMessenger& messenger, const Actions& actions);

  std::filesystem::path script_;
  std::uintmax_t consumed_ = 0;
  std::ofstream events_;
  // Replies that arrive after the driver is gone are dropped.
  std::shared_ptr<ScriptDriver*> self_;
};

}  // namespace tovi::host::engine
