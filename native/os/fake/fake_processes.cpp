/*
 * Forwards process work to a real implementation, after checking for a scripted error that
 * replaces the call. StartSuspended wraps each real child in a FakeProcess, which owns it and
 * refers back to the FakeProcesses for later errors, so that object must outlive the children it
 * hands out. Only the start records and the termination count are accessed under the mutex.
 */
#include "tovi/os/fake/fake_processes.h"

namespace tovi::os::fake {

namespace {

class FakeProcess final : public Process {
 public:
  FakeProcess(FakeProcesses& owner, std::unique_ptr<Process> real)
      : owner_(owner), real_(std::move(real)) {}

  std::uint32_t Id() const override { return real_->Id(); }
  std::uint32_t ThreadId() const override { return real_->ThreadId(); }
  WinError AssignToJob(Job& job) override {
    // Any nonzero error is returned without touching the real process, which then stays outside
    // the job.
    return owner_.assignError ? owner_.assignError : real_->AssignToJob(job);
  }
  WinError Resume() override { return owner_.resumeError ? owner_.resumeError : real_->Resume(); }
  WinError ExitCode(std::uint32_t& out) override { return real_->ExitCode(out); }
  WinError Terminate(std::uint32_t exitCode) override {
    // Success is reported although the child gets no termination request, so a later Wait or
    // ExitCode still shows its real state.
    if (owner_.SwallowTermination()) return kErrorSuccess;
    return real_->Terminate(exitCode);
  }
  WaitResult Wait(std::chrono::milliseconds timeout) override { return real_->Wait(timeout); }

 private:
  FakeProcesses& owner_;
  std::unique_ptr<Process> real_;
};

}  // namespace

std::vector<ProcessStart> FakeProcesses::Started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool FakeProcesses::SwallowTermination() {
  std::lock_guard lock(mutex_);
  // Test and decrement share one lock, so two threads can't use up the same count. With a count of
  // 2, the first two terminations are swallowed and the third reaches the child.
  if (swallowedTerminations <= 0) return false;
  --swallowedTerminations;
  return true;
}

WinError FakeProcesses::CreateOutputFile(const std::filesystem::path& path,
                                         std::unique_ptr<StandardHandle>& out) {
  if (outputFileError) return outputFileError;
  return real_.CreateOutputFile(path, out);
}

WinError FakeProcesses::OpenNullInput(std::unique_ptr<StandardHandle>& out) {
  if (nullInputError) return nullInputError;
  return real_.OpenNullInput(out);
}

WinError FakeProcesses::CreateKillOnCloseJob(std::unique_ptr<Job>& out) {
  if (jobError) return jobError;
  return real_.CreateKillOnCloseJob(out);
}

WinError FakeProcesses::StartSuspended(const ProcessStart& start, std::unique_ptr<Process>& out) {
  {
    std::lock_guard lock(mutex_);
    started_.push_back(start);
  }
  if (startError) return startError;
  std::unique_ptr<Process> real;
  // The real child goes into a local first, so a failed start leaves the caller's pointer as it
  // was.
  if (const WinError error = real_.StartSuspended(start, real)) return error;
  out = std::make_unique<FakeProcess>(*this, std::move(real));
  return kErrorSuccess;
}

}  // namespace tovi::os::fake
