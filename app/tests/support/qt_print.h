// Readable test failures: Qt's texts, lists and values printed as text.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList& list, std::ostream* out) {
  *out << '[' << list.join(QStringLiteral("; ")).toStdString() << ']';
}

inline void PrintTo(const QVariant& value, std::ostream* out) {
  *out << (value.isValid() ? value.typeName() : "invalid") << ' ' << value.toString().toStdString();
}
