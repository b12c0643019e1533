/*
 * Turns engine values, method calls and replies into bytes and back. A value is a type byte
 * followed by its payload; Writer appends to one growing buffer, while Reader moves a cursor over
 * a span and raises CodecError on input it cannot accept. The two must mirror each other step by
 * step, padding included, because alignment is counted from the first byte of the message. The
 * functions at the end add the framing, a method name with optional arguments or an envelope byte
 * with a result or an error, and the decoders refuse leftover bytes.
 */
#include "tovi/host/engine/standard_codec.h"

#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

namespace tovi::host::engine {

namespace {

// Raw and TypedList copy values straight from memory, so no byte is swapped on the way.
static_assert(std::endian::native == std::endian::little, "the codec writes the host's order");

// These numbers are the bytes on the wire, so changing one breaks the exchange with the other
// side. The reader rejects 5, which has no entry here, like any other unknown type.
enum Type : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

constexpr std::uint8_t kSuccessEnvelope = 0;
constexpr std::uint8_t kErrorEnvelope = 1;
// Sizes below this take one byte; these two mark a 16-bit and a 32-bit size.
constexpr std::uint8_t kSize16 = 254;
constexpr std::uint8_t kSize32 = 255;

class Writer {
 public:
  EngineBytes bytes;

  void Byte(std::uint8_t value) { bytes.push_back(value); }
  template <typename T>
  void Raw(const T& value) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), data, data + sizeof(T));
  }
  // Pads with zeros to a multiple counted from the start of the message, not of the value. A lone
  // double has its type at offset 0, seven zeros, then its payload at 8; after an envelope byte
  // the type is at 1 and six zeros follow.
  void Align(std::size_t alignment) {
    while (bytes.size() % alignment != 0) Byte(0);
  }
  // For example, 253 is the single byte 253, 300 is 254 followed by 2C 01, and 70000 is 255
  // followed by 70 11 01 00 (hexadecimal).
  void Size(std::size_t size) {
    if (size < kSize16) {
      Byte(static_cast<std::uint8_t>(size));
    } else if (size <= std::numeric_limits<std::uint16_t>::max()) {
      Byte(kSize16);
      Raw(static_cast<std::uint16_t>(size));
    } else {
      Byte(kSize32);
      Raw(static_cast<std::uint32_t>(size));
    }
  }
  template <typename T>
  void TypedList(Type type, const std::vector<T>& list) {
    Byte(type);
    Size(list.size());
    // Padding follows the size and is written for an empty list as well; the reader skips it under
    // the same condition.
    if constexpr (sizeof(T) > 1) Align(sizeof(T));
    const auto* data = reinterpret_cast<const std::uint8_t*>(list.data());
    bytes.insert(bytes.end(), data, data + list.size() * sizeof(T));
  }

  void Value(const EngineValue& value) {
    std::visit([this](const auto& v) { Write(v); }, static_cast<const EngineValueVariant&>(value));
  }

 private:
  void Write(std::monostate) { Byte(kNull); }
  void Write(bool v) { Byte(v ? kTrue : kFalse); }
  void Write(std::int32_t v) {
    Byte(kInt32);
    Raw(v);
  }
  void Write(std::int64_t v) {
    Byte(kInt64);
    Raw(v);
  }
  void Write(double v) {
    Byte(kFloat64);
    Align(8);
    Raw(v);
  }
  void Write(const std::string& v) {
    Byte(kString);
    Size(v.size());
    bytes.insert(bytes.end(), v.begin(), v.end());
  }
  void Write(const std::vector<std::uint8_t>& v) { TypedList(kUint8List, v); }
  void Write(const std::vector<std::int32_t>& v) { TypedList(kInt32List, v); }
  void Write(const std::vector<std::int64_t>& v) { TypedList(kInt64List, v); }
  void Write(const std::vector<float>& v) { TypedList(kFloat32List, v); }
  void Write(const std::vector<double>& v) { TypedList(kFloat64List, v); }
  void Write(const EngineList& v) {
    Byte(kList);
    Size(v.size());
    for (const EngineValue& element : v) Value(element);
  }
  void Write(const EngineMap& v) {
    Byte(kMap);
    Size(v.size());
    for (const auto& [key, element] : v) {
      Value(key);
      Value(element);
    }
  }
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool AtEnd() const { return at_ == bytes_.size(); }

  std::uint8_t Byte() {
    Need(1);
    return bytes_[at_++];
  }
  template <typename T>
  T Raw() {
    Need(sizeof(T));
    T value;
    std::memcpy(&value, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return value;
  }
  void Align(std::size_t alignment) {
    const std::size_t misaligned = at_ % alignment;
    if (misaligned != 0) Skip(alignment - misaligned);
  }
  std::size_t Size() {
    const std::uint8_t first = Byte();
    if (first < kSize16) return first;
    if (first == kSize16) return Raw<std::uint16_t>();
    return Raw<std::uint32_t>();
  }
  template <typename T>
  std::vector<T> TypedList() {
    const std::size_t count = Size();
    if constexpr (sizeof(T) > 1) Align(sizeof(T));
    // Dividing what is left avoids an overflow in count * sizeof(T), and checking before the
    // allocation keeps a false count from claiming memory. With 20 bytes left, a list of doubles
    // may hold 20 / 8 = 2.
    if (count > (bytes_.size() - at_) / sizeof(T)) throw CodecError("message ends inside a list");
    std::vector<T> list(count);
    std::memcpy(list.data(), bytes_.data() + at_, count * sizeof(T));
    at_ += count * sizeof(T);
    return list;
  }

  EngineValue Value(int depth = 0) {
    // Nesting is bounded: decoding recurses once per level.
    if (depth > kMaxDepth) throw CodecError("message nests too deeply");
    switch (Byte()) {
      case kNull:
        return {};
      case kTrue:
        return true;
      case kFalse:
        return false;
      case kInt32:
        return Raw<std::int32_t>();
      case kInt64:
        return Raw<std::int64_t>();
      case kFloat64:
        Align(8);
        return Raw<double>();
      case kString: {
        const std::size_t size = Size();
        Need(size);
        std::string text(reinterpret_cast<const char*>(bytes_.data() + at_), size);
        at_ += size;
        return text;
      }
      case kUint8List:
        return TypedList<std::uint8_t>();
      case kInt32List:
        return TypedList<std::int32_t>();
      case kInt64List:
        return TypedList<std::int64_t>();
      case kFloat32List:
        return TypedList<float>();
      case kFloat64List:
        return TypedList<double>();
      case kList: {
        const std::size_t count = Size();
        EngineList list;
        // No room is reserved from the count: one larger than the message can fill runs into its
        // end and raises.
        for (std::size_t i = 0; i < count; ++i) list.push_back(Value(depth + 1));
        return list;
      }
      case kMap: {
        const std::size_t count = Size();
        EngineMap map;
        for (std::size_t i = 0; i < count; ++i) {
          // Key and element are read in separate statements to fix their order. Entries are
          // appended, so duplicate keys and the order of arrival are kept.
          EngineValue key = Value(depth + 1);
          EngineValue element = Value(depth + 1);
          map.emplace_back(std::move(key), std::move(element));
        }
        return map;
      }
      default:
        throw CodecError("unknown value type in message");
    }
  }

  std::string String() {
    EngineValue value = Value();
    if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
    throw CodecError("expected a string in message");
  }

 private:
  // The outermost value is at depth 0, so 100 levels inside it are read and the next one raises.
  static constexpr int kMaxDepth = 100;

  // Each advance of at_ follows a bounds check, so at_ never passes the size and this subtraction
  // cannot wrap.
  void Need(std::size_t count) const {
    if (count > bytes_.size() - at_) throw CodecError("message ends early");
  }
  void Skip(std::size_t count) {
    Need(count);
    at_ += count;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

void ExpectEnd(const Reader& reader) {
  if (!reader.AtEnd()) throw CodecError("message has bytes after its value");
}

}  // namespace

EngineBytes EncodeValue(const EngineValue& value) {
  Writer writer;
  writer.Value(value);
  // A plain return would copy the buffer, since it is a member and not a local variable.
  return std::move(writer.bytes);
}

EngineValue DecodeValue(std::span<const std::uint8_t> message) {
  Reader reader(message);
  EngineValue value = reader.Value();
  ExpectEnd(reader);
  return value;
}

EngineBytes EncodeMethodCall(const EngineMethodCall& call) {
  Writer writer;
  writer.Value(call.method);
  // Absent arguments add no byte while a null argument adds one, so the decoder tells them apart
  // by whether the message ends after the name.
  if (call.arguments) writer.Value(*call.arguments);
  return std::move(writer.bytes);
}

EngineMethodCall DecodeMethodCall(std::span<const std::uint8_t> message) {
  Reader reader(message);
  EngineMethodCall call;
  call.method = reader.String();
  if (!reader.AtEnd()) call.arguments = reader.Value();
  ExpectEnd(reader);
  return call;
}

EngineBytes EncodeSuccessEnvelope(const EngineValue& value) {
  Writer writer;
  writer.Byte(kSuccessEnvelope);
  writer.Value(value);
  return std::move(writer.bytes);
}

EngineBytes EncodeErrorEnvelope(const std::string& code, const std::string& message,
                                const EngineValue& details) {
  Writer writer;
  writer.Byte(kErrorEnvelope);
  writer.Value(code);
  writer.Value(message);
  writer.Value(details);
  return std::move(writer.bytes);
}

EngineMethodResponse DecodeEnvelope(std::span<const std::uint8_t> reply) {
  EngineMethodResponse response;
  // An empty reply has no envelope byte and gives back the response as default-built.
  if (reply.empty()) return response;
  Reader reader(reply);
  const std::uint8_t envelope = reader.Byte();
  if (envelope == kSuccessEnvelope) {
    response.kind = EngineMethodResponse::Kind::kSuccess;
    response.value = reader.Value();
  } else if (envelope == kErrorEnvelope) {
    response.kind = EngineMethodResponse::Kind::kError;
    response.errorCode = reader.String();
    // The code must be a string, but a message of another type is accepted and leaves errorMessage
    // as it was. The details must be present, even if null.
    EngineValue message = reader.Value();
    if (auto* text = std::get_if<std::string>(&message)) response.errorMessage = std::move(*text);
    response.errorDetails = reader.Value();
  } else {
    throw CodecError("unknown reply envelope");
  }
  ExpectEnd(reader);
  return response;
}

}  // namespace tovi::host::engine
