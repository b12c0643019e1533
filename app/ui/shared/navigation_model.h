// The window's screen history, which the QML stack follows: the home screen at the bottom, the
// other screens pushed on top of it. Every entry has a key of its own, so a new home screen that
// replaces an old one is a new page that runs its own start-up.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <vector>

namespace tovi::app {

// Route names.
inline constexpr char kHomeRoute[] = "/";
inline constexpr char kSettingsRoute[] = "settings";
inline constexpr char kAccountRoute[] = "account";
inline constexpr char kSignInRoute[] = "signIn";

class NavigationModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(int depth READ depth NOTIFY routesChanged)
  // Bottom first.
  Q_PROPERTY(QStringList routes READ routeNames NOTIFY routesChanged)
  Q_PROPERTY(QString current READ current NOTIFY routesChanged)

 public:
  // Capitalised, as QML requires of the values it reads.
  enum class Change { Pushed, Replaced, Popped, Reset };
  Q_ENUM(Change)

  struct Route {
    QString name;
    quint64 key = 0;
  };

  // Starts on a home screen.
  explicit NavigationModel(QObject* parent = nullptr);

  int depth() const { return static_cast<int>(routes_.size()); }
  QStringList routeNames() const;
  QString current() const { return routes_.back().name; }
  const std::vector<Route>& stack() const { return routes_; }

  Q_INVOKABLE void push(const QString& name);
  // The route on top gives way to a new one.
  Q_INVOKABLE void replace(const QString& name);
  // False on the home screen, which stays.
  Q_INVOKABLE bool back();
  // Every screen above the bottom one goes.
  Q_INVOKABLE void backToHome();
  // The whole history gives way to a new home screen (after a sign-in).
  Q_INVOKABLE void resetToHome();

 signals:
  void routesChanged();
  // After each change; name and key are those of the route now on top.
  void changed(tovi::app::NavigationModel::Change change, const QString& name, quint64 key);

 private:
  Route make(const QString& name) { return Route{name, ++lastKey_}; }
  void announce(Change change);

  std::vector<Route> routes_;
  quint64 lastKey_ = 0;
};

}  // namespace tovi::app
