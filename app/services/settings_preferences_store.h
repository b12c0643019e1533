// The preferences store on QSettings (the registry on Windows, an INI file elsewhere).
#pragma once

#include <QSettings>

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
  mutable QSettings settings_;
};

}  // namespace tovi::app
