// A pipe client for tests: each open is decided by a script, a connection answers with a scripted
// reply or error, and everything asked of it is recorded. Waits advance the fake clock when one is
// given. Thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tovi/os/fake/fake_clock.h"
#include "tovi/os/pipe_client.h"

namespace tovi::os::fake {

struct FakePipeExchange {
  WinError modeError = kErrorSuccess;
  WinError writeError = kErrorSuccess;
  WinError readError = kErrorSuccess;
  std::string reply;
  // The answer to CheckServerProgram.
  WinError serverError = kErrorSuccess;
};

class FakePipeClient final : public PipeClient {
 public:
  explicit FakePipeClient(FakeClock* clock = nullptr) : clock_(clock) {}

  // Decides the n-th open (from 0): an error, or kErrorSuccess to connect. Connects by default.
  std::function<WinError(int attempt)> openResult;
  // How a connection behaves.
  FakePipeExchange exchange;

  int Opens() const;
  std::vector<Clock::TimePoint> OpenTimes() const;
  std::vector<std::string> Written() const;
  // The programs the server was checked against, in order.
  std::vector<std::filesystem::path> CheckedPrograms() const;
  std::vector<std::chrono::milliseconds> Waits() const;
  std::vector<std::chrono::milliseconds> WriteTimeouts() const;
  std::vector<std::chrono::milliseconds> ReadTimeouts() const;
  std::vector<std::size_t> ReadBufferSizes() const;

  WinError Open(const std::filesystem::path& name, std::unique_ptr<PipeConnection>& out) override;
  WinError WaitForInstance(const std::filesystem::path& name,
                           std::chrono::milliseconds timeout) override;

 private:
  class Connection;

  FakeClock* clock_;
  mutable std::mutex mutex_;
  int opens_ = 0;
  std::vector<Clock::TimePoint> openTimes_;
  std::vector<std::string> written_;
  std::vector<std::filesystem::path> checkedPrograms_;
  std::vector<std::chrono::milliseconds> waits_;
  std::vector<std::chrono::milliseconds> writeTimeouts_;
  std::vector<std::chrono::milliseconds> readTimeouts_;
  std::vector<std::size_t> readBufferSizes_;
};

}  // namespace tovi::os::fake
