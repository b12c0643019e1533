// The light/dark setting from the desktop portal over D-Bus: org.freedesktop.appearance
// color-scheme, read once without blocking and followed through the portal's SettingChanged
// signal. Unknown when no portal answers within kPortalAnswerLimit.
#pragma once

#include <QCoroTask>
#include <QDBusConnection>
#include <QDBusVariant>

#include <chrono>

#include "theme/system_color_scheme.h"

namespace tovi::app {

inline constexpr std::chrono::milliseconds kPortalAnswerLimit{1000};

class PortalColorScheme : public SystemColorScheme {
  Q_OBJECT

 public:
  explicit PortalColorScheme(QDBusConnection connection = QDBusConnection::sessionBus(),
                             QObject* parent = nullptr);

  Scheme scheme() const override { return scheme_; }
  bool settled() const override { return settled_; }

 private slots:
  void onSettingChanged(const QString& space, const QString& key, const QDBusVariant& value);

 private:
  QCoro::Task<> readOnce();
  void apply(Scheme scheme);
  void settle();

  QDBusConnection connection_;
  Scheme scheme_ = Scheme::unknown;
  bool settled_ = false;
  // A change signal came: the first read's answer is older and must not win.
  bool changed_ = false;
};

}  // namespace tovi::app
