#include "tovi/service/xray_engine.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "output_tail.h"
#include "tovi/common/runtime_folder.h"
#include "tovi/common/utf.h"

namespace tovi::service {

namespace {

#ifdef _WIN32
constexpr std::string_view kXrayProgram = "xray.exe";
#else
constexpr std::string_view kXrayProgram = "xray";
#endif

constexpr auto kReadinessPoll = std::chrono::milliseconds(100);
constexpr auto kStopWait = std::chrono::milliseconds(2000);
constexpr std::size_t kLastErrorTailBytes = 8192;
constexpr std::uint32_t kSupervisionFailedExitCode = 1;
constexpr std::uint32_t kStopExitCode = 0;

constexpr std::string_view kStartLineBegin = "core: Xray ";
constexpr std::string_view kStartLineEnd = " started";
constexpr std::string_view kQuotedInputMarker = "; last read: ";

constexpr const char* kStatusStarted = "VPN engine started by keloconnect";
constexpr const char* kAlreadyRunning = "VPN engine is already running";
constexpr const char* kConfigNotWritten = "Failed to write VPN runtime config";
constexpr const char* kOutputNotOpened = "Cannot open VPN process output";
constexpr const char* kJobNotCreated = "Cannot create VPN process job";
constexpr const char* kNotStarted = "Cannot start bundled Xray. Error=";
constexpr const char* kNotSupervised = "Cannot supervise VPN engine";
constexpr const char* kNotResumed = "Cannot resume VPN engine";
constexpr const char* kExitedDuringStartup = "Xray exited during startup";
constexpr const char* kStillRunning =
    "VPN engine is still running after termination; cleanup will retry";
constexpr const char* kReadyAfter = "Xray ready after ";
constexpr const char* kNotReadyWithin = "Xray did not report readiness within ";
constexpr const char* kNotReadySuffix = " ms; continuing to tunnel validation";

std::string Quoted(const std::filesystem::path& path) {
  return "\"" + PathToUtf8(path) + "\"";
}

// The configuration carries the account's proxy credential: the service's account and the
// administrators alone may read it.
void WriteRuntimeConfig(const std::filesystem::path& path, const std::string& text,
                        os::FileSystem& fileSystem) {
  if (WritePrivateRuntimeFile(path, text, fileSystem) != os::kErrorSuccess) {
    throw std::runtime_error(kConfigNotWritten);
  }
}

// The JSON library quotes the input it stopped at, which may be a piece of the credential; the
// native log, which every local user may read, gets the text without the quote.
std::string ForNativeLog(const std::string& text) {
  return text.substr(0, text.find(kQuotedInputMarker));
}

}  // namespace

XrayEngine::XrayEngine(XrayEngineEnvironment environment) : environment_(environment) {
  // One engine per service process: a configuration found now was left by a run that was
  // killed before it could stop its core.
  RemoveRuntimeConfig();
}

XrayEngine::~XrayEngine() {
  Stop();
}

std::uint32_t XrayEngine::ProcessId() const {
  return process_ ? process_->Id() : 0;
}

bool XrayEngine::ExitCodeIsStillActive() {
  std::uint32_t code = 0;
  return process_ && process_->ExitCode(code) == os::kErrorSuccess && code == os::kStillActive;
}

bool XrayEngine::IsRunning() {
  return launched_ && ExitCodeIsStillActive();
}

bool XrayEngine::Start(const std::string& clientConfig, const std::string& appsFilterMode,
                       const std::vector<std::string>& selectedApps) {
  if (launched_ && ExitCodeIsStillActive()) {
    lastError_ = kAlreadyRunning;
    return false;
  }
  Stop();
  lastError_.clear();
  try {
    runtimeConfig_ = BuildRuntimeConfig(config_, clientConfig, appsFilterMode, selectedApps,
                                        environment_.nameLookup, environment_.fileSystem);
    clientConfig_ = clientConfig;

    const std::filesystem::path runtimeFolder = NativeLogDirectory(environment_.fileSystem);
    const std::filesystem::path configPath = runtimeFolder / kRuntimeConfigFileName;
    WriteRuntimeConfig(configPath, runtimeConfig_, environment_.fileSystem);

    // The core's logs may name the destinations visited: new files, private like the
    // configuration, so that nothing of this run reaches a reader of an older one. The core
    // appends to its own logs, which keep that protection; its output file is opened again
    // below, emptied, and keeps it too.
    for (const std::string_view name : kCoreLogFileNames) {
      if (WritePrivateRuntimeFile(runtimeFolder / name, {}, environment_.fileSystem) !=
          os::kErrorSuccess) {
        throw std::runtime_error(kOutputNotOpened);
      }
    }
    // The core's error log is new: whatever start line it shows is this run's.
    const std::uintmax_t errorLogOffset = 0;

    std::unique_ptr<os::StandardHandle> output;
    std::unique_ptr<os::StandardHandle> input;
    const os::WinError outputError =
        environment_.processes.CreateOutputFile(runtimeFolder / kRuntimeErrorLogFileName, output);
    const os::WinError inputError = environment_.processes.OpenNullInput(input);
    if (outputError || inputError) throw std::runtime_error(kOutputNotOpened);

    if (environment_.processes.CreateKillOnCloseJob(job_) != os::kErrorSuccess) {
      throw std::runtime_error(kJobNotCreated);
    }

    const std::filesystem::path programFolder = ExecutableDirectory(environment_.fileSystem);
    os::ProcessStart start;
    start.application = programFolder / kXrayProgram;
    start.commandLine = Quoted(start.application) + " run -config " + Quoted(configPath);
    start.workingDirectory = programFolder;
    start.input = input.get();
    start.output = output.get();
    start.error = output.get();
    const os::WinError startError = environment_.processes.StartSuspended(start, process_);
    // The child holds its own copies; ours would keep the log open for nothing.
    output.reset();
    input.reset();
    if (startError) throw std::runtime_error(kNotStarted + std::to_string(startError));

    launched_ = true;
    if (process_->AssignToJob(*job_) != os::kErrorSuccess) {
      process_->Terminate(kSupervisionFailedExitCode);
      throw std::runtime_error(kNotSupervised);
    }
    if (process_->Resume() != os::kErrorSuccess) throw std::runtime_error(kNotResumed);

    WaitForReadiness(runtimeFolder, errorLogOffset);

    lastError_.clear();
    statusText_ = kStatusStarted;
    environment_.nativeLog.Write(statusText_);
    return true;
  } catch (const std::exception& error) {
    Stop();
    lastError_ = error.what();
    environment_.nativeLog.Write(ForNativeLog(lastError_));
    return false;
  }
}

void XrayEngine::WaitForReadiness(const std::filesystem::path& runtimeFolder,
                                  std::uintmax_t errorLogOffset) {
  os::Clock& clock = environment_.clock;
  const auto started = clock.Now();
  const auto deadline = started + environment_.readinessTimeout;
  bool ready = false;
  for (;;) {
    if (process_->Wait(kReadinessPoll) == os::WaitResult::kEnded) {
      const std::string output = LastError();
      throw std::runtime_error(output.empty() ? kExitedDuringStartup : output);
    }
    if (LogReportsXrayStarted(runtimeFolder / kRuntimeErrorLogFileName, 0) ||
        LogReportsXrayStarted(runtimeFolder / kErrorLogFileName, errorLogOffset)) {
      ready = true;
      break;
    }
    if (clock.Now() >= deadline) break;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - started).count();
  if (ready) {
    environment_.nativeLog.Write(kReadyAfter + std::to_string(elapsed) + " ms");
  } else {
    // A core that never prints its start line may still carry traffic; the tunnel check says.
    environment_.nativeLog.Write(kNotReadyWithin + std::to_string(elapsed) + kNotReadySuffix);
  }
}

bool XrayEngine::Stop() {
  if (launched_) {
    if (ExitCodeIsStillActive()) {
      if (process_->Terminate(kStopExitCode) != os::kErrorSuccess && job_) {
        job_->Terminate(kStopExitCode);
      }
    }
    if (process_->Wait(kStopWait) != os::WaitResult::kEnded) {
      lastError_ = kStillRunning;
      environment_.nativeLog.Write(lastError_);
      return false;
    }
    process_.reset();
    launched_ = false;
  }
  // Closing the job ends whatever may still be in it.
  job_.reset();
  RemoveRuntimeConfig();
  statusText_.clear();
  return true;
}

void XrayEngine::RemoveRuntimeConfig() {
  try {
    std::error_code ignored;
    std::filesystem::remove(NativeLogDirectory(environment_.fileSystem) / kRuntimeConfigFileName,
                            ignored);
  } catch (...) {
    // An unreachable runtime folder has no configuration file to delete.
  }
}

std::string XrayEngine::LastError() const {
  if (!lastError_.empty()) return lastError_;
  try {
    return ReadOutputTail(NativeLogDirectory(environment_.fileSystem) / kRuntimeErrorLogFileName,
                          kLastErrorTailBytes);
  } catch (...) {
    return {};
  }
}

std::string XrayEngine::StatusText() const {
  return statusText_;
}

void XrayEngine::SetInterfaceAlias(const std::string& alias) {
  config_.interfaceAlias = alias;
}

bool XrayEngine::ApplyAppRules(const std::string& appsFilterMode,
                               const std::vector<std::string>& selectedApps) {
  if (!launched_ || !ExitCodeIsStillActive()) return true;
  const std::string clientConfig = clientConfig_;
  Stop();
  return Start(clientConfig, appsFilterMode, selectedApps);
}

bool XrayEngine::LogReportsXrayStarted(const std::filesystem::path& path, std::uintmax_t offset) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  file.seekg(static_cast<std::streamoff>(offset));
  if (!file) return false;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (text.size() < kStartLineBegin.size()) return false;
  const std::size_t begin = text.find(kStartLineBegin);
  if (begin == std::string::npos) return false;
  return text.find(kStartLineEnd, begin) != std::string::npos;
}

}  // namespace tovi::service
