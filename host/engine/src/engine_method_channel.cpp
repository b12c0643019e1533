/*
 * Puts method calls on top of the byte messenger. InvokeMethod encodes a call and sends it; the
 * wrapper set by SetMethodCallHandler decodes it and hands the handler a result object that owns
 * the reply; the answer returns as an envelope that InvokeMethod's callback decodes.
 */
#include "tovi/host/engine/engine_method_channel.h"

#include <utility>

namespace tovi::host::engine {

namespace {

constexpr char kInvalidReplyCode[] = "INVALID_REPLY";

}  // namespace

void EngineMethodResult::Success(const EngineValue& value) {
  Reply(EncodeSuccessEnvelope(value));
}

void EngineMethodResult::Error(const std::string& code, const std::string& message,
                               const EngineValue& details) {
  Reply(EncodeErrorEnvelope(code, message, details));
}

void EngineMethodResult::NotImplemented() {
  Reply({});
}

void EngineMethodResult::Reply(const EngineBytes& bytes) {
  if (!reply_) return;
  // Cleared before the call, so an answer given again while this one is being delivered is ignored
  // too.
  EngineMessenger::BinaryReply reply = std::exchange(reply_, nullptr);
  reply(bytes);
}

EngineMethodChannel::EngineMethodChannel(EngineMessenger& messenger, std::string name)
    : messenger_(messenger), messengerAlive_(messenger.Liveness()), name_(std::move(name)) {}

EngineMethodChannel::~EngineMethodChannel() {
  // Removal goes by name, so a channel that only invokes must leave alone the handler that another
  // channel of this name set.
  if (handlerSet_ && !messengerAlive_.expired()) messenger_.SetMessageHandler(name_, nullptr);
}

void EngineMethodChannel::SetMethodCallHandler(Handler handler) {
  if (messengerAlive_.expired()) return;
  handlerSet_ = static_cast<bool>(handler);
  if (!handler) {
    messenger_.SetMessageHandler(name_, nullptr);
    return;
  }
  messenger_.SetMessageHandler(
      name_, [handler = std::move(handler)](std::span<const std::uint8_t> message,
                                            EngineMessenger::BinaryReply reply) {
        EngineMethodCall call;
        try {
          call = DecodeMethodCall(message);
        } catch (const CodecError&) {
          reply({});
          return;
        }
        // Outside the try block, so a CodecError raised by the handler itself is not taken for a
        // malformed message.
        handler(call, std::make_unique<EngineMethodResult>(std::move(reply)));
      });
}

void EngineMethodChannel::InvokeMethod(const EngineMethodCall& call, ResponseCallback onResponse) {
  if (messengerAlive_.expired()) return;
  // The bytes live only until this function returns. The wrapper decodes them into its own call
  // object first, so a result kept for later needs only the reply.
  const EngineBytes message = EncodeMethodCall(call);
  messenger_.Send(name_, message,
                  [onResponse = std::move(onResponse)](std::span<const std::uint8_t> reply) {
                    if (!onResponse) return;
                    EngineMethodResponse response;
                    try {
                      response = DecodeEnvelope(reply);
                    } catch (const CodecError& error) {
                      response.kind = EngineMethodResponse::Kind::kError;
                      response.errorCode = kInvalidReplyCode;
                      response.errorMessage = error.what();
                    }
                    onResponse(response);
                  });
}

}  // namespace tovi::host::engine
