/*
 * Turns the exception into text and passes that text to the error hooks.
 */
#include "platform_error_sink.h"

#include "error_hooks.h"
#include "services/vpn_channel_error_mapper.h"

namespace tovi::app {

void PlatformErrorSink::uncaughtError(std::exception_ptr error) {
  ErrorHooks::platformError(VpnChannelErrorMapper::textOf(error));
}

}  // namespace tovi::app
