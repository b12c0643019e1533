// A fake backend answer held back until the test lets it go: the order a test needs between
// its own steps and the answer, without guessing how long either takes on a loaded machine.
// Declare it after the backend: it lets every held request go when it goes, before the backend
// waits for its server's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "fake_backend.h"

namespace tovi::app::testing {

class HeldReply {
 public:
  explicit HeldReply(tools::FakeReply reply) : state_(std::make_shared<State>()) {
    state_->reply = std::move(reply);
  }
  ~HeldReply() { Release(); }
  HeldReply(const HeldReply&) = delete;
  HeldReply& operator=(const HeldReply&) = delete;

  // Serves the held reply on that route.
  void Serve(tools::FakeBackend& backend, const std::string& method, const std::string& path) {
    backend.SetHandler(method, path, [state = state_](const tools::RecordedRequest&) {
      std::unique_lock lock(state->mutex);
      ++state->waiting;
      state->changed.notify_all();
      // Bounded, so that a test that failed before letting go still ends.
      state->changed.wait_for(lock, std::chrono::minutes(2), [&] { return state->released; });
      return state->reply;
    });
  }

  // The requests waiting now and those still to come are answered.
  void Release() {
    {
      std::lock_guard lock(state_->mutex);
      state_->released = true;
    }
    state_->changed.notify_all();
  }

  // Requests that reached the handler, answered or not.
  std::size_t Arrived() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    tools::FakeReply reply;
    bool released = false;
    std::size_t waiting = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tovi::app::testing
