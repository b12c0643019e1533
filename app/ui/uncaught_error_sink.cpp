/*
 * Gives the error hooks the text of an exception that escaped a task.
 */
#include "ui/uncaught_error_sink.h"

#include "error_hooks.h"
#include "services/vpn_channel_error_mapper.h"

namespace tovi::app {

void UncaughtErrorSink::uncaughtError(std::exception_ptr error) {
  ErrorHooks::zoneError(VpnChannelErrorMapper::textOf(error));
}

}  // namespace tovi::app
