/*
 * Decodes the bytes in one pass, then asks the decoder whether any were malformed.
 */
#include "utils/strict_utf8.h"

#include <QStringDecoder>

namespace tovi::app {

std::optional<QString> decodeUtf8Strict(const QByteArray& bytes) {
  QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom |
                                                  QStringConverter::Flag::Stateless);
  // The conversion to QString runs the decoding; until then hasError() has nothing to report.
  QString text = utf8(bytes);
  if (utf8.hasError()) return std::nullopt;
  return text;
}

}  // namespace tovi::app
