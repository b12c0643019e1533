// A probe or timing line as the service takes it into its native log: the service refuses a line
// longer than 512 UTF-8 bytes, so a longer one is cut to fit before it is sent.
#pragma once

#include <QString>

namespace tovi::app {

class ProbeLine {
 public:
  // The longest beginning of the line that fits 512 UTF-8 bytes, never ending inside a
  // character. A lone surrogate counts as the three bytes of the replacement character it is
  // sent as.
  static QString fit(const QString& line);
};

}  // namespace tovi::app
