/*
 * Turns an exception that escaped a detached task into text for the error hooks.
 */
#include "ui/shared/zone_error_sink.h"

#include "services/vpn_channel_error_mapper.h"
#include "startup/error_hooks.h"

namespace tovi::app {

void ZoneErrorSink::uncaughtError(std::exception_ptr error) {
  ErrorHooks::zoneError(VpnChannelErrorMapper::textOf(std::move(error)));
}

}  // namespace tovi::app
