/*
 * Two recursive switches do the work, one over the channel's classification of a QVariant and one
 * over a JSON node's type, rebuilding nested lists and maps element by element. A round trip can
 * change the type: a 32-bit integer returns as a 64-bit one, and a ChannelMap returns as a
 * QVariantMap. A value that cannot be converted, however deeply nested, throws out of the whole
 * conversion, so the caller gets no partial result.
 */
#include "tovi/host/channel_json.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <stdexcept>
#include <variant>

#include "tovi/channel/channel_value.h"

namespace tovi::host {

namespace {

using channel::ChannelValueKind;
using nlohmann::json;

constexpr char kUnsupportedArgumentText[] = "Unsupported Windows method argument";

// The explicit length keeps a NUL inside the text; from the pointer alone the string would end
// there.
std::string Utf8(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

json ChannelValueToJson(const QVariant& value) {
  switch (channel::ClassifyChannelValue(value)) {
    case ChannelValueKind::kNull:
      return nullptr;
    case ChannelValueKind::kBool:
      return value.toBool();
    case ChannelValueKind::kInt32:
      return value.toInt();
    case ChannelValueKind::kInt64:
      return value.toLongLong();
    case ChannelValueKind::kDouble:
      return value.toDouble();
    case ChannelValueKind::kString:
      return Utf8(value.toString());
    case ChannelValueKind::kList: {
      // Made as an array from the start, so an empty list gives [] where a default json would stay
      // null; the maps below give {} likewise.
      json array = json::array();
      for (const QVariant& element : value.toList()) array.push_back(ChannelValueToJson(element));
      return array;
    }
    case ChannelValueKind::kStringMap: {
      json object = json::object();
      const QVariantMap map = value.toMap();
      for (auto it = map.cbegin(); it != map.cend(); ++it) {
        object[Utf8(it.key())] = ChannelValueToJson(it.value());
      }
      return object;
    }
    case ChannelValueKind::kMap: {
      json object = json::object();
      for (const auto& [key, element] : value.value<channel::ChannelMap>()) {
        // Checked before toString(), which would quietly turn an integer key 1 into "1".
        if (channel::ClassifyChannelValue(key) != ChannelValueKind::kString) {
          throw std::bad_variant_access();
        }
        object[Utf8(key.toString())] = ChannelValueToJson(element);
      }
      return object;
    }
    default:
      throw std::invalid_argument(kUnsupportedArgumentText);
  }
}

QVariant JsonToChannelValue(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return QVariant();
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
      return QVariant(static_cast<qlonglong>(value.get<std::int64_t>()));
    case json::value_t::number_unsigned:
      // The JSON parser stores non-negative integers as unsigned: 5 arrives here, -5 in the case
      // above, and both leave as qlonglong.
      return QVariant(static_cast<qlonglong>(value.get<std::uint64_t>()));
    case json::value_t::number_float:
      return value.get<double>();
    case json::value_t::string:
      return QString::fromStdString(value.get_ref<const std::string&>());
    case json::value_t::array: {
      QVariantList list;
      list.reserve(static_cast<qsizetype>(value.size()));
      for (const json& element : value) list.append(JsonToChannelValue(element));
      return list;
    }
    case json::value_t::object: {
      QVariantMap map;
      for (auto it = value.begin(); it != value.end(); ++it) {
        map.insert(QString::fromStdString(it.key()), JsonToChannelValue(it.value()));
      }
      return map;
    }
    default:
      // Binary values and discarded parses never come out of a reply's text.
      throw std::invalid_argument("reply value has no channel type");
  }
}

}  // namespace tovi::host
