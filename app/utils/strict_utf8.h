// UTF-8 decoding that fails on malformed input (QString::fromUtf8 never does).
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tovi::app {

// The text, or none when the bytes are not well-formed UTF-8 (a cut sequence at the end
// included). A byte-order mark is kept as a character.
std::optional<QString> decodeUtf8Strict(const QByteArray& bytes);

}  // namespace tovi::app
