// The server list read from its text straight into records gives what the text's parsed value
// gave: the same records, the same shape, the same first failure and the parser's own error
// text, for plain lists, for every odd value a member may hold, and for texts that are not JSON.
#include "services/server_list_reply.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "exceptions/type_error.h"
#include "model/vpn_server_reading.h"
#include "utils/json_value.h"

namespace tovi::app {
namespace {

using Shape = ServerListReply::Shape;

// Both readings look under this one key; the texts below write it out by hand, so a change here
// would make the object rows read as texts without a list.
constexpr char kListKey[] = "servers";

// Every key a record reads, in an order of its own, with values that are not the defaults.
const std::string kEveryField =
    R"({"xhttp_fingerprint":"firefox","xhttp_pin":"p1n","xhttp_alpn":"h2","xhttp_sni":"x.sni",)"
    R"("xhttp_security":"tls","xhttp_mode":"packet-up","xhttp_path":"/p","xhttp_port":"8443",)"
    R"("xhttp_host":"x.host","xhttp_enabled":"TRUE","allow_fragment_fallback":1,)"
    R"("encryption":"none","flow":"xtls-rprx-vision","security":"reality","ptype":"tcp",)"
    R"("uuid":"00000000-0000-4000-8000-000000000001","sni":"www.example.com","available":1.0,)"
    R"("traffic_limit":1000,"traffic_used":" 12 ","server_Payment_type":"free","latency":35,)"
    R"("flag":"DE","country":"Germany","short_id":"0a1b","public_key":"pk\/key",)"
    R"("fingerprint":"chrome","cert_domain":"www.example.com","type":"vless","port":443,)"
    R"("host":"127.0.0.1","name":"Germany \u00e9 1","id":"17"})";

// The reading before the list was streamed: the whole parsed value, its list, the records.
ServerListReply ReadThroughValue(const std::string& text) {
  // A text that is JSON but holds no list returns this reply untouched, so the default shape is
  // the expected answer for such texts as {} or 5.
  ServerListReply reply;
  Json value;
  try {
    value = Json::parse(text);
  } catch (const Json::exception& error) {
    // The base exception class is caught because a failed parse is not always a syntax error: for
    // [1e400] the parser reports a number out of range, and that text must also end up as notJson
    // with its message.
    reply.shape = Shape::notJson;
    reply.error = error.what();
    return reply;
  }
  // Points into value, at the root or at one of its members, so value has to stay alive and
  // unchanged until the last loop below has ended.
  const Json* list = nullptr;
  if (value.is_array()) {
    list = &value;
  } else if (value.is_object()) {
    const auto found = value.find(kListKey);
    // The parser keeps the last value of a repeated key, so {"servers":[{"id":1}],"servers":null}
    // finds null here and counts as having no list.
    if (found != value.end() && found->is_array()) list = &*found;
  }
  if (list == nullptr) return reply;
  reply.shape = Shape::list;
  // The entire list is checked for entries that are not objects before the first record is read.
  // The order matters: [{"id":1,"latency":"35"},7] reports the type name of 7, "number", and no
  // record failure, although the bad latency comes earlier in the text.
  for (const Json& entry : *list) {
    if (!entry.is_object()) {
      reply.notAnObject = entry.type_name();
      return reply;
    }
  }
  // One pool serves the whole list, so that records can share equal texts; a pool made inside the
  // loop could not carry a text from one record to the next.
  TextPool pool;
  for (const Json& entry : *list) {
    try {
      reply.servers.push_back(std::make_shared<VpnServer>(vpnServerFromJson(entry, pool)));
    } catch (const TypeError&) {
      // The records read before the failing one are dropped, so a failure comes with an empty
      // list: if the second of three records fails, the reply has no servers rather than one, and
      // the third is not looked at.
      reply.servers.clear();
      // Keeps the exception alive after the handler ends, which lets FailureText throw it again
      // later.
      reply.recordFailure = std::current_exception();
      return reply;
    }
  }
  return reply;
}

// The end is given by the size and not by a terminator, so a NUL byte inside the text is part of
// what is read.
ServerListReply Read(const std::string& text) {
  return readServerListReply(text.data(), text.data() + text.size(), kListKey);
}

// Exception pointers cannot be compared by what they hold, so the failure is thrown again and
// turned into text. Exceptions other than TypeError share one text, so two different ones would
// compare equal here.
std::string FailureText(const std::exception_ptr& failure) {
  // Rethrowing a null pointer is undefined behaviour, so the case without a failure has to be
  // answered first.
  if (!failure) return "none";
  try {
    std::rethrow_exception(failure);
  } catch (const TypeError& error) {
    return std::string("TypeError: ") + error.what();
  } catch (...) {
    return "another exception";
  }
}

// The two readings of text agree in everything the list's user sees.
void ExpectSameReading(const std::string& text) {
  // Callers run through long tables of texts; the trace names the one at fault in the failure
  // message.
  SCOPED_TRACE(text);
  const ServerListReply expected = ReadThroughValue(text);
  const ServerListReply read = Read(text);
  // A failed ASSERT leaves this function but not the calling test, which goes on with its next
  // text. The casts let the test library print the two shapes as numbers.
  ASSERT_EQ(static_cast<int>(read.shape), static_cast<int>(expected.shape));
  EXPECT_EQ(read.error, expected.error);
  EXPECT_EQ(read.notAnObject, expected.notAnObject);
  EXPECT_EQ(FailureText(read.recordFailure), FailureText(expected.recordFailure));
  // The loop below uses one index for both lists, so a difference in size has to stop the
  // comparison here.
  ASSERT_EQ(read.servers.size(), expected.servers.size());
  for (std::size_t index = 0; index < read.servers.size(); ++index) {
    // Compares the records and not the pointers, which differ because each reading makes its own
    // records.
    EXPECT_TRUE(*read.servers[index] == *expected.servers[index]) << "record " << index;
  }
}

// Repeats open and close depth times around inner: "[", "", "]" and 3 give [[[]]]. With an empty
// close the containers stay open, which makes a text that is cut off.
std::string Nested(const std::string& open, const std::string& inner, const std::string& close,
                   int depth) {
  std::string text;
  for (int level = 0; level < depth; ++level) text += open;
  text += inner;
  for (int level = 0; level < depth; ++level) text += close;
  return text;
}

// The agreement of the two readings would also hold if both were wrong in the same way, so the
// values themselves are checked as well. They cover the conversions: the text "17" becomes the
// number 17, " 12 " loses its blanks, and 1.0, 1 and "TRUE" become true.
TEST(ServerListReplyTest, EveryFieldReachesItsRecord) {
  const std::string text = "{\"servers\":[" + kEveryField + R"(,{"id":2,"available":false}]})";
  ExpectSameReading(text);
  const ServerListReply read = Read(text);
  ASSERT_EQ(read.servers.size(), 2u);
  const VpnServer& server = *read.servers[0];
  EXPECT_EQ(server.id, 17);
  EXPECT_EQ(server.name, QStringLiteral("Germany \u00e9 1"));
  EXPECT_EQ(server.publicKey, QStringLiteral("pk/key"));
  EXPECT_EQ(server.port, 443);
  EXPECT_EQ(server.latency, 35);
  EXPECT_EQ(server.trafficUsed, 12);
  EXPECT_EQ(server.trafficLimit, 1000);
  EXPECT_TRUE(server.available);
  EXPECT_TRUE(server.allowFragmentFallback);
  EXPECT_TRUE(server.xhttpEnabled);
  EXPECT_EQ(server.xhttpPort, 8443);
  EXPECT_EQ(server.xhttpPath, QStringLiteral("/p"));
  EXPECT_EQ(server.xhttpFingerprint, QStringLiteral("firefox"));
  // Absent keys keep what an empty object reads as.
  EXPECT_EQ(*read.servers[1], VpnServer::fromJson(Json::parse(R"({"id":2})")));
  // The text gives no mode for this record, so "auto" can come only from the default.
  EXPECT_EQ(read.servers[1]->xhttpMode, QStringLiteral("auto"));
}

TEST(ServerListReplyTest, EqualTextsOfTheRecordsShareOneCopy) {
  const ServerListReply read =
      Read(R"([{"id":1,"type":"vless","country":"Germany"},{"country":"Germany","type":"vless"}])");
  ASSERT_EQ(read.servers.size(), 2u);
  // Compares the addresses of the characters; comparing the texts would pass for separate copies
  // too. The second record names its keys in the other order, so sharing cannot depend on the
  // place of a member.
  EXPECT_EQ(read.servers[0]->type.constData(), read.servers[1]->type.constData());
  EXPECT_EQ(read.servers[0]->country.constData(), read.servers[1]->country.constData());
}

TEST(ServerListReplyTest, WhereTheListIs) {
  for (const std::string& text : std::vector<std::string>{
           R"([])",
           R"({"servers":[]})",
           R"([{"id":1},{"id":2}])",
           R"({"data":[{"id":1}]})",
           R"({})",
           R"(5)",
           R"("servers")",
           R"(null)",
           R"({"servers":{"id":1}})",
           R"({"servers":null})",
           R"({"servers":"[]"})",
           R"({"data":{"servers":[{"id":1}]}})",
           R"([[{"id":1}]])",
           // A key given twice: its last value.
           R"({"servers":[{"id":1}],"servers":[{"id":2}]})",
           R"({"servers":[{"id":1}],"servers":null})",
           R"({"servers":{"a":[1]},"servers":[{"id":3}]})",
           R"({"servers":[7],"servers":[{"id":3}]})",
           R"({"servers":[{"latency":"1"}],"servers":[{"id":3}]})",
           R"({"servers":[{"id":3}],"servers":[{"latency":"1"}]})",
           R"({"meta":{"servers":[1]},"servers":[{"id":1}],"more":[[{"x":1}],"servers"]})",
       }) {
    // With a repeated key, what an earlier list left behind must go: "servers" given as [7] and
    // then as [{"id":3}] reads as one record without a failure. A "servers" inside another member,
    // such as "meta", is not the list.
    ExpectSameReading(text);
  }
}

TEST(ServerListReplyTest, TheFirstFailureOfTheList) {
  for (const std::string& text : std::vector<std::string>{
           R"([1])",
           R"([{"id":1},"x"])",
           R"([null,[]])",
           R"([[{"id":1}]])",
           R"([{"id":1,"latency":"35"},7])",
           R"([{"id":1,"latency":"35"}])",
           R"([{"latency":3.5}])",
           R"([{"latency":[1]}])",
           R"([{"latency":{"a":1}}])",
           R"([{"latency":true}])",
           R"([{"id":1},{"latency":"x"},{"latency":false}])",
           R"([{"latency":18446744073709551615},{"latency":-1}])",
       }) {
    // Where several entries are wrong, the first one of its kind is reported: [null,[]] names
    // null, and a list whose second and third records both have a bad latency carries the failure
    // of the second.
    ExpectSameReading(text);
  }
}

TEST(ServerListReplyTest, EveryValueAMemberMayHold) {
  for (const std::string& text : std::vector<std::string>{
           // A key given twice, its failure with it.
           R"([{"latency":"35","latency":35}])",
           R"([{"latency":35,"latency":"35"}])",
           R"([{"name":"a","name":"b"}])",
           R"([{"port":"1","port":2}])",
           R"([{"name":{"a":1},"name":"x"}])",
           R"([{"name":"x","name":{"a":1}}])",
           // Containers where texts are read: their text form, in their own key order.
           R"([{"name":{"b":1,"a":[1,2.5,"x",null,true,{"c":{}}]},"host":[],"sni":{}}])",
           R"([{"name":{"a":1,"a":2,"b":3}}])",
           R"([{"name":{"a":1,"b":2,"a":3}}])",
           R"([{"name":[[[]],{"k":[{"z":"\u00e9"}]}]}])",
           // Containers where numbers and flags are read.
           R"([{"port":[443],"available":{"a":1},"xhttp_enabled":["true"],"id":{}}])",
           // Members no record reads.
           R"([{"extra":{"a":[{"b":"\u00e9"}]},"id":5,"more":[1,[2,[3]]],"Name":"x"}])",
           // A key with an escape is the key it spells.
           R"([{"na\u006de":"x","\u0069d":4}])",
           R"([{"name":null,"xhttp_path":null,"xhttp_mode":null,"port":null,"latency":null}])",
           R"([{"available":"1"},{"available":1},{"available":2},{"available":true}])",
           R"([{"xhttp_enabled":"True"},{"xhttp_enabled":"1"},{"xhttp_enabled":1.0}])",
       }) {
    // A repeated member counts by its last value, failures included: latency "35" followed by 35
    // is read without a failure, while the other order fails.
    ExpectSameReading(text);
  }
}

TEST(ServerListReplyTest, Numbers) {
  for (const std::string& text : std::vector<std::string>{
           R"([{"port":443.0,"id":-5,"traffic_used":-0,"traffic_limit":0}])",
           R"([{"port":"443","xhttp_port":" -3 ","id":"+7"}])",
           R"([{"traffic_used":9223372036854775807,"traffic_limit":9223372036854775808}])",
           R"([{"traffic_used":18446744073709551615,"traffic_limit":18446744073709551616}])",
           R"([{"traffic_used":-9223372036854775808,"traffic_limit":-9223372036854775809}])",
           R"([{"name":1.5e3,"host":-0.0,"sni":1E-2,"type":12345678901234567890123}])",
           R"([{"name":1e-400,"host":5e-324,"sni":0.1,"type":1.7976931348623157e308}])",
           R"([{"name":123456789012345678,"host":-1.25E+2,"available":1e0}])",
           R"([{"latency":0},{"latency":-0},{"latency":9223372036854775808}])",
           R"([1e400])",
           R"([{"name":-1e400}])",
       }) {
    // The long numbers sit on both sides of the 64-bit limits: 9223372036854775807 is the largest
    // signed value, 18446744073709551615 the largest unsigned one, and the parser holds a number
    // past them as a floating-point value. 1e400 is too large even for that, so it fails the whole
    // text.
    ExpectSameReading(text);
  }
}

TEST(ServerListReplyTest, Strings) {
  for (const std::string& text : std::vector<std::string>{
           R"([{"name":"a\"b\\c\/d\b\f\n\r\te"}])",
           R"([{"name":"\u00e9\u20AC\ud83d\ude00\u0000x","host":"\uFFFF"}])",
           R"([{"name":"\uD83D"}])",
           R"([{"name":"\uDE00"}])",
           R"([{"name":"\ud83dx"}])",
           R"([{"name":"\ud83d\u0041"}])",
           R"([{"name":"\u12"}])",
           R"([{"name":"\u12g4"}])",
           R"([{"name":"\x"}])",
           R"([{"name":"\)",
           "[{\"name\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \x7f\"}]",
           "[{\"name\":\"\xc0\x80\"}]",
           "[{\"name\":\"\xc1\xbf\"}]",
           "[{\"name\":\"\xe0\x80\x80\"}]",
           "[{\"name\":\"\xed\xa0\x80\"}]",
           "[{\"name\":\"\xf0\x80\x80\x80\"}]",
           "[{\"name\":\"\xf4\x90\x80\x80\"}]",
           "[{\"name\":\"\xf5\x80\x80\x80\"}]",
           "[{\"name\":\"\x80\"}]",
           "[{\"name\":\"\xe2\x82\"}]",
           "[{\"name\":\"\xe2\x82",
           "[{\"name\":\"a\x01\"}]",
           "[{\"name\":\"a\tb\"}]",
           "[{\"na\xc3\xa9me\":\"x\"}]",
       }) {
    // The escapes include surrogate halves, which are valid only as a high one followed by a low
    // one. The raw bytes include UTF-8 that must be refused: overlong forms (c0 80), an encoded
    // surrogate (ed a0 80), a code point past U+10FFFF (f4 90 80 80) and sequences cut short.
    ExpectSameReading(text);
  }
  // A NUL byte inside and outside a string.
  const char inside[] = "[{\"name\":\"a\0b\"}]";
  // Taking one off the array's size drops the terminator the compiler adds but keeps the NUL
  // written in the literal; a string built from the pointer alone would end at that NUL.
  ExpectSameReading(std::string(inside, sizeof inside - 1));
  const char after[] = "[{\"name\":\"ab\"}]\0";
  ExpectSameReading(std::string(after, sizeof after - 1));
}

TEST(ServerListReplyTest, TextsThatAreNotPlainLists) {
  for (const std::string& text : std::vector<std::string>{
           "",
           " ",
           " \n\t\r[ { \"id\" : 1 , \"name\" :\"x\" } ,{ } ]\r\n ",
           "\xef\xbb\xbf[{\"id\":1}]",
           "\xef\xbb[]",
           "\xef[]",
           " \xef\xbb\xbf[]",
           "\f[]",
           "[",
           "[{",
           "[{}",
           "[{\"id\"}]",
           "[{\"id\":}]",
           "[{\"id\":1,}]",
           "[{\"id\" 1}]",
           "[1,]",
           "[,1]",
           "[}",
           "{\"servers\":[]}x",
           "[] []",
           "[]/*note*/",
           "[{'id':1}]",
           "[{id:1}]",
           "{\"servers\" []}",
           "[{\"available\":tru}]",
           "[{\"available\":truex}]",
           "[{\"available\":nul}]",
           "[{\"available\":False}]",
           "[01]",
           "[1.]",
           "[.5]",
           "[-]",
           "[+1]",
           "[1e]",
           "[1e+]",
           "[0x1]",
           "[-01]",
           "[1.5.2]",
           "[Infinity]",
           "[NaN]",
       }) {
    // The error texts are compared too, so the readings must agree on where and why a text fails,
    // not just that it does. A byte order mark counts only when it is complete and at the very
    // start.
    ExpectSameReading(text);
  }
}

// The quick reading takes every plain list itself, escapes, UTF-8 and fractions included: the
// general parser reads each text many times slower.
TEST(ServerListReplyTest, PlainListsAreReadQuickly) {
  for (const std::string& text : std::vector<std::string>{
           "{\"servers\":[" + kEveryField + "]}",
           std::string(R"({"servers":[],"data":{"servers":[1]}})"),
           std::string(R"( [ {"name":"a\"\\\/\b\f\n\r\t\u00e9\u20ac\ud83d\ude00\u0000"} ] )"),
           std::string("\xef\xbb\xbf[{\"name\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}]"),
           std::string(
               R"([{"port":443.0,"traffic_used":18446744073709551615,"id":-9223372036854775808}])"),
           std::string(
               R"([{"name":-1.5e-3,"host":1E+2,"sni":0,"type":-0,"flow":true,"uuid":null}])"),
           std::string(R"([{"name":{"b":[1,{"c":[]}],"a":false},"extra":[[[]]]}])"),
           R"([{"id":1,"extra":)" + Nested("[", "", "]", 62) + "}]",
       }) {
    SCOPED_TRACE(text);
    const std::optional<ServerListReply> quick =
        quickReadServerListReply(text.data(), text.data() + text.size(), kListKey);
    // Comparing the readings cannot show which way a text was read, so this is the check that
    // notices when the quick reading starts to refuse a plain list. The deepest row has 64 levels:
    // the list, the record and 62 arrays.
    ASSERT_TRUE(quick);
    EXPECT_EQ(static_cast<int>(quick->shape), static_cast<int>(Shape::list));
    ExpectSameReading(text);
  }
  // What it leaves to the general parser.
  for (const std::string& text : std::vector<std::string>{
           std::string("[{\"id\":1}"),
           std::string(R"([{"traffic_used":18446744073709551616}])"),
           std::string(R"([{"traffic_used":-9223372036854775809}])"),
           R"([{"id":1,"extra":)" + Nested("[", "", "]", 65) + "}]",
       }) {
    SCOPED_TRACE(text);
    // An empty result means that the text was left alone, not that it is wrong: apart from the
    // first, which is cut off, these are valid JSON. Two hold integers one past the 64-bit limits
    // accepted above, and the last is 67 levels deep.
    EXPECT_FALSE(quickReadServerListReply(text.data(), text.data() + text.size(), kListKey));
  }
}

TEST(ServerListReplyTest, DeepNesting) {
  // The quick reading takes 64 levels and leaves 67 to the general parser. Depth 60 stays below
  // that range even with the few levels the texts add, while 70 and 200 lie beyond it, so both
  // ways are compared.
  for (const int depth : {60, 70, 200}) {
    ExpectSameReading(R"([{"id":1,"extra":)" + Nested("[", R"({"a":1})", "]", depth) + "}]");
    ExpectSameReading(R"([{"id":1,"name":)" + Nested(R"({"k":)", "[]", "}", depth) + "}]");
    ExpectSameReading(Nested("[", R"({"id":1})", "]", depth));
    ExpectSameReading(R"({"servers":)" + Nested("[", "", "]", depth) + "}");
    // The arrays are left open and the closing brace comes while the innermost is still waiting,
    // so this text is not JSON at any of the depths.
    ExpectSameReading(R"([{"id":1,"extra":)" + Nested("[", "", "", depth) + "}]");
  }
}

// Texts near a real list, each a few bytes off: whatever each holds, both readings agree.
TEST(ServerListReplyTest, ListsAFewBytesOff) {
  const std::string list =
      R"({"servers":[)" + kEveryField +
      R"(,{"id":2,"name":{"b":[1,-2.5e1,"\u00e9"],"a":null},"latency":null,"port":"x",)"
      R"("available":true,"extra":[{"servers":[]}]},{"id":-3,"host":"h\tx","latency":"7"}]})";
  // Bytes that matter to a JSON reader: structure, number parts, letters of true, false and null,
  // blanks, control bytes and pieces of UTF-8 sequences. A hexadecimal digit typed straight after
  // one of the \x escapes would become part of it.
  const std::string bytes = "\"\\{}[],:-+.eE0123456789 untrfl\t\n\x01\x7f\xc3\xa9\xed\xf4\xef";
  // The fixed seed repeats the same texts on every run of one build, so a failure can be
  // reproduced. Another compiler or standard library may make different texts from it.
  std::mt19937 random(20240611);
  // Gives an index from 0 to count - 1. The count must not be 0, since the subtraction would wrap
  // round to the largest size.
  const auto pick = [&random](std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
  };
  for (int round = 0; round < 4000; ++round) {
    std::string text = list;
    const std::size_t changes = 1 + pick(3);
    // Erasing could leave nothing to pick a position from, so an empty text ends the changes
    // early.
    for (std::size_t change = 0; change < changes && !text.empty(); ++change) {
      const std::size_t at = pick(text.size());
      switch (pick(4)) {
        case 0:
          text[at] = bytes[pick(bytes.size())];
          break;
        case 1:
          text.erase(at, 1);
          break;
        case 2:
          text.insert(at, 1, bytes[pick(bytes.size())]);
          break;
        default:
          // Copies 1 to 12 bytes from somewhere in the text to another place, which can repeat
          // keys, quotes or brackets. A piece that would run past the end is cut there by substr.
          text.insert(at, text.substr(pick(text.size()), 1 + pick(12)));
          break;
      }
    }
    ExpectSameReading(text);
    // Stops at the first text on which the readings differ; otherwise one fault could be reported
    // for thousands of rounds.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace tovi::app
