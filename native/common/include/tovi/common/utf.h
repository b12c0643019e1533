// Strict conversion between UTF-16 and UTF-8: ill-formed input is refused, never replaced.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovi {

// Raises "Invalid Unicode text" for an unpaired surrogate.
std::string ToUtf8(std::u16string_view text);
// Raises "Invalid UTF-8 text" for an ill-formed sequence (overlong forms, encoded surrogates,
// values past U+10FFFF, truncated sequences).
std::u16string ToUtf16(std::string_view text);

// Length of the well-formed UTF-8 sequence at the start of `text`; 0 when it is ill-formed or
// `text` is empty.
std::size_t WellFormedUtf8Length(std::string_view text);
// Replaces each ill-formed byte with U+FFFD, so that the text can always be written as JSON.
std::string RepairUtf8(std::string_view text);

// A path as UTF-8 text (for log lines and messages).
std::string PathToUtf8(const std::filesystem::path& path);

#ifdef _WIN32
// Windows wide strings are UTF-16.
inline std::string ToUtf8(std::wstring_view text) {
  return ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}
inline std::wstring ToWide(std::string_view text) {
  const std::u16string wide = ToUtf16(text);
  return std::wstring(wide.begin(), wide.end());
}
#endif

}  // namespace tovi
