// The preferences store in memory, for tests.
#pragma once

#include <QMap>

#include "services/preferences_store.h"

namespace tovi::app::testing {

class MemoryPreferencesStore : public PreferencesStore {
 public:
  QVariant value(const QString& key) const override { return values.value(key); }
  void setValue(const QString& key, const QVariant& value) override { values.insert(key, value); }
  void remove(const QString& key) override { values.remove(key); }

  QMap<QString, QVariant> values;
};

}  // namespace tovi::app::testing
