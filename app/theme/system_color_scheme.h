// The desktop's light/dark setting, which the "system" theme mode follows. Qt 6.4 has no API
// for it: on Linux the desktop portal answers (PortalColorScheme), on Windows the host reads
// the registry value AppsUseLightTheme behind this same interface.
#pragma once

#include <QObject>

#include <memory>

namespace tovi::app {

class SystemColorScheme : public QObject {
  Q_OBJECT

 public:
  // The portal's values: 0 no preference, 1 prefer dark, 2 prefer light; unknown when nothing
  // answered (yet).
  enum class Scheme { unknown, noPreference, dark, light };
  Q_ENUM(Scheme)

  using QObject::QObject;

  virtual Scheme scheme() const = 0;
  // True once the first answer came, or the wait for it ended.
  virtual bool settled() const = 0;

 signals:
  void schemeChanged();
  void settledChanged();
};

// The platform's source of the setting.
std::unique_ptr<SystemColorScheme> makeSystemColorScheme();

}  // namespace tovi::app
