/*
 * Checks the conversion between channel values and JSON in both directions. Tables of pairs drive
 * ChannelValueToJson, one for values it converts and one for values it must refuse with an exact
 * text. JsonToChannelValue is checked value by value, because there the resulting Qt type matters
 * as well as the content.
 */
#include "tovi/host/channel_json.h"

#include <gtest/gtest.h>

#include <QVariantList>
#include <QVariantMap>

#include <vector>

#include "tovi/channel/channel_value.h"

namespace tovi::host {
namespace {

using nlohmann::json;

TEST(ChannelValueToJsonTest, CodecValues) {
  // Lists and maps are converted through to their items. The last entry is the channel's own map
  // type with a string key, which must give the same kind of JSON object as a QVariantMap.
  const std::vector<std::pair<QVariant, json>> cases = {
      {QVariant(), nullptr},
      {QVariant(true), true},
      {QVariant(qint32{-7}), -7},
      {QVariant(qint64{1} << 40), std::int64_t{1} << 40},
      {QVariant(0.25), 0.25},
      {QVariant(QString::fromUtf8("Привет")), "Привет"},
      {QVariant(QVariantList{1, QString("a"), QVariant()}), json::array({1, "a", nullptr})},
      {QVariant(QVariantMap{{"action", "start"}, {"timeoutMs", "20000"}}),
       {{"action", "start"}, {"timeoutMs", "20000"}}},
      {QVariant::fromValue(channel::ChannelMap{{QString("k"), QVariant(1)}}), {{"k", 1}}},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(ChannelValueToJson(value), expected) << expected.dump();
  }
}

TEST(ChannelValueToJsonTest, RefusedValues) {
  // The nested entry shows that a byte array inside a list inside a map refuses the whole value.
  // The integer key fails with the variant's own exception, whose text depends on the standard
  // library and is therefore taken from a fresh exception.
  const std::vector<std::pair<QVariant, std::string>> cases = {
      {QVariant(QByteArray("ab")), "Unsupported Windows method argument"},
      {QVariant::fromValue(channel::ChannelInt32List{1}), "Unsupported Windows method argument"},
      {QVariant::fromValue(channel::ChannelInt64List{1}), "Unsupported Windows method argument"},
      {QVariant::fromValue(channel::ChannelFloat32List{1}), "Unsupported Windows method argument"},
      {QVariant::fromValue(channel::ChannelFloat64List{1}), "Unsupported Windows method argument"},
      {QVariant(QStringList{"a"}), "Unsupported Windows method argument"},
      {QVariant(QVariantMap{{"nested", QVariantList{QByteArray("x")}}}),
       "Unsupported Windows method argument"},
      {QVariant::fromValue(channel::ChannelMap{{QVariant(1), QVariant(2)}}),
       std::bad_variant_access().what()},
  };
  for (const auto& [value, text] : cases) {
    // The two refusals throw different exception types, so the catch takes their common base and
    // the text tells them apart.
    try {
      ChannelValueToJson(value);
      ADD_FAILURE() << "no exception for " << value.metaType().name();
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), text) << value.metaType().name();
    }
  }
}

TEST(JsonToChannelValueTest, ReplyValues) {
  EXPECT_FALSE(JsonToChannelValue(nullptr).isValid());
  EXPECT_EQ(JsonToChannelValue(true), QVariant(true));
  // The JSON parser stores 5 as an unsigned number and -5 as a signed one; both must come out as
  // 64-bit signed values.
  const QVariant five = JsonToChannelValue(json::parse("5"));
  // QVariant compares numbers of different types by value, so the type id is checked on its own.
  EXPECT_EQ(five.metaType().id(), QMetaType::LongLong);
  EXPECT_EQ(five.toLongLong(), 5);
  EXPECT_EQ(JsonToChannelValue(json::parse("-5")).metaType().id(), QMetaType::LongLong);
  EXPECT_EQ(JsonToChannelValue(json::parse("2.5")), QVariant(2.5));
  EXPECT_EQ(JsonToChannelValue("é"), QVariant(QString::fromUtf8("é")));
  const QVariant map =
      JsonToChannelValue(json::parse(R"({"download_bytes":12,"list":[1,"a",null],"up":false})"));
  ASSERT_EQ(map.metaType().id(), QMetaType::QVariantMap);
  EXPECT_EQ(map.toMap().value("download_bytes").metaType().id(), QMetaType::LongLong);
  // Three items mean that the null kept its place in the list.
  EXPECT_EQ(map.toMap().value("list").toList().size(), 3);
  EXPECT_FALSE(map.toMap().value("up").toBool());
}

}  // namespace
}  // namespace tovi::host
