/*
 * Converts text strictly between UTF-8 and UTF-16, throwing on ill-formed input, and offers a
 * lenient repair for UTF-8 that must not be refused. WellFormedUtf8Length is the one judge of
 * valid UTF-8: ToUtf16 and RepairUtf8 both step through the text by the length it returns and
 * differ in what they do with 0.
 */
#include "tovi/common/utf.h"

#include <stdexcept>

namespace tovi {

namespace {

constexpr const char* kInvalidUnicode = "Invalid Unicode text";
constexpr const char* kInvalidUtf8 = "Invalid UTF-8 text";

bool IsHighSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  if (text.empty()) return out;
  // A unit needs at most three bytes, and a surrogate pair takes four for its two units, so the
  // string never outgrows this.
  out.reserve(text.size() * 3);
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (IsHighSurrogate(unit)) {
      if (i + 1 >= text.size() || !IsLowSurrogate(text[i + 1])) {
        throw std::runtime_error(kInvalidUnicode);
      }
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      const char32_t code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                            (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      AppendUtf8(out, code);
      // The low half is used up; left in place, it would be refused as a lone one.
      ++i;
    } else if (IsLowSurrogate(unit)) {
      throw std::runtime_error(kInvalidUnicode);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

// Returns the byte count of the character at the front, or 0 if the text is empty or ill-formed
// there. The lead byte sets the length and, in four cases, narrows the range of the second byte.
std::size_t WellFormedUtf8Length(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](size_t index) { return static_cast<unsigned char>(text[index]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads below, which trust the length.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return length;
}

std::u16string ToUtf16(std::string_view text) {
  std::u16string out;
  if (text.empty()) return out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t length = WellFormedUtf8Length(text);
    if (length == 0) throw std::runtime_error(kInvalidUtf8);
    const auto byte = [&](size_t index) { return static_cast<unsigned char>(text[index]); };
    constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t code = byte(0) & kLeadBits[length];
    // E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
    for (size_t k = 1; k < length; ++k) code = (code << 6) | (byte(k) & 0x3F);
    if (code >= 0x10000) {
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string RepairUtf8(std::string_view text) {
  constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t length = WellFormedUtf8Length(text);
    if (length == 0) {
      out += kReplacementCharacter;
      // Dropping a single byte keeps a valid character right behind it; a truncated E2 82 becomes
      // two replacement characters.
      text.remove_prefix(1);
    } else {
      out += text.substr(0, length);
      text.remove_prefix(length);
    }
  }
  return out;
}

std::string PathToUtf8(const std::filesystem::path& path) {
#ifdef _WIN32
  return ToUtf8(std::wstring_view(path.native()));
#else
  return path.native();
#endif
}

}  // namespace tovi
