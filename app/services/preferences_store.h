// The per-user preferences store: plain values under text keys, and beside them files for
// values too long to be preferences.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

namespace tovi::app {

class PreferencesStore {
 public:
  virtual ~PreferencesStore() = default;
  // An invalid QVariant when the key is not stored.
  virtual QVariant value(const QString& key) const = 0;
  virtual void setValue(const QString& key, const QVariant& value) = 0;
  virtual void remove(const QString& key) = 0;

  // A long value (a stored server list) in a file of its own: the preferences keep every value
  // in memory for the life of the process and the registry limits a value's size. None when
  // the file does not exist; throws when it cannot be read.
  virtual std::optional<QByteArray> readFile(const QString& name) const = 0;
  // Replaces the file whole: a reader finds the old contents or the new, never a part.
  // Throws when it cannot be written.
  virtual void writeFile(const QString& name, const QByteArray& contents) = 0;
};

}  // namespace tovi::app
