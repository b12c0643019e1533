/*
 * Shortens a value for logs by its length alone, so the result never tells how long the value was.
 */
#include "utils/masked_text.h"

namespace tovi::app {
namespace {

constexpr qsizetype kShownEnds = 4;
// Twice kShownEnds, so the two shown ends never overlap: 9 characters still hide one.
constexpr qsizetype kFullyHidden = 8;

}  // namespace

QString maskValue(const QString& value) {
  if (value.isEmpty()) return QStringLiteral("null");
  if (value.size() <= kFullyHidden) return QStringLiteral("***");
  return value.left(kShownEnds) + QStringLiteral("***") + value.right(kShownEnds);
}

}  // namespace tovi::app
