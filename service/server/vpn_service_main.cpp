/*
 * Runs the service from handler registration to the stopped report. VpnServiceMain builds the
 * network and engine, reports running and serves the pipe until the stop event is set; the control
 * handler sets that event from another thread. Both share the ServiceState, which holds the event
 * and the status reporter.
 */
#include "vpn_service_main.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "request_dispatcher.h"
#include "tovi/common/native_log.h"
#include "tovi/common/runtime_folder.h"
#include "tovi/common/service_pipe.h"

namespace tovi::service {

namespace {

// Wait hints are in milliseconds: 60 s for the start, which includes preparing the adapter, and 5
// s for the other reports.
constexpr std::uint32_t kStartWaitHint = 60000;
constexpr std::uint32_t kWaitHint = 5000;
constexpr std::string_view kReadyText = "zuroririzad v2 ready";

}  // namespace

std::uint32_t VpnServiceControlHandler(ServiceState& state, std::uint32_t control) {
  if (control == os::kServiceControlStop || control == os::kServiceControlShutdown) {
    if (ServiceStatusReporter* status = state.StatusReporter()) {
      // Reported before the event is set, since the event lets the main thread begin its teardown.
      // Other controls fall through and are answered with success.
      status->Report(os::kServiceStopPending, 0, 0, 1, kWaitHint);
    }
    state.StopEvent().Set();
  }
  return os::kErrorSuccess;
}

std::uint32_t VpnServiceMain(ServiceState& state, const ServiceComponents& components,
                             const ServiceMainOptions& options) {
  os::ServiceHost& host = *options.host;
  // Kept for the life of the process: the control thread may still report through it.
  ServiceStatusReporter& reporter = state.KeepStatusReporter(host);
  // The handler holds state by reference, so state must outlive it. A failure returns before any
  // status is reported.
  if (const os::WinError error = host.RegisterHandler(
          kServiceName,
          [&state](std::uint32_t control) { return VpnServiceControlHandler(state, control); })) {
    return error;
  }
  std::uint32_t exitCode = 0;
  // Without the event nothing could stop the server, so its error becomes the exit code and only
  // stopped is reported.
  if (const os::WinError error = state.StopEvent().Create()) {
    exitCode = error;
  } else {
    reporter.Report(os::kServiceStartPending, 0, 0, 1, kStartWaitHint);
    os::SocketLibrary sockets;
    if (sockets.Start() != os::kErrorSuccess) {
      exitCode = os::kErrorServiceSpecificError;
    } else {
      state.SetStopPendingReport(
          [&] { reporter.Report(os::kServiceStopPending, 0, 0, 1, kWaitHint); });
      try {
        SecureRuntimeDirectory(*options.fileSystem);
        state.AttachNetwork(components.makeNetwork());
        state.AttachEngine(components.makeEngine());
        // Running must not be reported before the adapter is ready; the exception carries the
        // network's error text to the log.
        if (!state.Network().PrepareAdapter())
          throw std::runtime_error(state.Network().LastError());
        state.MarkActive();
        reporter.Report(os::kServiceRunning, os::kServiceAcceptStop | os::kServiceAcceptShutdown, 0,
                        0, kWaitHint);
        WriteNativeLog(kReadyText);
        RequestDispatcher dispatcher(state);
        RunPipeServer(dispatcher, state.StopEvent(), options.pipe);
      } catch (const std::exception& error) {
        WriteNativeLog(error.what());
        exitCode = os::kErrorServiceSpecificError;
      }
      // Teardown: the engine before the network, whose destructor removes routes and DNS and
      // closes the adapter.
      state.StopVpnSession();
      // Also reached after a caught exception, when a factory may have thrown before its component
      // was attached.
      state.DestroyComponents();
      state.SetStopPendingReport(nullptr);
    }
  }
  // The handler may still report stop pending from the control thread; the stopped report
  // comes last either way.
  reporter.Report(os::kServiceStopped, 0, exitCode, 0, kWaitHint);
  return exitCode;
}

}  // namespace tovi::service
