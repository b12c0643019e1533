/*
 * Finds a variant's channel kind by its exact type id, without trying any conversion: built-in
 * types in the switch, the typed lists and the pair map by comparison after it.
 */
#include "tovi/channel/channel_value.h"

#include <QMetaType>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <cstddef>

namespace tovi::channel {

ChannelValueKind ClassifyChannelValue(const QVariant& value) {
  // An invalid variant has no type to match and would otherwise end as kCustom. A null QString is
  // still a valid variant and stays kString.
  if (!value.isValid()) return ChannelValueKind::kNull;
  const int type = value.metaType().id();
  switch (type) {
    case QMetaType::Nullptr:
      return ChannelValueKind::kNull;
    case QMetaType::Bool:
      return ChannelValueKind::kBool;
    // Nothing is widened: an unsigned int or a float matches no case and ends as kCustom.
    case QMetaType::Int:
      return ChannelValueKind::kInt32;
    case QMetaType::LongLong:
      return ChannelValueKind::kInt64;
    case QMetaType::Double:
      return ChannelValueKind::kDouble;
    case QMetaType::QString:
      return ChannelValueKind::kString;
    case QMetaType::QVariantList:
      return ChannelValueKind::kList;
    case QMetaType::QVariantMap:
      return ChannelValueKind::kStringMap;
    case QMetaType::QByteArray:
      return ChannelValueKind::kUint8List;
    default:
      break;
  }
  // These ids are given out at run time, when the type is registered, so they cannot be case
  // labels.
  if (type == QMetaType::fromType<ChannelMap>().id()) return ChannelValueKind::kMap;
  if (type == QMetaType::fromType<ChannelInt32List>().id()) return ChannelValueKind::kInt32List;
  if (type == QMetaType::fromType<ChannelInt64List>().id()) return ChannelValueKind::kInt64List;
  if (type == QMetaType::fromType<ChannelFloat32List>().id()) return ChannelValueKind::kFloat32List;
  if (type == QMetaType::fromType<ChannelFloat64List>().id()) return ChannelValueKind::kFloat64List;
  return ChannelValueKind::kCustom;
}

}  // namespace tovi::channel
