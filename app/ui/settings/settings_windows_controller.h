// The per-application settings page's controller: the stored filter mode and program list read
// once the page is shown, the choices the user makes (nothing is stored until OK), the programs
// picked with the file dialog, and OK, which stores both through the connection manager (a
// running tunnel is restarted with them) and closes the page. After a read that failed the
// page shows the defaults but OK stays disabled: storing them would put an empty list over the
// user's own, which may still be in the store.
#pragma once

#include <QtQml/qqml.h>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>

#include <functional>

#include "providers/vpn_provider.h"
#include "ui/shared/page_controller.h"

namespace tovi::app {

class SettingsWindowsController : public PageController {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(tovi::app::VpnProvider* vpn READ vpn WRITE setVpn NOTIFY partsChanged)
  Q_PROPERTY(
      tovi::app::SnackBarService* snackBars READ snackBars WRITE setSnackBars NOTIFY partsChanged)
  Q_PROPERTY(tovi::app::NavigationModel* navigation READ navigation WRITE setNavigation NOTIFY
                 partsChanged)
  Q_PROPERTY(tovi::app::ThemeController* theme READ theme WRITE setTheme NOTIFY partsChanged)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(bool isSaving READ isSaving NOTIFY isSavingChanged)
  // "allow" or "disallow".
  Q_PROPERTY(QString mode READ mode WRITE setMode NOTIFY modeChanged)
  Q_PROPERTY(QStringList selectedPaths READ selectedPaths NOTIFY selectedPathsChanged)
  // The list's rows: maps of `name` (the file name) and `path`, in the order they were added.
  Q_PROPERTY(QVariantList programs READ programs NOTIFY selectedPathsChanged)
  // The path field: the last path picked.
  Q_PROPERTY(QString pathText READ pathText NOTIFY pathTextChanged)
  // OK can be pressed: the settings were read and no save runs.
  Q_PROPERTY(bool canSave READ canSave NOTIFY canSaveChanged)
  // Why OK stays disabled: "Windows settings load error:" and the failure; empty after a read.
  Q_PROPERTY(QString loadError READ loadError NOTIFY canSaveChanged)

 public:
  using Console = std::function<void(const QString&)>;

  // The page goes with it: every change not stored is dropped.
  explicit SettingsWindowsController(QObject* parent = nullptr);

  VpnProvider* vpn() const { return vpn_; }
  void setVpn(VpnProvider* vpn);
  // The load failure's line; none: standard output.
  void setConsole(Console console) { console_ = std::move(console); }

  bool isLoading() const { return isLoading_; }
  bool isSaving() const { return isSaving_; }
  const QString& mode() const { return mode_; }
  // A tap on a choice: only the page changes.
  void setMode(const QString& mode);
  const QStringList& selectedPaths() const { return selectedPaths_; }
  QVariantList programs() const;
  const QString& pathText() const { return pathText_; }
  bool canSave() const { return !isLoading_ && !isSaving_ && loadError_.isEmpty(); }
  const QString& loadError() const { return loadError_; }

  // After the page's first frame: reads the stored settings once.
  Q_INVOKABLE void start();
  // The file dialog's choice.
  Q_INVOKABLE void pickFile(const QUrl& file);
  // The dialog could not be opened or failed.
  Q_INVOKABLE void browseFailed(const QString& failure);
  Q_INVOKABLE void removePath(const QString& path);
  // OK.
  Q_INVOKABLE void saveSettings();

  // The picked program's path: a path that is not a program is ignored; one already listed
  // (whatever its letter case) only fills the path field.
  void pickPath(const QString& path);
  // The file name: what follows the last backslash or slash.
  static QString fileName(const QString& path);

  void _loadData();
  QCoro::Task<void> _saveSettings();

 signals:
  void isLoadingChanged();
  void isSavingChanged();
  void modeChanged();
  void selectedPathsChanged();
  void pathTextChanged();
  void canSaveChanged();

 private:
  void setLoading(bool loading);
  void setSaving(bool saving);
  void setPathText(QString text);
  void setSelectedPaths(QStringList paths);
  void setLoadError(QString error);

  QPointer<VpnProvider> vpn_;
  Console console_;

  bool started_ = false;
  bool isLoading_ = true;
  bool isSaving_ = false;
  QString mode_;
  QStringList selectedPaths_;
  QString pathText_;
  QString loadError_;
};

}  // namespace tovi::app
