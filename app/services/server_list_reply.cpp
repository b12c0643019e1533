#include "services/server_list_reply.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "exceptions/type_error.h"
#include "model/vpn_server_reading.h"
#include "utils/json_value.h"

namespace tovi::app {
namespace {

// The containers the reader walks itself; a container below them is built when a record's
// field reads it, else skipped.
enum class Level { rootObject, list, entry };

// The parse's handler (nlohmann's SAX interface). Every value lands where the parsed value
// would hold it: a key given twice in an object replaces the earlier value in its place.
class ListReader {
 public:
  ListReader(std::string_view listKey, ServerListReply& reply)
      : listKey_(listKey), reply_(reply), members_(pool_) {}

  bool listFound() const { return listFound_; }

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool value) { return scalar(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return scalar(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return scalar(Json(value)); }
  bool number_float(Json::number_float_t value, const std::string& /*text*/) {
    return scalar(Json(value));
  }
  bool string(std::string& value) {
    // A record's member, the most common value: read without a JSON value of its own.
    if (skipped_ == 0 && building_.empty() && !levels_.empty() && levels_.back() == Level::entry) {
      if (selected_) members_.readText(value);
      return true;
    }
    return scalar(Json(value));
  }
  bool binary(Json::binary_t& /*value*/) { return true; }  // not in JSON text
  bool start_object(std::size_t /*size*/) { return open(Json::value_t::object); }
  bool start_array(std::size_t /*size*/) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& key) {
    if (skipped_ > 0) return true;
    if (!building_.empty()) {
      member_ = &(*building_.back())[key];
      return true;
    }
    if (levels_.back() == Level::rootObject) {
      atList_ = key == listKey_;
    } else {
      selected_ = members_.select(key);
    }
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const Json::exception& error) {
    reply_.shape = ServerListReply::Shape::notJson;
    reply_.error = error.what();
    return false;
  }

 private:
  bool failed() const { return reply_.notAnObject || reply_.recordFailure; }

  bool scalar(Json value) {
    if (skipped_ > 0) return true;
    if (!building_.empty()) {
      place(std::move(value));
      return true;
    }
    // A value that is neither an object nor an array holds no list.
    if (levels_.empty()) return true;
    switch (levels_.back()) {
      case Level::rootObject:
        if (atList_) listGone();
        break;
      case Level::list:
        notAnObject(value);
        break;
      case Level::entry:
        if (selected_) members_.read(value);
        break;
    }
    return true;
  }

  bool open(Json::value_t type) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    if (!building_.empty()) {
      building_.push_back(place(Json(type)));
      return true;
    }
    const bool object = type == Json::value_t::object;
    if (levels_.empty()) {
      levels_.push_back(object ? Level::rootObject : Level::list);
      if (!object) listBegins();
      return true;
    }
    switch (levels_.back()) {
      case Level::rootObject:
        if (atList_ && !object) {
          listBegins();
          levels_.push_back(Level::list);
          return true;
        }
        if (atList_) listGone();
        break;
      case Level::list:
        if (!object) {
          notAnObject(Json(type));
        } else if (!failed()) {
          // Once an entry has failed, the list fails whatever the other records hold.
          members_.begin();
          selected_ = false;
          levels_.push_back(Level::entry);
          return true;
        }
        break;
      case Level::entry:
        if (selected_) {
          built_ = Json(type);
          building_.push_back(&built_);
          return true;
        }
        break;
    }
    ++skipped_;
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    if (!building_.empty()) {
      building_.pop_back();
      if (building_.empty()) {
        members_.read(built_);
        built_ = Json();
      }
      return true;
    }
    const Level closed = levels_.back();
    levels_.pop_back();
    if (closed == Level::entry) entryEnds();
    return true;
  }

  // Where the parse of the value being built puts a value; the value there.
  Json* place(Json value) {
    Json& container = *building_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  void listBegins() {
    listFound_ = true;
    reply_.servers.clear();
    reply_.notAnObject.reset();
    reply_.recordFailure = nullptr;
  }

  void listGone() {
    listBegins();
    listFound_ = false;
  }

  void notAnObject(const Json& entry) {
    if (!reply_.notAnObject) reply_.notAnObject = entry.type_name();
    // The list fails for its entry whatever its records hold.
    reply_.recordFailure = nullptr;
    reply_.servers.clear();
  }

  void entryEnds() {
    try {
      reply_.servers.push_back(std::make_shared<VpnServer>(members_.finish()));
    } catch (const TypeError&) {
      reply_.recordFailure = std::current_exception();
      reply_.servers.clear();
    }
  }

  const std::string_view listKey_;
  ServerListReply& reply_;
  TextPool pool_;
  VpnServerMembers members_;
  std::vector<Level> levels_;
  // A value of the root object's list key comes next.
  bool atList_ = false;
  bool listFound_ = false;
  // The entry's member being read has a field.
  bool selected_ = false;
  // Depth inside a container that nothing reads.
  std::size_t skipped_ = 0;
  // A field's container value being built, its open containers and the member the next value
  // of an object among them goes to.
  Json built_;
  std::vector<Json*> building_;
  Json* member_ = nullptr;
};

// The text's own reading for plain JSON, the common case, at several times the speed of the
// general parser: it calls the handler as nlohmann's parser would, with the same values, and
// gives up (false) at whatever it does not read exactly as that parser does: an error, an integer
// out of range, deep nesting. The general parser then reads the text anew.
class QuickScan {
 public:
  QuickScan(const char* first, const char* last, ListReader& reader)
      : next_(first), last_(last), reader_(reader) {
    // As the general parser's number reading: the C library's, in the locale's decimal point.
    const lconv* locale = std::localeconv();
    decimalPoint_ =
        locale == nullptr || locale->decimal_point == nullptr ? '.' : *locale->decimal_point;
  }

  bool run() {
    // A byte-order mark is skipped at the start only.
    if (next_ != last_ && Byte(*next_) == 0xEF) {
      if (last_ - next_ < 3 || Byte(next_[1]) != 0xBB || Byte(next_[2]) != 0xBF) return false;
      next_ += 3;
    }
    if (!value(0)) return false;
    skipSpace();
    return next_ == last_;
  }

 private:
  // Deeper nesting is left to the general parser, which keeps no depth on the stack.
  static constexpr int kDeepest = 64;

  static unsigned Byte(char c) { return static_cast<unsigned char>(c); }

  void skipSpace() {
    while (next_ != last_ &&
           (*next_ == ' ' || *next_ == '\n' || *next_ == '\r' || *next_ == '\t')) {
      ++next_;
    }
  }

  // Skips space; false at the end of the text.
  bool more() {
    skipSpace();
    return next_ != last_;
  }

  bool value(int depth) {
    if (!more()) return false;
    switch (*next_) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string(text_) && reader_.string(text_);
      case 't':
        return word("true") && reader_.boolean(true);
      case 'f':
        return word("false") && reader_.boolean(false);
      case 'n':
        return word("null") && reader_.null();
      default:
        return number();
    }
  }

  bool object(int depth) {
    if (depth > kDeepest) return false;
    ++next_;
    reader_.start_object(kUnknownSize);
    if (!more()) return false;
    if (*next_ == '}') {
      ++next_;
      return reader_.end_object();
    }
    for (;;) {
      if (!more() || *next_ != '"' || !string(text_) || !reader_.key(text_)) return false;
      if (!more() || *next_ != ':') return false;
      ++next_;
      if (!value(depth) || !more()) return false;
      if (*next_ == '}') {
        ++next_;
        return reader_.end_object();
      }
      if (*next_ != ',') return false;
      ++next_;
    }
  }

  bool array(int depth) {
    if (depth > kDeepest) return false;
    ++next_;
    reader_.start_array(kUnknownSize);
    if (!more()) return false;
    if (*next_ == ']') {
      ++next_;
      return reader_.end_array();
    }
    for (;;) {
      if (!value(depth) || !more()) return false;
      if (*next_ == ']') {
        ++next_;
        return reader_.end_array();
      }
      if (*next_ != ',') return false;
      ++next_;
    }
  }

  bool word(std::string_view text) {
    if (static_cast<std::size_t>(last_ - next_) < text.size() ||
        std::string_view(next_, text.size()) != text) {
      return false;
    }
    next_ += text.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    const char* const start = next_;
    const bool negative = *next_ == '-';
    if (negative) ++next_;
    if (next_ == last_ || !IsDigit(*next_)) return false;
    if (*next_ == '0') {
      ++next_;
    } else {
      skipDigits();
    }
    bool whole = true;
    if (next_ != last_ && *next_ == '.') {
      whole = false;
      ++next_;
      if (next_ == last_ || !IsDigit(*next_)) return false;
      skipDigits();
    }
    if (next_ != last_ && (*next_ == 'e' || *next_ == 'E')) {
      whole = false;
      ++next_;
      if (next_ != last_ && (*next_ == '+' || *next_ == '-')) ++next_;
      if (next_ == last_ || !IsDigit(*next_)) return false;
      skipDigits();
    }
    if (whole) return wholeNumber(start + (negative ? 1 : 0), next_, negative);
    // The general parser's conversion, on the text it would give it.
    number_.assign(start, next_);
    if (decimalPoint_ != '.') std::replace(number_.begin(), number_.end(), '.', decimalPoint_);
    char* end = nullptr;
    const double value = std::strtod(number_.c_str(), &end);
    if (end != number_.c_str() + number_.size() || !std::isfinite(value)) return false;
    number_.assign(start, next_);
    return reader_.number_float(value, number_);
  }

  // An integer that fits the general parser's unsigned (not negative) or signed (negative) type;
  // the parser reads any other as a floating-point number, which is left to it.
  bool wholeNumber(const char* digits, const char* end, bool negative) {
    constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t magnitude = 0;
    for (const char* digit = digits; digit != end; ++digit) {
      const auto figure = static_cast<std::uint64_t>(*digit - '0');
      if (magnitude > (kLargest - figure) / 10) return false;
      magnitude = magnitude * 10 + figure;
    }
    if (!negative) return reader_.number_unsigned(magnitude);
    constexpr auto kMostNegative =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (magnitude > kMostNegative) return false;
    const std::int64_t value = magnitude == kMostNegative ? std::numeric_limits<std::int64_t>::min()
                                                          : -static_cast<std::int64_t>(magnitude);
    return reader_.number_integer(value);
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  void skipDigits() {
    while (next_ != last_ && IsDigit(*next_)) ++next_;
  }

  // A string's value into text, next_ at its opening quote.
  bool string(std::string& text) {
    text.clear();
    ++next_;
    for (;;) {
      const char* run = next_;
      while (next_ != last_ && Byte(*next_) >= 0x20 && Byte(*next_) < 0x80 && *next_ != '"' &&
             *next_ != '\\') {
        ++next_;
      }
      text.append(run, next_);
      if (next_ == last_) return false;
      const unsigned byte = Byte(*next_);
      if (byte == '"') {
        ++next_;
        return true;
      }
      // A control character must be escaped.
      if (byte < 0x20) return false;
      if (byte == '\\') {
        if (!escape(text)) return false;
      } else if (!character(text)) {
        return false;
      }
    }
  }

  // One well-formed UTF-8 sequence of two to four bytes, as RFC 3629 allows them.
  bool character(std::string& text) {
    const unsigned lead = Byte(*next_);
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(last_ - next_) < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned byte = Byte(next_[k]);
      // Only the second byte has a narrower range.
      if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return false;
    }
    text.append(next_, length);
    next_ += length;
    return true;
  }

  bool escape(std::string& text) {
    ++next_;
    if (next_ == last_) return false;
    const char kind = *next_++;
    switch (kind) {
      case '"':
      case '\\':
      case '/':
        text += kind;
        return true;
      case 'b':
        text += '\b';
        return true;
      case 'f':
        text += '\f';
        return true;
      case 'n':
        text += '\n';
        return true;
      case 'r':
        text += '\r';
        return true;
      case 't':
        text += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t point = 0;
    if (!hex(point) || (point >= 0xDC00 && point <= 0xDFFF)) return false;
    if (point >= 0xD800 && point <= 0xDBFF) {
      std::uint32_t low = 0;
      if (last_ - next_ < 2 || next_[0] != '\\' || next_[1] != 'u') return false;
      next_ += 2;
      if (!hex(low) || low < 0xDC00 || low > 0xDFFF) return false;
      point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
    }
    if (point < 0x80) {
      text += static_cast<char>(point);
    } else if (point < 0x800) {
      text += static_cast<char>(0xC0 | (point >> 6));
      text += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      text += static_cast<char>(0xE0 | (point >> 12));
      text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (point >> 18));
      text += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (point & 0x3F));
    }
    return true;
  }

  // Four hex digits after \u.
  bool hex(std::uint32_t& point) {
    if (last_ - next_ < 4) return false;
    for (int k = 0; k < 4; ++k) {
      const char c = *next_++;
      std::uint32_t figure = 0;
      if (c >= '0' && c <= '9') {
        figure = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'A' && c <= 'F') {
        figure = static_cast<std::uint32_t>(c - 'A' + 10);
      } else if (c >= 'a' && c <= 'f') {
        figure = static_cast<std::uint32_t>(c - 'a' + 10);
      } else {
        return false;
      }
      point = point << 4 | figure;
    }
    return true;
  }

  // What the general parser tells of a container's size in JSON text.
  static constexpr auto kUnknownSize = static_cast<std::size_t>(-1);

  const char* next_;
  const char* const last_;
  ListReader& reader_;
  char decimalPoint_ = '.';
  // Reused for every string and number, as the general parser's token.
  std::string text_;
  std::string number_;
};

// The reading's result once the text has been read to its end.
ServerListReply Outcome(ServerListReply read, bool listFound) {
  if (read.shape != ServerListReply::Shape::notJson && listFound) {
    read.shape = ServerListReply::Shape::list;
    return read;
  }
  // What a list that was found held says nothing of a text without one.
  ServerListReply bare;
  bare.shape = read.shape;
  bare.error = std::move(read.error);
  return bare;
}

}  // namespace

std::optional<ServerListReply> quickReadServerListReply(const char* first, const char* last,
                                                        const char* listKey) {
  ServerListReply reply;
  ListReader reader(listKey, reply);
  if (!QuickScan(first, last, reader).run()) return std::nullopt;
  return Outcome(std::move(reply), reader.listFound());
}

ServerListReply readServerListReply(const char* first, const char* last, const char* listKey) {
  if (std::optional<ServerListReply> quick = quickReadServerListReply(first, last, listKey)) {
    return std::move(*quick);
  }
  ServerListReply reply;
  ListReader reader(listKey, reply);
  if (!Json::sax_parse(first, last, &reader)) reply.shape = ServerListReply::Shape::notJson;
  return Outcome(std::move(reply), reader.listFound());
}

}  // namespace tovi::app
