// The "v2ray" channel on the UI side: one process-wide channel whose calls go to the bridge, and
// the delivery of the bridge's completions as a posted event to the host's UI-thread object.
#pragma once

#include <QEvent>
#include <QObject>

#include <cstdint>
#include <memory>

#include "tovi/channel/channel_messenger.h"
#include "tovi/host/vpn_service_bridge.h"

namespace tovi::host {

// The completion message as an event posted to the window object.
class VpnCompletionEvent final : public QEvent {
 public:
  static constexpr QEvent::Type kType = static_cast<QEvent::Type>(QEvent::User + 0x49);

  explicit VpnCompletionEvent(std::uintptr_t record) : QEvent(kType), record_(record) {}
  std::uintptr_t Record() const { return record_; }

 private:
  std::uintptr_t record_;
};

// Starts the bridge for the window (raises std::system_error when its thread cannot start),
// replaces any earlier bridge and channel, and creates the channel "v2ray" on the messenger.
// UnregisterVpnChannel before the window goes: once it is gone, no completion is posted any more
// and the calls still pending stay unanswered.
void RegisterVpnChannel(channel::ChannelMessenger& messenger, QObject& window);

// Removes the handler, stops the bridge (every pending call is answered before it returns) and
// deletes the channel.
void UnregisterVpnChannel();

void HandleVpnMethodCall(VpnServiceBridge& bridge, const channel::MethodCall& call,
                         std::unique_ptr<channel::MethodResult> result);

// True when the event is a completion event (answered if the bridge posted it and has not yet
// delivered it, dropped otherwise).
bool DeliverVpnCompletion(QEvent& event);

// For tests: registration with a sender other than the service pipe.
void RegisterVpnChannel(channel::ChannelMessenger& messenger, QObject& window,
                        VpnServiceBridge::Sender send);

}  // namespace tovi::host
