// The per-application settings of the connection manager: the filter mode and the program list,
// stored scrambled under "apps_filter_mode" and "selected_apps", read back with the migration of
// the plain forms that earlier versions stored, normalised, and applied to a running tunnel by a
// restart after a change.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

#include "model/apps_filter.h"
#include "services/apps_filter_host.h"
#include "services/preferences_store.h"

namespace tovi::app {

class AppsFilterSettings {
 public:
  enum class LoadStatus {
    loaded,
    // The store could not be read: the values in memory are unchanged.
    storeFailed,
    // A stored value is there but cannot be read back: its fallback ("allow", no program) is
    // in memory; the stored text stays unless a plain mode beside it is migrated.
    valueUnreadable,
  };
  struct LoadResult {
    LoadStatus status = LoadStatus::loaded;
    // The values in memory after the read.
    AppsFilter settings;
    // Why the read failed; empty when loaded.
    QString failure;

    // False when the store could not be read: the user's settings may still be there, so a
    // page must not store what it shows over them. An unreadable stored value is lost to this
    // program either way; saving over it is the way out.
    bool safeToSave() const { return status != LoadStatus::storeFailed; }
  };

  // host owns this object and outlives it.
  AppsFilterSettings(std::shared_ptr<PreferencesStore> preferences, AppsFilterHost& host);
  AppsFilterSettings(const AppsFilterSettings&) = delete;
  AppsFilterSettings& operator=(const AppsFilterSettings&) = delete;

  // Reads both preferences into memory (no notification); plain values of earlier versions are
  // written back scrambled. Never throws.
  LoadResult loadSettings();
  // Normalises, stores both preferences (also when nothing changed) and, when the values
  // changed, restarts a running tunnel with them and notifies. A store failure, and a failure
  // of the restart's stop, pass on.
  QCoro::Task<void> updateSettings(QString mode, QStringList programs);

  QString appsFilterMode() const { return current_.appsFilterMode; }
  QStringList selectedApps() const { return current_.selectedApps; }
  // Both at once: a start takes this once and sends it with every attempt.
  AppsFilter appsFilter() const { return current_; }

  // Trimmed, in lower case; "block" (of earlier versions) is "disallow", anything else "allow".
  static QString normalizedMode(const QString& mode);
  // The valid values, trimmed, each exact text once, in their first order.
  static QStringList normalizedPrograms(const QStringList& programs);
  // Not empty after trimming, and its lower-case form ends with ".exe".
  static bool isProgramValue(const QString& value);

 private:
  struct StoredMode;
  struct StoredPrograms;
  static StoredMode readMode(const QVariant& stored);
  static StoredPrograms readPrograms(const QVariant& stored);
  void write(const AppsFilter& settings);

  std::shared_ptr<PreferencesStore> preferences_;
  AppsFilterHost& host_;
  AppsFilter current_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovi::app
