// The per-user preferences store: plain values under text keys.
#pragma once

#include <QString>
#include <QVariant>

namespace tovi::app {

class PreferencesStore {
 public:
  virtual ~PreferencesStore() = default;
  // An invalid QVariant when the key is not stored.
  virtual QVariant value(const QString& key) const = 0;
  virtual void setValue(const QString& key, const QVariant& value) = 0;
  virtual void remove(const QString& key) = 0;
};

}  // namespace tovi::app
