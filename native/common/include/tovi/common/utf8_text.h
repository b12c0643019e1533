// Text that can reach a service reply, kept as valid UTF-8 whatever it was made from: an
// exception's text may quote a cut sequence of its input, and a reply that carried it could not
// be written.
#pragma once

#include <string>
#include <string_view>

#include "tovi/common/utf.h"

namespace tovi {

class Utf8Text {
 public:
  Utf8Text() = default;
  // Every ill-formed byte becomes U+FFFD.
  Utf8Text& operator=(std::string_view text) {
    text_ = RepairUtf8(text);
    return *this;
  }

  void clear() { text_.clear(); }
  bool empty() const { return text_.empty(); }
  operator const std::string&() const { return text_; }
  operator std::string_view() const { return text_; }

 private:
  std::string text_;
};

}  // namespace tovi
