/*
 * Holds an editable copy of the apps filter between one queued load and the save. _loadData()
 * fills the mode and the program list through the same setters as the user's edits, and these
 * signal only real changes. _saveSettings() hands copies to the store and, on success, leaves the
 * page. canSave() combines isLoading_, isSaving_ and loadError_, so the setter of each of them
 * also sends canSaveChanged.
 */
#include "ui/settings/settings_windows_controller.h"

#include <QDir>
#include <QMetaObject>
#include <QVariantMap>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "l10n/app_localizations.h"
#include "l10n/bidi_text.h"
#include "model/apps_filter.h"
#include "services/apps_filter_settings.h"
#include "services/vpn_channel_error_mapper.h"
#include "ui/shared/detached_task.h"
#include "ui/shared/screen_token.h"
#include "ui/shared/zone_error_sink.h"
#include "utils/snack_bar.h"

namespace tovi::app {
namespace {

// Between the save's failure text and its reason.
constexpr char kSaveFailedSeparator[] = ": ";

using Token = ScreenToken<SettingsWindowsController>;

// Flushed at once, since standard output redirected to a file or pipe is usually buffered in
// blocks and the line would appear late.
void WriteToStandardOutput(const QString& line) {
  std::fputs(line.toUtf8().append('\n').constData(), stdout);
  std::fflush(stdout);
}

}  // namespace

SettingsWindowsController::SettingsWindowsController(QObject* parent)
    : PageController(parent), mode_(QString::fromLatin1(AppsFilter::kAllow)) {}

void SettingsWindowsController::setVpn(VpnProvider* vpn) {
  vpn_ = vpn;
  emit partsChanged();
}

void SettingsWindowsController::setMode(const QString& mode) {
  // Normalised before the comparison, so another spelling of the current mode sends no signal.
  const QString chosen = AppsFilterSettings::normalizedMode(mode);
  if (chosen == mode_) return;
  mode_ = chosen;
  emit modeChanged();
}

QVariantList SettingsWindowsController::programs() const {
  QVariantList rows;
  for (const QString& path : selectedPaths_) {
    rows << QVariantMap{{QStringLiteral("name"), fileName(path)}, {QStringLiteral("path"), path}};
  }
  return rows;
}

void SettingsWindowsController::start() {
  // Set before the load is queued and never cleared, so repeated calls read the store once, and a
  // failed read is not tried again. If the controller is destroyed first, Qt drops the queued
  // call.
  if (started_) return;
  started_ = true;
  // After the frame that shows the spinner.
  QMetaObject::invokeMethod(this, &SettingsWindowsController::_loadData, Qt::QueuedConnection);
}

void SettingsWindowsController::_loadData() {
  if (vpn_) {
    const AppsFilterSettings::LoadResult result = vpn_->appsFilterSettings().loadSettings();
    if (result.safeToSave()) {
      setMode(result.settings.appsFilterMode);
      setSelectedPaths(AppsFilterSettings::normalizedPrograms(result.settings.selectedApps));
    } else {
      // The defaults stay on the page, but OK may not store them over the user's settings.
      const QString line = texts().text(QStringLiteral("windowsSettingsLoadError")) +
                           QLatin1Char(' ') + result.failure;
      (console_ ? console_ : Console(WriteToStandardOutput))(line);
      // The page says it in the user's language; the technical reason stays on the console.
      setLoadError(texts().text(QStringLiteral("settingsNotReadNotice")));
    }
  }
  // Stays last: a failed read has set loadError_ by now, so canSave() remains false throughout.
  // Clearing isLoading_ earlier would enable OK for a moment.
  setLoading(false);
}

void SettingsWindowsController::pickFile(const QUrl& file) {
  if (file.isEmpty()) return;
  if (!file.isLocalFile()) {
    browseFailed(bidi::joined(texts().text(QStringLiteral("fileNotOnComputerError")),
                              file.toDisplayString()));
    return;
  }
  pickPath(QDir::toNativeSeparators(file.toLocalFile()));
}

void SettingsWindowsController::pickPath(const QString& path) {
  const QString picked = path.trimmed();
  if (!AppsFilterSettings::isProgramValue(picked)) return;
  // With C:\Tools\A.exe listed, picking c:\tools\a.exe leaves the list entry as it is, while the
  // path field shows the new spelling.
  for (const QString& listed : selectedPaths_) {
    if (listed.compare(picked, Qt::CaseInsensitive) == 0) {
      setPathText(picked);
      return;
    }
  }
  // Passes a new list instead of appending in place, because setSelectedPaths() compares it with
  // the current one to decide whether to signal.
  setSelectedPaths(selectedPaths_ + QStringList{picked});
  setPathText(picked);
}

void SettingsWindowsController::browseFailed(const QString& failure) {
  // The reason is a value of any script: isolated from the translated text before it.
  showSnackBar(bidi::joined(texts().text(QStringLiteral("browseFailedError")), failure));
}

void SettingsWindowsController::removePath(const QString& path) {
  // Works on a copy for the same comparison. removeOne() matches exactly, letter case included, so
  // the path has to be given as programs() lists it; an unknown path changes nothing.
  QStringList paths = selectedPaths_;
  if (paths.removeOne(path)) setSelectedPaths(std::move(paths));
}

void SettingsWindowsController::saveSettings() {
  runDetached(_saveSettings(), std::make_shared<ZoneErrorSink>());
}

QCoro::Task<void> SettingsWindowsController::_saveSettings() {
  if (isSaving_ || !canSave()) co_return;
  const QPointer<VpnProvider> vpn = vpn_;
  if (!vpn) co_return;
  const Token token(this, screen());
  // Set before the first wait, so a second press of OK returns at the check above while this save
  // runs.
  setSaving(true);
  try {
    // Copies, because the page can still be edited during the wait; such later changes are not
    // part of this save.
    QString mode = mode_;
    QStringList programs = selectedPaths_;
    // Returns once stored and, when they changed while a tunnel ran, once it was restarted.
    QCoro::Task<void> update =
        vpn->appsFilterSettings().updateSettings(std::move(mode), std::move(programs));
    co_await std::move(update);
    SettingsWindowsController* self = token.get();
    if (!self) co_return;
    self->showSnackBar(self->texts().text(QStringLiteral("settingsSavedMessage")));
    // Must come before back(), which may take the page and this controller with it. Nothing
    // touches self after that call.
    self->setSaving(false);
    if (NavigationModel* routes = self->navigation()) routes->back();
    co_return;
  } catch (...) {
    if (SettingsWindowsController* self = token.get()) {
      self->showSnackBar(bidi::joined(self->texts().text(QStringLiteral("saveFailedError")) +
                                          QLatin1String(kSaveFailedSeparator),
                                      VpnChannelErrorMapper::textOf(std::current_exception())));
    }
  }
  // Only a failed save gets here. The page stays open with the user's choices intact and OK
  // becomes available again.
  if (SettingsWindowsController* self = token.get()) self->setSaving(false);
}

// For C:\Tools\app.exe the last separator is at index 8, so the name starts at 9: app.exe. With no
// separator both searches give -1 and the whole text is returned; a trailing separator gives an
// empty name.
QString SettingsWindowsController::fileName(const QString& path) {
  const qsizetype slash =
      std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
  return path.mid(slash + 1);
}

void SettingsWindowsController::setLoading(bool loading) {
  if (loading == isLoading_) return;
  isLoading_ = loading;
  emit isLoadingChanged();
  emit canSaveChanged();
}

void SettingsWindowsController::setSaving(bool saving) {
  if (saving == isSaving_) return;
  isSaving_ = saving;
  emit isSavingChanged();
  emit canSaveChanged();
}

void SettingsWindowsController::setPathText(QString text) {
  if (text == pathText_) return;
  pathText_ = std::move(text);
  emit pathTextChanged();
}

void SettingsWindowsController::setSelectedPaths(QStringList paths) {
  if (paths == selectedPaths_) return;
  selectedPaths_ = std::move(paths);
  emit selectedPathsChanged();
}

void SettingsWindowsController::setLoadError(QString error) {
  if (error == loadError_) return;
  loadError_ = std::move(error);
  emit canSaveChanged();
}

}  // namespace tovi::app
