// The preferences store on QSettings (the registry on Windows, an INI file elsewhere).
//
// Writes reach the file once per turn of the event loop: the writes one operation makes
// together (a saved session, a remembered profile) cost one sync to disk, not one each. Until
// that turn ends the values live in memory, shared by every store of the process; what a crash
// in between loses is the writes of that one turn. Without an event loop the values reach the
// file when the store goes.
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

 private:
  void syncSoon();

  mutable QSettings settings_;
  QTimer sync_;
};

}  // namespace tovi::app
