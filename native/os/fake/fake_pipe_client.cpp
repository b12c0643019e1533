/*
 * Answers pipe calls from values set on the client and keeps a record of them for later
 * inspection. Open decides whether a connection is made, and the Connection it hands out keeps no
 * state of its own: its calls read the client's exchange and append to the client's vectors. One
 * mutex guards those records, and the getters return copies taken under it. Since a Connection
 * holds a plain reference, the client must outlive it.
 */
#include "tovi/os/fake/fake_pipe_client.h"

#include <algorithm>
#include <cstring>

namespace tovi::os::fake {

class FakePipeClient::Connection final : public PipeConnection {
 public:
  explicit Connection(FakePipeClient& owner) : owner_(owner) {}

  WinError SetMessageReadMode() override { return owner_.exchange.modeError; }

  WinError CheckServerProgram(const std::filesystem::path& program) override {
    std::lock_guard lock(owner_.mutex_);
    owner_.checkedPrograms_.push_back(program);
    return owner_.exchange.serverError;
  }

  WinError Write(std::string_view message, std::chrono::milliseconds timeout) override {
    std::lock_guard lock(owner_.mutex_);
    owner_.writeTimeouts_.push_back(timeout);
    // The timeout is already recorded here, so a failed write shows up in WriteTimeouts but not in
    // Written.
    if (owner_.exchange.writeError != kErrorSuccess) return owner_.exchange.writeError;
    owner_.written_.emplace_back(message);
    return kErrorSuccess;
  }

  WinError Read(std::span<char> buffer, std::size_t& bytesRead,
                std::chrono::milliseconds timeout) override {
    std::lock_guard lock(owner_.mutex_);
    owner_.readTimeouts_.push_back(timeout);
    owner_.readBufferSizes_.push_back(buffer.size());
    bytesRead = 0;
    if (owner_.exchange.readError != kErrorSuccess) return owner_.exchange.readError;
    const std::string& reply = owner_.exchange.reply;
    // Copies no more than fits: a 10-byte reply into a 4-byte buffer gives bytesRead 4 and
    // kErrorMoreData, while a 4-byte reply gives success. No read position is kept, so another
    // Read starts again at the reply's first byte.
    bytesRead = std::min(reply.size(), buffer.size());
    std::memcpy(buffer.data(), reply.data(), bytesRead);
    return reply.size() > buffer.size() ? kErrorMoreData : kErrorSuccess;
  }

 private:
  FakePipeClient& owner_;
};

WinError FakePipeClient::Open(const std::filesystem::path&, std::unique_ptr<PipeConnection>& out) {
  int attempt = 0;
  {
    std::lock_guard lock(mutex_);
    attempt = opens_++;
    openTimes_.push_back(clock_ ? clock_->Now() : Clock::TimePoint{});
  }
  // Called after the lock is released, so the script may use this client's getters without
  // deadlocking on the non-recursive mutex. The attempt number was taken under the lock, so
  // concurrent opens get different ones.
  const WinError error = openResult ? openResult(attempt) : kErrorSuccess;
  if (error != kErrorSuccess) return error;
  out = std::make_unique<Connection>(*this);
  return kErrorSuccess;
}

WinError FakePipeClient::WaitForInstance(const std::filesystem::path&,
                                         std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    waits_.push_back(timeout);
  }
  // The whole timeout passes on the clock at once, without blocking; with no clock the wait is
  // only recorded.
  if (clock_) clock_->Advance(timeout);
  return kErrorSuccess;
}

int FakePipeClient::Opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

std::vector<Clock::TimePoint> FakePipeClient::OpenTimes() const {
  std::lock_guard lock(mutex_);
  return openTimes_;
}

std::vector<std::string> FakePipeClient::Written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

std::vector<std::filesystem::path> FakePipeClient::CheckedPrograms() const {
  std::lock_guard lock(mutex_);
  return checkedPrograms_;
}

std::vector<std::chrono::milliseconds> FakePipeClient::Waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

std::vector<std::chrono::milliseconds> FakePipeClient::WriteTimeouts() const {
  std::lock_guard lock(mutex_);
  return writeTimeouts_;
}

std::vector<std::chrono::milliseconds> FakePipeClient::ReadTimeouts() const {
  std::lock_guard lock(mutex_);
  return readTimeouts_;
}

std::vector<std::size_t> FakePipeClient::ReadBufferSizes() const {
  std::lock_guard lock(mutex_);
  return readBufferSizes_;
}

}  // namespace tovi::os::fake
