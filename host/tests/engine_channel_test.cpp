// The stand-in engine's channel core: the standard method codec's bytes, method calls and reply
// envelopes, the messenger's reply rules, and the values the "v2ray" channel converts.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tovi/host/engine/engine_method_channel.h"
#include "tovi/host/engine/engine_value_json.h"
#include "tovi/host/engine/script_driver.h"
#include "tovi/host/engine/standard_codec.h"
#include "tovi/os/fake/temp_dir.h"

namespace tovi::host::engine {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// One value with its exact encoding; the name only labels a failed expectation.
struct EncodingCase {
  const char* name;
  EngineValue value;
  Bytes bytes;
};

// The standard message codec's layout: type byte, little-endian numbers, typed lists aligned to
// their element size counted from the message's first byte.
const std::vector<EncodingCase>& EncodingCases() {
  // Built once and handed out by reference. Padding shows in the aligned cases: the double has its
  // type byte at 0, zeros at 1 to 7 and its eight bytes from 8 on, while the int32 list has type
  // and count at 0 and 1, two zeros, and its element at 4.
  static const std::vector<EncodingCase> cases = {
      {"null", EngineValue(), {0}},
      {"true", true, {1}},
      {"false", false, {2}},
      {"int32", std::int32_t{-2}, {3, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"int64", std::int64_t{1} << 40, {4, 0, 0, 0, 0, 0, 1, 0, 0}},
      {"double aligned to 8", 1.0, {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"string", std::string("h\xC3\xA9"), {7, 3, 'h', 0xC3, 0xA9}},
      {"bytes", std::vector<std::uint8_t>{9, 8}, {8, 2, 9, 8}},
      {"int32 list aligned to 4", std::vector<std::int32_t>{1}, {9, 1, 0, 0, 1, 0, 0, 0}},
      {"float64 list aligned to 8",
       std::vector<double>{0.0},
       {11, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"list", EngineList{true, EngineValue()}, {12, 2, 1, 0}},
      {"map in the sender's order",
       EngineMap{{EngineValue("b"), std::int32_t{1}}, {EngineValue("a"), EngineValue()}},
       {13, 2, 7, 1, 'b', 3, 1, 0, 0, 0, 7, 1, 'a', 0}},
  };
  return cases;
}

TEST(StandardCodecTest, EncodesEachTypeInTheCodecsLayoutAndDecodesItBack) {
  for (const EncodingCase& c : EncodingCases()) {
    // The bytes are compared first, because a round trip alone would also pass if both directions
    // shared the same wrong layout.
    EXPECT_EQ(EncodeValue(c.value), c.bytes) << c.name;
    EXPECT_EQ(DecodeValue(c.bytes), c.value) << c.name;
  }
}

TEST(StandardCodecTest, SizesTakeOneThreeOrFiveBytes) {
  // The sizes sit on both sides of each boundary. 253 fits in a single size byte, 254 and 65535
  // take a marker and two bytes, and 65536 takes a marker and four bytes.
  for (const std::size_t size :
       {std::size_t{253}, std::size_t{254}, std::size_t{65535}, std::size_t{65536}}) {
    const EngineValue value = std::string(size, 'x');
    const Bytes bytes = EncodeValue(value);
    const std::size_t header = size < 254 ? 1 : size <= 65535 ? 3 : 5;
    // The leading 1 is the type byte: a text of 254 bytes gives 1 + 3 + 254 = 258, one of 65536
    // bytes gives 1 + 5 + 65536 = 65542.
    EXPECT_EQ(bytes.size(), 1 + header + size) << size;
    EXPECT_EQ(DecodeValue(bytes), value) << size;
  }
}

TEST(StandardCodecTest, RefusesMessagesOutOfLayout) {
  // A size read from the message must be checked against the bytes that are left. In the last
  // entry 254 announces a two-byte size, 0xFFFF, and no item follows it.
  const std::vector<Bytes> broken = {
      {},                     // nothing
      {3, 1, 2},              // an int32 cut short
      {7, 5, 'a'},            // a string longer than the message
      {9, 200, 0, 0, 1},      // a list longer than the message
      {99},                   // no such type
      {1, 1},                 // bytes after the value
      {12, 254, 0xFF, 0xFF},  // a list of 65535 values with none there
  };
  for (const Bytes& bytes : broken) EXPECT_THROW(DecodeValue(bytes), CodecError);
  // Deep nesting is refused, not followed.
  Bytes deep(1000, 12);
  // The bytes become 12, 1, 12, 1 and so on: a list of one item whose item is again a list of one
  // item, 500 levels in all.
  for (std::size_t i = 1; i < deep.size(); i += 2) deep[i] = 1;
  EXPECT_THROW(DecodeValue(deep), CodecError);
}

TEST(StandardCodecTest, MethodCallKeepsAbsentArgumentsApartFromNull) {
  // The optional keeps "no arguments" apart from a null argument; the encoded calls must differ,
  // or the receiver could not tell which was sent.
  const EngineMethodCall absent{"isRunning", std::nullopt};
  const EngineMethodCall null{"isRunning", EngineValue()};
  EXPECT_NE(EncodeMethodCall(absent), EncodeMethodCall(null));
  EXPECT_FALSE(DecodeMethodCall(EncodeMethodCall(absent)).arguments.has_value());
  const EngineMethodCall decoded = DecodeMethodCall(EncodeMethodCall(null));
  ASSERT_TRUE(decoded.arguments.has_value());
  EXPECT_TRUE(decoded.arguments->IsNull());
  // A lone integer is a well-formed value but no method call, which has to begin with the method's
  // name.
  EXPECT_THROW(DecodeMethodCall(EncodeValue(std::int32_t{1})), CodecError);
}

TEST(StandardCodecTest, EnvelopesCarrySuccessErrorAndNotImplemented) {
  const EngineMethodResponse success = DecodeEnvelope(EncodeSuccessEnvelope(std::int64_t{5}));
  EXPECT_EQ(success.kind, EngineMethodResponse::Kind::kSuccess);
  EXPECT_EQ(success.value, EngineValue(std::int64_t{5}));

  const EngineMethodResponse error =
      DecodeEnvelope(EncodeErrorEnvelope("CANCELLED", "Windows app is closing", EngineValue()));
  EXPECT_EQ(error.kind, EngineMethodResponse::Kind::kError);
  EXPECT_EQ(error.errorCode, "CANCELLED");
  EXPECT_EQ(error.errorMessage, "Windows app is closing");
  EXPECT_TRUE(error.errorDetails.IsNull());

  // An empty reply means not implemented, so it is an answer of its own and not a broken envelope.
  EXPECT_EQ(DecodeEnvelope({}).kind, EngineMethodResponse::Kind::kNotImplemented);
  // The standard method codec opens an envelope with 0 for success or 1 for an error; 2 is
  // neither.
  EXPECT_THROW(DecodeEnvelope(Bytes{2, 0}), CodecError);
}

// Gives each test a fresh messenger and collects the replies of its calls. The messenger is held
// by pointer so that a test can destroy it while channels and pending results still exist.
class EngineChannelTest : public ::testing::Test {
 protected:
  // Returns a copy of all replies collected so far, not only those of this call. A handler that
  // keeps its result adds nothing yet; its reply would reach the list later through the captured
  // fixture.
  std::vector<EngineMethodResponse> Invoke(EngineMethodChannel& channel, EngineMethodCall call) {
    channel.InvokeMethod(call, [this](const EngineMethodResponse& r) { responses.push_back(r); });
    return responses;
  }

  std::unique_ptr<EngineMessenger> messenger = std::make_unique<EngineMessenger>();
  std::vector<EngineMethodResponse> responses;
};

TEST_F(EngineChannelTest, HandlerGetsTheCallAndAnswersOnce) {
  EngineMethodChannel host(*messenger, "device_identity");
  EngineMethodChannel app(*messenger, "device_identity");
  std::optional<EngineMethodCall> seen;
  host.SetMethodCallHandler(
      [&](const EngineMethodCall& call, std::unique_ptr<EngineMethodResult> result) {
        seen = call;
        // The first answer settles the call; the error after it must be dropped, which the single
        // response below confirms.
        result->Success("guid");
        result->Error("LATE", "ignored");
      });
  Invoke(app, {"getWindowsDeviceId", EngineMap{{EngineValue("k"), true}}});
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->method, "getWindowsDeviceId");
  EXPECT_EQ(*seen->arguments, (EngineValue(EngineMap{{EngineValue("k"), true}})));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].value, EngineValue("guid"));
}

TEST_F(EngineChannelTest, NoHandlerOrARemovedOneIsNotImplemented) {
  EngineMethodChannel app(*messenger, "v2ray");
  Invoke(app, {"isRunning", std::nullopt});
  {
    // The handler goes with this channel at the end of the block, so the second call finds none,
    // just like the first one.
    EngineMethodChannel host(*messenger, "v2ray");
    host.SetMethodCallHandler(
        [](const EngineMethodCall&, std::unique_ptr<EngineMethodResult> r) { r->Success(); });
  }
  Invoke(app, {"isRunning", std::nullopt});
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].kind, EngineMethodResponse::Kind::kNotImplemented);
  EXPECT_EQ(responses[1].kind, EngineMethodResponse::Kind::kNotImplemented);
}

TEST_F(EngineChannelTest, ALateAnswerAfterTheMessengerIsGoneIsDropped) {
  auto host = std::make_unique<EngineMethodChannel>(*messenger, "v2ray");
  std::unique_ptr<EngineMethodResult> held;
  host->SetMethodCallHandler(
      [&](const EngineMethodCall&, std::unique_ptr<EngineMethodResult> r) { held = std::move(r); });
  EngineMethodChannel app(*messenger, "v2ray");
  Invoke(app, {"start", std::nullopt});
  ASSERT_TRUE(held);
  // The result is still held here, so its answer comes when there is no messenger left to carry
  // it. It must neither crash nor reach the caller's callback.
  messenger.reset();
  held->Success(true);
  // The channel outlives its messenger at program exit.
  host.reset();
  EXPECT_TRUE(responses.empty());
}

// A channel value beside the JSON it must become, with a name that labels a failed expectation.
struct JsonCase {
  const char* name;
  EngineValue value;
  json expected;
};

TEST(EngineValueJsonTest, ChannelValuesBecomeJsonAsTheBridgeSendsThem) {
  // Both integer widths become plain JSON numbers; 1 << 40 does not fit in 32 bits and so shows
  // that the wide one is not cut.
  const std::vector<JsonCase> cases = {
      {"null", EngineValue(), nullptr},
      {"bool", true, true},
      {"int32", std::int32_t{7}, 7},
      {"int64", std::int64_t{1} << 40, std::int64_t{1} << 40},
      {"double", 0.5, 0.5},
      {"string", "a", "a"},
      {"list", EngineList{std::int32_t{1}, "x"}, json::array({1, "x"})},
      {"map", EngineMap{{EngineValue("config_data"), "{}"}}, json{{"config_data", "{}"}}},
  };
  for (const JsonCase& c : cases) EXPECT_EQ(EngineValueToJson(c.value), c.expected) << c.name;
}

TEST(EngineValueJsonTest, TypedListsAndNonStringKeysAreRefused) {
  const std::vector<EngineValue> typed = {
      std::vector<std::uint8_t>{1}, std::vector<std::int32_t>{1}, std::vector<std::int64_t>{1},
      std::vector<float>{1}, std::vector<double>{1}};
  for (const EngineValue& value : typed) {
    // Wrapped in a map, so the refusal has to come up from a nested value and not only from the
    // outermost one.
    const EngineValue nested = EngineMap{{EngineValue("data"), value}};
    // Caught by hand because the text is checked as well as the type.
    try {
      EngineValueToJson(nested);
      ADD_FAILURE() << "converted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Unsupported Windows method argument");
    }
  }
  // Keys are read as strings, so an integer key ends in the variant's own exception instead of the
  // refusal text above.
  EXPECT_THROW(EngineValueToJson(EngineMap{{std::int32_t{1}, true}}), std::bad_variant_access);
}

TEST(EngineValueJsonTest, RepliesBecomeChannelValuesWithSixtyFourBitIntegers) {
  EXPECT_EQ(JsonToEngineValue(json::parse("5")), EngineValue(std::int64_t{5}));
  // 18446744073709551615 is 2^64 - 1, which the parser keeps as an unsigned number; as a signed
  // 64-bit integer the same bits are -1.
  EXPECT_EQ(JsonToEngineValue(json::parse("18446744073709551615")), EngineValue(std::int64_t{-1}));
  // The JSON object sorts its keys, so "a" comes first in the engine's map although "b" was
  // written first.
  EXPECT_EQ(JsonToEngineValue(json::parse(R"({"b":[true,null],"a":1.5})")),
            (EngineValue(EngineMap{{EngineValue("a"), 1.5},
                                   {EngineValue("b"), EngineList{true, EngineValue()}}})));
}

// Reads one JSON object a line. The "ms" field is removed so that whole events can be compared
// with fixed objects; a line that is not complete JSON throws and fails the test.
std::vector<json> ReadEvents(const std::filesystem::path& path) {
  std::vector<json> events;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    json event = json::parse(line);
    event.erase("ms");
    events.push_back(event);
  }
  return events;
}

TEST(ScriptDriverTest, RunsWholeLinesAsTheyArriveAndWritesTheReplies) {
  os::fake::TempDir folder;
  const auto script = folder.Path() / "script";
  const auto events = folder.Path() / "events";
  EngineMessenger messenger;
  EngineMethodChannel host(messenger, "v2ray");
  // Keeps the "later" result past the driver's end, so that the test can answer it when nobody is
  // left to write the reply.
  std::vector<std::unique_ptr<EngineMethodResult>> held;
  host.SetMethodCallHandler(
      [&](const EngineMethodCall& call, std::unique_ptr<EngineMethodResult> result) {
        if (call.method == "later") {
          held.push_back(std::move(result));
        } else {
          // A call without arguments answers with "none", which makes the missing "args" of call 2
          // visible in its reply.
          result->Success(EngineMap{{EngineValue("args"), call.arguments.value_or("none")}});
        }
      });
  int closes = 0;
  ScriptDriver::Actions actions;
  actions.close = [&] { ++closes; };
  actions.post = [](unsigned, std::uintptr_t, std::uintptr_t) {};
  // Held by pointer so that the test can end the driver while the messenger and a pending result
  // live on.
  auto driver = std::make_unique<ScriptDriver>(script, events);

  // A line without its end waits for it.
  std::ofstream(script) << R"({"id":1,"channel":"v2ray","method":"now","args":{"a":1}})"
                        << "\n"
                        << R"({"id":2,"channel":"v2ray","method":"now"})"
                        << "\n"
                        << "not json\n"
                        << R"({"post":5})"
                        << "\n"
                        << R"({"id":3,"channel":"v2ray","meth)";
  // Runs the four complete lines. The cut fifth line is kept until its rest arrives, when "meth"
  // and "od" join to "method" and call 3 can run.
  driver->Poll(messenger, actions);
  // Opened for appending; the default mode would empty the script that the driver has already
  // partly read.
  std::ofstream(script, std::ios::app) << R"(od":"later"})"
                                       << "\n"
                                       << R"({"close":true})"
                                       << "\n";
  driver->Poll(messenger, actions);
  // Nothing new has arrived, so this poll must run nothing again: the close count stays at 1 and
  // the event count at seven.
  driver->Poll(messenger, actions);
  EXPECT_EQ(closes, 1);

  // A line that is not JSON is reported as it is read, one that cannot run as it runs.
  const std::vector<json> written = ReadEvents(events);
  // Seven events: two for the bad lines, two each for calls 1 and 2, which are answered at once,
  // and one for call 3, whose reply is held back. The assertion also guards the indexing below.
  ASSERT_EQ(written.size(), 7u);
  EXPECT_EQ(written[0]["event"], "bad_line");
  EXPECT_EQ(written[1], (json{{"event", "call"}, {"id", 1}}));
  EXPECT_EQ(
      written[2],
      (json{
          {"event", "reply"}, {"id", 1}, {"kind", "success"}, {"value", {{"args", {{"a", 1}}}}}}));
  EXPECT_EQ(written[4]["value"], (json{{"args", "none"}}));
  EXPECT_EQ(written[5]["event"], "bad_line");
  EXPECT_EQ(written[6], (json{{"event", "call"}, {"id", 3}}));

  // A reply after the driver is gone writes nothing.
  driver.reset();
  ASSERT_EQ(held.size(), 1u);
  held[0]->Success(true);
  EXPECT_EQ(ReadEvents(events).size(), 7u);
}

}  // namespace
}  // namespace tovi::host::engine
