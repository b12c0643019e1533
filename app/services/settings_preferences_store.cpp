/*
 * Keeps small values in QSettings and long ones in files of their own, named from a folder and
 * stem that the constructors work out. A change goes into settings_ at once and arms a
 * zero-interval timer, whose timeout does the sync. File reads and writes bypass that timer and
 * throw on failure straight away.
 */
#include "services/settings_preferences_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <stdexcept>
#include <string>

namespace tovi::app {
namespace {

constexpr char kOrganization[] = "tovi-connect";
constexpr char kApplication[] = "tovi_vpn";

// QSettings reports a failed sync through its status, not by throwing, so callers ask here before
// a change. A format error passes; only denied access throws.
void Check(const QSettings& settings) {
  if (settings.status() == QSettings::AccessError) {
    throw std::runtime_error("The preferences could not be written: access denied");
  }
}

[[noreturn]] void Fail(const char* what, const QFileDevice& file) {
  throw std::runtime_error(std::string(what) + file.fileName().toStdString() + ": " +
                           file.errorString().toStdString());
}

}  // namespace

SettingsPreferencesStore::SettingsPreferencesStore()
    : settings_(QSettings::NativeFormat, QSettings::UserScope, kOrganization, kApplication),
      stem_(QString::fromLatin1(kApplication)) {
  sync_.setSingleShot(true);
  sync_.setInterval(0);
  // The lambda uses settings_, which is declared before sync_ and so outlives the timer.
  QObject::connect(&sync_, &QTimer::timeout, &sync_, [this] { settings_.sync(); });
#if defined(Q_OS_WIN)
  // The preferences are in the registry, which is no place for a file.
  folder_ = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
            QLatin1Char('/') + QString::fromLatin1(kOrganization);
#else
  folder_ = QFileInfo(settings_.fileName()).absolutePath();
#endif
}

// For "/tmp/my.prefs.ini" the stem is "my.prefs", so the file "log" becomes "/tmp/my.prefs.log".
SettingsPreferencesStore::SettingsPreferencesStore(const QString& iniPath)
    : settings_(iniPath, QSettings::IniFormat),
      folder_(QFileInfo(iniPath).absolutePath()),
      stem_(QFileInfo(iniPath).completeBaseName()) {
  sync_.setSingleShot(true);
  sync_.setInterval(0);
  QObject::connect(&sync_, &QTimer::timeout, &sync_, [this] { settings_.sync(); });
}

QVariant SettingsPreferencesStore::value(const QString& key) const {
  return settings_.value(key);
}

// A file the last sync could not write fails the writes that follow.
void SettingsPreferencesStore::setValue(const QString& key, const QVariant& value) {
  // Checked first, so that a refused value does not enter memory either.
  Check(settings_);
  settings_.setValue(key, value);
  syncSoon();
}

void SettingsPreferencesStore::remove(const QString& key) {
  Check(settings_);
  settings_.remove(key);
  syncSoon();
}

QString SettingsPreferencesStore::filePath(const QString& name) const {
  return folder_ + QLatin1Char('/') + stem_ + QLatin1Char('.') + name;
}

std::optional<QByteArray> SettingsPreferencesStore::readFile(const QString& name) const {
  QFile file(filePath(name));
  // No file gives nullopt, while an empty file gives an empty array.
  if (!file.exists()) return std::nullopt;
  if (!file.open(QIODevice::ReadOnly)) Fail("Cannot read ", file);
  return file.readAll();
}

// Written beside the file and renamed over it once complete and on disk.
void SettingsPreferencesStore::writeFile(const QString& name, const QByteArray& contents) {
  // Succeeds too when the folder already exists.
  if (!QDir().mkpath(folder_)) {
    throw std::runtime_error("Cannot make the folder " + folder_.toStdString());
  }
  QSaveFile file(filePath(name));
  if (!file.open(QIODevice::WriteOnly)) Fail("Cannot write ", file);
  if (file.write(contents) != contents.size()) Fail("Cannot write ", file);
  // A throw before this point drops the temporary file and leaves the earlier contents in place.
  if (!file.commit()) Fail("Cannot write ", file);
}

void SettingsPreferencesStore::syncSoon() {
  // Later writes join the pending sync; starting an active timer again would restart its wait.
  if (!sync_.isActive()) sync_.start();
}

}  // namespace tovi::app
