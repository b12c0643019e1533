/*
 * Finds right-to-left letters by their Unicode direction class and adds invisible control
 * characters: one mark before a whole text, or a pair around an inserted value.
 */
#include "l10n/bidi_text.h"

namespace tovi::app::bidi {
namespace {

constexpr QChar kRightToLeftMark(0x200F);
constexpr QChar kFirstStrongIsolate(0x2068);
constexpr QChar kPopDirectionalIsolate(0x2069);

}  // namespace

bool hasRightToLeftLetters(QStringView text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    char32_t code = text[i].unicode();
    // A letter beyond 16 bits is stored as two units, which must be combined before its direction
    // can be looked up.
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      code = QChar::surrogateToUcs4(text[i], text[i + 1]);
      ++i;
    }
    const QChar::Direction direction = QChar::direction(code);
    if (direction == QChar::DirR || direction == QChar::DirAL) return true;
  }
  return false;
}

QString withOwnBase(const QString& text) {
  // Checking for a leading mark keeps a repeated call from adding a second one.
  if (text.isEmpty() || text.front() == kRightToLeftMark || !hasRightToLeftLetters(text)) {
    return text;
  }
  return kRightToLeftMark + text;
}

QString isolate(const QString& value) {
  if (value.isEmpty()) return value;
  return kFirstStrongIsolate + value + kPopDirectionalIsolate;
}

QString joined(const QString& prefix, const QString& value) {
  return prefix + isolate(value);
}

}  // namespace tovi::app::bidi
