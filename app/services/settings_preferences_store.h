// The preferences store on QSettings (the registry on Windows, an INI file elsewhere).
//
// Writes reach the file once per turn of the event loop: the writes one operation makes
// together (a saved session, a remembered profile) cost one sync to disk, not one each. Until
// that turn ends the values live in memory, shared by every store of the process; what a crash
// in between loses is the writes of that one turn. Without an event loop the values reach the
// file when the store goes.
//
// Long values live in files beside the preferences: "<name>.<file>" in the INI file's folder,
// or in the user's local application data on Windows.
#pragma once

#include <QSettings>
#include <QTimer>

#include "services/preferences_store.h"

namespace tovi::app {

class SettingsPreferencesStore : public PreferencesStore {
 public:
  // The user's store of the application.
  SettingsPreferencesStore();
  // A store in an INI file (tests).
  explicit SettingsPreferencesStore(const QString& iniPath);

  QVariant value(const QString& key) const override;
  void setValue(const QString& key, const QVariant& value) override;
  void remove(const QString& key) override;
  std::optional<QByteArray> readFile(const QString& name) const override;
  void writeFile(const QString& name, const QByteArray& contents) override;

  // Where the file of that name is kept.
  QString filePath(const QString& name) const;

 private:
  void syncSoon();

  mutable QSettings settings_;
  QTimer sync_;
  // The files' folder and the first part of their names.
  QString folder_;
  QString stem_;
};

}  // namespace tovi::app
