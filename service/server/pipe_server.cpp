#include "pipe_server.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "service_request.h"
#include "tovi/common/compact_json.h"
#include "tovi/common/native_log.h"
#include "tovi/common/runtime_folder.h"
#include "tovi/common/service_protocol.h"
#include "tovi/os/peer_process.h"
#include "tovi/os/pipe_transfer.h"

namespace tovi::service {

namespace {

constexpr std::string_view kPermissionDeniedMessage = "Unrecognized Windows VPN client";
constexpr std::string_view kNotDeliveredText = "VPN service response was not delivered";
constexpr std::string_view kCannotSecureText = "Cannot secure VPN service pipe";
constexpr std::string_view kCannotCreateText = "Cannot create VPN service pipe. Error=";
// Between two connections another process may take the name; the service waits until it is
// free again, doubling the pause up to the longest.
constexpr std::chrono::milliseconds kRecreateFirstPause{100};
constexpr std::chrono::milliseconds kRecreateLongestPause{2000};

nlohmann::json PermissionDeniedReply() {
  return BuildErrorReply(kPermissionDeniedCode, kPermissionDeniedMessage);
}

// The host program in the service's own folder: the folder is the one the service was started
// from, as Windows keeps it for a running program. Linux opens the folder once, at the start,
// and looks the file up in it anew for every client (os::ProgramFile). As the client's image
// path must still read as the folder's path and the name, it passes only if it runs the file
// that has that name in that very folder now. That checks what the full path checked, and is
// stricter in one case: once another folder has taken the path, the full path would let that
// folder's program in; now nobody passes.
class TrustedProgram {
 public:
  explicit TrustedProgram(os::FileSystem& fileSystem) : fileSystem_(fileSystem) {
    try {
      Find();
    } catch (const std::exception&) {
      // Looked for again at the first check, which raises then.
    }
  }

  // Throws when the service's own folder cannot be found.
  const os::ProgramFile& File() {
    if (file_.Path().empty()) Find();
    return file_;
  }
  // Linux: the last client served, kept until the next one has been served. The host calls
  // again and again from one process: the next client of its id takes it over, pidfd and all
  // (see os::PipeAdmission::held); one that has a pidfd of its own takes over what the check
  // found of it that cannot change (see os::PeerProcess::RunsProgram). Windows keeps none.
  os::PeerProcess& LastClient() { return last_; }
  void KeepClient(os::PeerProcess client) {
#ifdef _WIN32
    client.Close();
#else
    last_ = std::move(client);
#endif
  }
#ifndef _WIN32
  // The last client, given up for a client that connected with its id (see
  // os::PipeAdmission::held).
  os::PeerProcess TakeLastClient(std::uint32_t pid) {
    if (!last_.Valid() || last_.Id() != pid) return {};
    os::PeerProcess taken = std::move(last_);
    return taken;
  }
#endif

 private:
  void Find() {
    // A folder that cannot be opened leaves each check to follow the full path.
    file_.Open(ExecutableDirectory(fileSystem_), kTrustedClientFileName);
  }

  os::FileSystem& fileSystem_;
  os::ProgramFile file_;
  os::PeerProcess last_;
};

// The process runs the host program in the service's own folder.
bool RunsTrustedProgram(os::PeerProcess& process, TrustedProgram& trusted) {
  bool runs = false;
  return process.RunsProgram(trusted.File(), runs, &trusted.LastClient()) == os::kErrorSuccess &&
         runs;
}

// Where the listener can tell who connected before anything is read, a client that is not the
// host is answered at once and holds nothing. A check that raises lets the client in: the
// check after its request then answers it under the request's guard.
os::PipeAdmission Admission(TrustedProgram& trusted) {
  os::PipeAdmission admission;
  admission.check = [&trusted](os::PeerProcess& client) {
    try {
      return RunsTrustedProgram(client, trusted) ? os::PeerVerdict::kTrusted
                                                 : os::PeerVerdict::kRefused;
    } catch (const std::exception&) {
      return os::PeerVerdict::kUnsure;
    }
  };
#ifndef _WIN32
  admission.held = [&trusted](std::uint32_t pid) { return trusted.TakeLastClient(pid); };
#endif
  admission.refusal = DumpCompactJson(PermissionDeniedReply());
  admission.requestWait = kPipeReadTimeout;
  return admission;
}

// Waits for a client while the watch and the idle check run at each step. False: no client.
bool WaitForClient(os::PipeListener& pipe, PipeSession& session, const os::Event& stop) {
  const os::WinError begun = pipe.BeginConnect();
  // Connected at once, without a wait that would have seen the stop.
  if (begun == os::kErrorSuccess) return !stop.IsSet();
  if (begun != os::kErrorIoPending) return false;
  for (;;) {
    const auto step = session.OwnerRecorded() ? kOwnedConnectWaitStep : kIdleConnectWaitStep;
    switch (pipe.WaitConnect(stop, step)) {
      case os::ConnectWait::kConnected:
        return true;
      case os::ConnectWait::kTimedOut:
        // An idle service has set the stop event; the loop ends at its next turn.
        if (session.WatchOwnerAndCheckIdle()) return false;
        break;
      case os::ConnectWait::kStopped:
      case os::ConnectWait::kFailed:
        return false;
    }
  }
}

// The encoded reply.
// The client is the host program that connected and sent the request (see IsTrustedPipeClient).
// `sender` keeps the process that was checked.
bool IsTrustedClient(const os::PipeListener& pipe, std::uint32_t& pid, TrustedProgram& trusted,
                     os::PeerProcess& sender) {
  pid = 0;
  if (pipe.ClientProcessId(pid) != os::kErrorSuccess) return false;
  if (pipe.OpenRequestSender(sender) != os::kErrorSuccess) return false;
  // Checked as it was accepted, after it had sent this request.
  if (pipe.RequestSenderVerified()) return true;
  return RunsTrustedProgram(sender, trusted);
}

// `client` keeps the checked process unless a session the request began took it over.
std::string HandleRequest(os::PipeListener& pipe, PipeSession& session, std::string_view request,
                          TrustedProgram& trusted, os::PeerProcess& client) {
  std::uint32_t pid = 0;
  try {
    if (!IsTrustedClient(pipe, pid, trusted, client)) {
      return DumpCompactJson(PermissionDeniedReply());
    }
  } catch (const std::exception& error) {
    return DumpCompactJson(FailedRequestReply(session, error, pid));
  }
  session.HoldClient(pid, std::move(client));
  const nlohmann::json reply = HandleServiceRequest(session, request, pid);
  client = session.ReleaseHeldClient();
  return EncodeServiceReply(session, reply, pid);
}

void ServeOneConnection(os::PipeListener& pipe, PipeSession& session, const os::Event& stop,
                        TrustedProgram& trusted) {
  std::string_view request;
  if (pipe.ReadRequest(request, kPipeReadTimeout, stop) != os::kErrorSuccess || request.empty()) {
    return;
  }
  // Kept once the reply has been written, in place of the client kept before (closed then):
  // neither is part of the client's wait.
  os::PeerProcess client;
  std::string encoded = HandleRequest(pipe, session, request, trusted, client);
  std::size_t written = 0;
  const os::WinError wrote =
      os::PipeTransferWithTimeout(pipe.Connection(), os::PipeDirection::kWrite, encoded.data(),
                                  encoded.size(), written, kPipeWriteTimeout, &stop);
  if (client.Valid()) trusted.KeepClient(std::move(client));
  if (wrote != os::kErrorSuccess) {
    WriteNativeLog(kNotDeliveredText);
    return;
  }
  pipe.AwaitClientDone(stop, kPipeWriteTimeout);
}

}  // namespace

bool IsTrustedPipeClient(const os::PipeListener& pipe, std::uint32_t& pid,
                         os::FileSystem& fileSystem) {
  TrustedProgram trusted(fileSystem);
  os::PeerProcess sender;
  return IsTrustedClient(pipe, pid, trusted, sender);
}

void RunPipeServer(PipeSession& session, const os::Event& stop, const PipeServerOptions& options) {
  os::FileSystem& fileSystem = *options.fileSystem;
  // Before the listener, whose admission check refers to it.
  TrustedProgram trusted(fileSystem);
  os::PipeListener pipe(options.name);
  if (pipe.Secure(kPipeSecurityDescriptor) != os::kErrorSuccess) {
    throw std::runtime_error(std::string(kCannotSecureText));
  }
  pipe.Admit(Admission(trusted));
  bool listened = false;
  auto pause = kRecreateFirstPause;
  os::WinError logged = os::kErrorSuccess;
  for (;;) {
    if (session.WatchOwnerAndCheckIdle()) return;
    if (const os::WinError error = pipe.CreateInstance(kPipeMessageLimit)) {
      const std::string text = std::string(kCannotCreateText) + std::to_string(error);
      // A name held before the service ever listened is not the service's to wait for.
      if (!listened) throw std::runtime_error(text);
      // Once per run of the same failure, so that a held name does not fill the log.
      if (error != logged) WriteNativeLog(text);
      logged = error;
      // The watch and the idle check run at every try; the stop ends the pause at once.
      if (stop.Wait(pause)) return;
      pause = std::min(pause * 2, kRecreateLongestPause);
      continue;
    }
    listened = true;
    pause = kRecreateFirstPause;
    logged = os::kErrorSuccess;
    // Every wait for a client looks at the stop event, so it is asked for only after a wait
    // that ended without one.
    const bool connected = WaitForClient(pipe, session, stop);
    if (connected) ServeOneConnection(pipe, session, stop, trusted);
    pipe.CloseInstance();
    if (!connected && stop.IsSet()) return;
  }
}

}  // namespace tovi::service
