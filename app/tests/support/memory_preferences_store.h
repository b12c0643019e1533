// The preferences store in memory, for tests.
#pragma once

#include <QMap>
#include <QSet>

#include <stdexcept>

#include "services/preferences_store.h"

namespace tovi::app::testing {

class MemoryPreferencesStore : public PreferencesStore {
 public:
  QVariant value(const QString& key) const override { return values.value(key); }
  void setValue(const QString& key, const QVariant& value) override { values.insert(key, value); }
  void remove(const QString& key) override { values.remove(key); }
  std::optional<QByteArray> readFile(const QString& name) const override {
    ++fileReads;
    if (failingFiles.contains(name)) throw std::runtime_error("the file cannot be read");
    const auto found = files.constFind(name);
    return found == files.constEnd() ? std::nullopt : std::optional<QByteArray>(*found);
  }
  void writeFile(const QString& name, const QByteArray& contents) override {
    ++fileWrites;
    if (failingFiles.contains(name)) throw std::runtime_error("the file cannot be written");
    files.insert(name, contents);
  }

  QMap<QString, QVariant> values;
  QMap<QString, QByteArray> files;
  // Files that fail to be read or written.
  QSet<QString> failingFiles;
  // Reads and writes of files so far, failed ones included.
  mutable int fileReads = 0;
  int fileWrites = 0;
};

}  // namespace tovi::app::testing
