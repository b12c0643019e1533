/*
 * Turns a byte count into text by trying the units from the largest allowed one downwards and
 * dividing by the first that the count reaches.
 */
#include "providers/byte_text.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "utils/number_text.h"

namespace tovi::app {
namespace {

constexpr double kStep = 1024.0;
constexpr std::array<const char*, 5> kUnits = {" B", " KB", " MB", " GB", " TB"};

}  // namespace

QString byteText(double bytes, int largestStep) {
  for (int step = std::clamp(largestStep, 0, static_cast<int>(kUnits.size()) - 1); step > 0;
       --step) {
    const double unit = std::pow(kStep, step);
    // With 1536 bytes the loop ends at step 1 and gives "1.50 KB".
    if (bytes >= unit) return fixedText(bytes / unit, 2) + QLatin1String(kUnits[step]);
  }
  return fixedText(bytes, 0) + QLatin1String(kUnits[0]);
}

}  // namespace tovi::app
