#include "services/settings_preferences_store.h"

#include <stdexcept>

namespace tovi::app {
namespace {

constexpr char kOrganization[] = "tovi-connect";
constexpr char kApplication[] = "tovi_vpn";

void Check(const QSettings& settings) {
  if (settings.status() == QSettings::AccessError) {
    throw std::runtime_error("The preferences could not be written: access denied");
  }
}

}  // namespace

SettingsPreferencesStore::SettingsPreferencesStore()
    : settings_(QSettings::NativeFormat, QSettings::UserScope, kOrganization, kApplication) {}

SettingsPreferencesStore::SettingsPreferencesStore(const QString& iniPath)
    : settings_(iniPath, QSettings::IniFormat) {}

QVariant SettingsPreferencesStore::value(const QString& key) const {
  return settings_.value(key);
}

void SettingsPreferencesStore::setValue(const QString& key, const QVariant& value) {
  settings_.setValue(key, value);
  settings_.sync();
  Check(settings_);
}

void SettingsPreferencesStore::remove(const QString& key) {
  settings_.remove(key);
  settings_.sync();
  Check(settings_);
}

}  // namespace tovi::app
