/*
 * Cuts a line to a byte limit by adding up each character's UTF-8 size over the UTF-16 units,
 * without encoding the text.
 */
#include "services/probe_line.h"

namespace tovi::app {
namespace {

constexpr qsizetype kServiceLineLimitBytes = 512;

}  // namespace

QString ProbeLine::fit(const QString& line) {
  qsizetype bytes = 0;
  qsizetype units = 0;
  while (units < line.size()) {
    const char16_t unit = line.at(units).unicode();
    qsizetype width = 1;
    qsizetype size = 3;
    if (unit < 0x80) {
      size = 1;
    } else if (unit < 0x800) {
      size = 2;
    } else if (QChar::isHighSurrogate(unit) && units + 1 < line.size() &&
               line.at(units + 1).isLowSurrogate()) {
      width = 2;
      size = 4;
    }
    // At 511 bytes a two-byte character would make 513, so the cut falls before it.
    if (bytes + size > kServiceLineLimitBytes) return line.left(units);
    bytes += size;
    units += width;
  }
  return line;
}

}  // namespace tovi::app
