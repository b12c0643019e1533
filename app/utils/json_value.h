// The application module's JSON value. An ordered object keeps the key order that bodies and
// records are written in, and numbers keep whether they were sent with a fraction (443 versus
// 443.0), which the records' reading rules depend on; Qt's own JSON keeps neither.
#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

namespace tovi::app {

using Json = nlohmann::ordered_json;

// Parses UTF-8 JSON text; throws Json::parse_error on text that is not JSON.
Json parseJson(const QByteArray& utf8);
Json parseJson(const QString& text);
// Compact JSON text, non-ASCII as UTF-8.
QByteArray encodeJson(const Json& value);

// The value as the backend's own language prints it: a text unchanged, 5 as "5", 5.0 as "5.0",
// true, null, a list as "[a, b]", an object as "{k: v}".
QString textForm(const Json& value);

QString toQString(const std::string& utf8);
std::string toStdString(const QString& text);

}  // namespace tovi::app
