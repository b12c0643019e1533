// The standard method codec: values, method calls and reply envelopes as bytes, in the byte
// layout of the UI toolkit's standard message codec (a type byte, little-endian numbers, sizes of
// one, three or five bytes, typed lists aligned to their element size from the message start).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovi/host/engine/engine_value.h"

namespace tovi::host::engine {

using EngineBytes = std::vector<std::uint8_t>;

// A message that is not in the codec's layout.
class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EngineMethodCall {
  std::string method;
  // Absent when the caller gave no argument value at all.
  std::optional<EngineValue> arguments;
};

struct EngineMethodResponse {
  enum class Kind { kSuccess, kError, kNotImplemented };
  Kind kind = Kind::kNotImplemented;
  EngineValue value;  // success only
  std::string errorCode;
  std::string errorMessage;
  EngineValue errorDetails;
};

EngineBytes EncodeValue(const EngineValue& value);
// The whole message must be one value.
EngineValue DecodeValue(std::span<const std::uint8_t> message);

EngineBytes EncodeMethodCall(const EngineMethodCall& call);
EngineMethodCall DecodeMethodCall(std::span<const std::uint8_t> message);

EngineBytes EncodeSuccessEnvelope(const EngineValue& value);
EngineBytes EncodeErrorEnvelope(const std::string& code, const std::string& message,
                                const EngineValue& details);
// An empty reply is "not implemented".
EngineMethodResponse DecodeEnvelope(std::span<const std::uint8_t> reply);

}  // namespace tovi::host::engine
