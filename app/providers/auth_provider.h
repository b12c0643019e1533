// The sign-in session as the screens see it: restored at start-up, signed in by access code,
// signed out, and whether the access-code prompt is offered. A failed sign-in becomes one user
// sentence; restore and sign-out end in a definite state. The screens read the state published
// at the last notification: each field has its own change signal, emitted only when the field
// changed.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <exception>
#include <memory>
#include <optional>

#include "model/user.h"
#include "services/auth_service.h"
#include "services/device_attach_service.h"
#include "services/device_bootstrap_service.h"
#include "services/device_identity_service.h"
#include "services/network_service.h"
#include "services/preferences_store.h"
#include "services/secure_store.h"
#include "tovi/channel/method_channel.h"
#include "utils/flight.h"
#include "utils/json_value.h"
#include "utils/time_scale.h"

namespace tovi::app {

class AuthProvider : public QObject {
  Q_OBJECT
  // The account as a map of its JSON keys; undefined when nobody is signed in.
  Q_PROPERTY(QVariant user READ userValue NOTIFY userChanged)
  Q_PROPERTY(bool isAuthenticated READ isAuthenticated NOTIFY isAuthenticatedChanged)
  Q_PROPERTY(bool rememberMe READ rememberMe NOTIFY rememberMeChanged)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)

 public:
  AuthProvider(std::shared_ptr<PreferencesStore> preferences,
               std::shared_ptr<SecureStore> secureStore,
               std::shared_ptr<channel::MethodChannel> identityChannel, QUrl baseUrl = QUrl(),
               std::shared_ptr<const NetworkService> network = NetworkService::shared(),
               TimeScale scale = {}, QObject* parent = nullptr);
  ~AuthProvider() override;

  const std::optional<User>& user() const { return shown_.user; }
  QVariant userValue() const;
  bool isAuthenticated() const { return shown_.isAuthenticated; }
  bool rememberMe() const { return shown_.rememberMe; }
  bool isLoading() const { return shown_.isLoading; }

  QCoro::Task<void> init();
  // Fails only when clearing a session that is not to be remembered fails.
  QCoro::Task<void> loadFromStorage();
  // True when a session is in place afterwards.
  QCoro::Task<bool> tryAutoLogin();
  // None on success, else the sentence to show. A call while one runs shares its answer.
  QCoro::Task<std::optional<QString>> loginByCode(QString code);
  // Always ends signed out; false when part of the stored session could not be removed.
  QCoro::Task<bool> signout();
  Q_INVOKABLE bool shouldShowCodePrompt();
  Q_INVOKABLE void markCodePromptShown();
  // This device's uid as the sign-in sends it (the screens' temporary key request needs it).
  QCoro::Task<QString> deviceUid() const;

 signals:
  void userChanged();
  void isAuthenticatedChanged();
  void rememberMeChanged();
  void isLoadingChanged();

 private:
  struct State {
    std::optional<User> user;
    bool isAuthenticated = false;
    bool rememberMe = false;
    bool isLoading = false;
  };
  // What the operations use; they outlive the holder when it goes while they run.
  struct Services {
    std::shared_ptr<PreferencesStore> preferences;
    std::shared_ptr<AuthService> auth;
    std::shared_ptr<DeviceIdentityService> identity;
    std::shared_ptr<const NetworkService> network;
    std::shared_ptr<DeviceAttachService> attach;
    std::shared_ptr<DeviceBootstrapService> bootstrap;
  };
  using Self = QPointer<AuthProvider>;
  using Shared = std::shared_ptr<const Services>;
  using LoginFlight = Flight<std::optional<QString>>;

  // The operations hold the holder only through a guard checked after every wait. A restore
  // applies its result only while the session generation it began in still holds: a sign-in
  // or sign-out since then wins.
  static QCoro::Task<void> _loadFromStorage(Self self, Shared services);
  static QCoro::Task<bool> _tryAutoLogin(Self self, Shared services);
  // The restore once a session is to be remembered; true when one is in place afterwards.
  static QCoro::Task<bool> _restoreSession(Self self, Shared services, const char* failureLog);
  // The account after asking the server: the server's, none after a 401 (signed out), else
  // the cached one.
  struct Refreshed {
    bool signedIn = false;
    std::optional<User> user;
  };
  static QCoro::Task<Refreshed> _refreshUserFromServer(Self self, Shared services,
                                                       unsigned generation,
                                                       std::optional<User> cached);
  static QCoro::Task<std::optional<QString>> _loginByCode(Self self, Shared services, QString code);
  static QCoro::Task<void> _applyAuthenticationResponse(Self self, Shared services, Json answer,
                                                        bool markCodePrompt, bool rememberMe);
  static QCoro::Task<bool> _signout(Self self, Shared services);
  static QCoro::Task<std::optional<QString>> _shareLogin(std::shared_ptr<LoginFlight> flight);
  static QCoro::Task<QString> _deviceUid(Shared services);
  // The stored token is non-empty and an account is cached; a store failure counts as neither.
  static QCoro::Task<bool> _hasStoredSession(Shared services, std::optional<User>* cached);

  static bool live(const Self& self, unsigned generation);
  bool readFlag(const char* key) const;
  void setSignedOut();
  // Publishes the state and emits the signal of each field that changed.
  void notify();

  Shared services_;
  State state_;
  State shown_;
  unsigned generation_ = 0;
  std::shared_ptr<LoginFlight> login_;
};

}  // namespace tovi::app
