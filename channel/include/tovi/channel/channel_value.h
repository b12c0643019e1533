// The value types a channel carries, those of the standard method codec:
//   null        an invalid QVariant (std::nullptr_t counts as null too)
//   bool, int (32-bit), qlonglong (64-bit), double, QString
//   QVariantList, QVariantMap (string keys), ChannelMap (keys of any channel type)
//   typed lists: QByteArray (bytes), ChannelInt32List, ChannelInt64List, ChannelFloat32List,
//   ChannelFloat64List
// Anything else is a custom value.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QVariant>

namespace tovi::channel {

using ChannelInt32List = QList<qint32>;
using ChannelInt64List = QList<qint64>;
using ChannelFloat32List = QList<float>;
using ChannelFloat64List = QList<double>;
// A map whose keys need not be strings, in the order the caller gave.
using ChannelMap = QList<QPair<QVariant, QVariant>>;

enum class ChannelValueKind {
  kNull,
  kBool,
  kInt32,
  kInt64,
  kDouble,
  kString,
  kList,
  kStringMap,
  kMap,
  kUint8List,
  kInt32List,
  kInt64List,
  kFloat32List,
  kFloat64List,
  kCustom,
};

ChannelValueKind ClassifyChannelValue(const QVariant& value);

}  // namespace tovi::channel
