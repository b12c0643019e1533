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
    : settings_(QSettings::NativeFormat, QSettings::UserScope, kOrganization, kApplication) {
  sync_.setSingleShot(true);
  sync_.setInterval(0);
  QObject::connect(&sync_, &QTimer::timeout, &sync_, [this] { settings_.sync(); });
}

SettingsPreferencesStore::SettingsPreferencesStore(const QString& iniPath)
    : settings_(iniPath, QSettings::IniFormat) {
  sync_.setSingleShot(true);
  sync_.setInterval(0);
  QObject::connect(&sync_, &QTimer::timeout, &sync_, [this] { settings_.sync(); });
}

QVariant SettingsPreferencesStore::value(const QString& key) const {
  return settings_.value(key);
}

// A file the last sync could not write fails the writes that follow.
void SettingsPreferencesStore::setValue(const QString& key, const QVariant& value) {
  Check(settings_);
  settings_.setValue(key, value);
  syncSoon();
}

void SettingsPreferencesStore::remove(const QString& key) {
  Check(settings_);
  settings_.remove(key);
  syncSoon();
}

void SettingsPreferencesStore::syncSoon() {
  if (!sync_.isActive()) sync_.start();
}

}  // namespace tovi::app
