/*
 * Keeps the account's sign-in state: restores it from storage, signs in by code, signs out and
 * announces changes. The public methods pass a testable pointer to this object and a shared set of
 * services to static coroutines, which can therefore finish after the holder is gone. Coroutines
 * change state_, and notify then copies it to shown_ and emits a signal for each member that
 * differs. Sign-in and sign-out raise generation_; a restore compares it after its waits and
 * leaves the state alone when it has moved on.
 */
#include "providers/auth_provider.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

#include "exceptions/api_error_mapper.h"
#include "exceptions/app_exception.h"
#include "exceptions/format_error.h"
#include "exceptions/type_error.h"
#include "model/auth_response.h"
#include "services/api_service.h"
#include "utils/app_logger.h"
#include "utils/clock.h"

namespace tovi::app {
namespace {

// These names are stored in the preferences, so renaming one makes an existing setting read as
// false.
constexpr char kRememberMeKey[] = "remember_me";
constexpr char kCodePromptShownKey[] = "code_prompt_shown";
constexpr char kLaunchedBeforeKey[] = "has_launched_before";
// The account's proxy-core client id, which an earlier version kept here in plain text; it is
// part of the encrypted account record and is only ever removed from here.
constexpr char kLegacyClientIdKey[] = "user_xray_client_uuid";

constexpr char kMissingTokens[] = "Authentication response has missing tokens.";
constexpr char kInvalidExpiry[] = "Authentication response has an invalid expiry.";
constexpr char kLoadFailed[] = "AuthProvider.loadFromStorage failed: ";
constexpr char kAutoLoginFailed[] = "AuthProvider.tryAutoLogin failed: ";
constexpr char kRefreshFailed[] = "AuthProvider._refreshUserFromServer failed: ";
constexpr char kLoginFailed[] = "AuthProvider.loginByCode failed: ";
constexpr char kAttachFailed[] =
    "AuthProvider._applyAuthenticationResponse: attachCurrentDeviceToUser failed: ";
constexpr char kSignoutFailed[] = "AuthProvider.signout failed: ";
constexpr char kLegacyRemoveFailed[] =
    "AuthProvider.loadFromStorage could not remove the plain account client id: ";
constexpr char kUnknownError[] = "unknown error";
// Applies when the answer has no expiry or a null one.
constexpr int kDefaultExpiryMinutes = 15;
// Beyond this an expiry is no time a clock can hold (and the conversion would be undefined).
constexpr double kExpiryMinutesLimit = 1e9;

// An exception_ptr can be inspected only by rethrowing it. A null pointer and an exception not
// derived from std::exception both give the "unknown error" text.
QString ErrorText(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return QString::fromUtf8(failure.what());
  } catch (...) {
  }
  return QString::fromLatin1(kUnknownError);
}

void Log(const char* prefix, const std::exception_ptr& error) {
  AppLogger::log(QString::fromUtf8(prefix) + ErrorText(error));
}

// Absent, null and blank values all become an empty text, which _applyAuthenticationResponse
// refuses as a missing token.
QString TokenText(const Json& answer, const char* key) {
  const auto found = answer.find(key);
  return found == answer.end() || found->is_null() ? QString() : textForm(*found).trimmed();
}

// A missing value gives 15 and 59.9 is cut to 59; a value that is not a number throws TypeError.
long long ExpiryMinutes(const Json& answer) {
  const auto found = answer.find("expiresInMinutes");
  if (found == answer.end() || found->is_null()) return kDefaultExpiryMinutes;
  if (!found->is_number()) {
    throw TypeError(std::string("type '") + found->type_name() +
                    "' is not a subtype of type 'num?' (key expiresInMinutes)");
  }
  const double minutes = std::trunc(found->get<double>());
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // too.
  if (!(std::fabs(minutes) <= kExpiryMinutesLimit)) throw FormatError(kInvalidExpiry);
  return static_cast<long long>(minutes);
}

}  // namespace

AuthProvider::AuthProvider(std::shared_ptr<PreferencesStore> preferences,
                           std::shared_ptr<SecureStore> secureStore,
                           std::shared_ptr<channel::MethodChannel> identityChannel, QUrl baseUrl,
                           std::shared_ptr<const NetworkService> network, TimeScale scale,
                           QObject* parent)
    : QObject(parent) {
  // Filled through a local pointer and then stored as a whole. Both ApiService objects get the
  // same AuthService that sign-in writes its tokens through, and the attach and bootstrap services
  // get copies of one identity service.
  auto services = std::make_shared<Services>();
  services->preferences = preferences;
  services->network = network;
  services->auth = std::make_shared<AuthService>(secureStore, std::move(baseUrl), network, scale);
  const DeviceIdentityService identity(preferences, std::move(identityChannel), scale);
  services->identity = std::make_shared<DeviceIdentityService>(identity);
  services->attach = std::make_shared<DeviceAttachService>(
      identity, std::make_shared<ApiService>(services->auth, network, scale));
  services->bootstrap = std::make_shared<DeviceBootstrapService>(
      preferences, secureStore, identity,
      std::make_shared<ApiService>(services->auth, network, scale), scale);
  services_ = std::move(services);
}

AuthProvider::~AuthProvider() = default;

QVariant AuthProvider::userValue() const {
  // Built from shown_, not state_, so the value matches the signals sent so far. No user gives an
  // invalid QVariant; otherwise the account goes through JSON text to become a map.
  if (!shown_.user) return QVariant();
  return QJsonDocument::fromJson(encodeJson(shown_.user->toJson())).object().toVariantMap();
}

QCoro::Task<void> AuthProvider::init() {
  return loadFromStorage();
}

QCoro::Task<void> AuthProvider::loadFromStorage() {
  return _loadFromStorage(Self(this), services_);
}

QCoro::Task<bool> AuthProvider::tryAutoLogin() {
  return _tryAutoLogin(Self(this), services_);
}

// A joining call's code is not used: it gets the answer to the first call's code. Once that flight
// is done, the next call starts a new one.
QCoro::Task<std::optional<QString>> AuthProvider::loginByCode(QString code) {
  // A second call while one runs waits for the same answer and sends nothing.
  if (!login_ || login_->done()) {
    // Set before the sign-in starts, because a QCoro task runs at once up to its first wait. If it
    // ended there, it would clear the flag, and setting it afterwards would leave it on.
    state_.isLoading = true;
    // Announced once the flight is in place, so that a listener's own call joins it.
    login_ = LoginFlight::start(_loginByCode(Self(this), services_, std::move(code)));
    notify();
  }
  return _shareLogin(login_);
}

QCoro::Task<bool> AuthProvider::signout() {
  // Whatever restore is still running must not sign the user back in.
  ++generation_;
  return _signout(Self(this), services_);
}

// Asking has a side effect: the first call on a new installation records the launch and returns
// false, and a later call returns true until the prompt is marked as shown or the user is signed
// in.
bool AuthProvider::shouldShowCodePrompt() {
  if (readFlag(kCodePromptShownKey) || state_.isAuthenticated) return false;
  if (!readFlag(kLaunchedBeforeKey)) {
    services_->preferences->setValue(QString::fromLatin1(kLaunchedBeforeKey), true);
    return false;
  }
  return true;
}

void AuthProvider::markCodePromptShown() {
  services_->preferences->setValue(QString::fromLatin1(kCodePromptShownKey), true);
}

QCoro::Task<QString> AuthProvider::deviceUid() const {
  return _deviceUid(services_);
}

QCoro::Task<QString> AuthProvider::_deviceUid(Shared services) {
  const DeviceIdentityResult device = co_await services->identity->getOrCreateDeviceUid();
  co_return device.deviceUid;
}

QCoro::Task<void> AuthProvider::_loadFromStorage(Self self, Shared services) {
  if (!self) co_return;
  const QString legacyKey = QString::fromLatin1(kLegacyClientIdKey);
  try {
    // A preferences store that throws here is only logged, so this cleanup cannot stop the
    // restore.
    if (services->preferences->value(legacyKey).isValid()) {
      services->preferences->remove(legacyKey);
    }
  } catch (...) {
    Log(kLegacyRemoveFailed, std::current_exception());
  }
  self->state_.rememberMe = self->readFlag(kRememberMeKey);
  if (self->state_.rememberMe) {
    // The result is not needed, since _restoreSession has already put the outcome into the state.
    const bool restored = co_await _restoreSession(self, services, kLoadFailed);
    (void)restored;
    co_return;
  }
  // Taken before the wait, so a sign-in that completes while the tokens are being cleared keeps
  // its state.
  const unsigned generation = self->generation_;
  std::exception_ptr failure;
  try {
    co_await services->auth->clearTokens();
  } catch (...) {
    // Held back so that the holder is signed out and its listeners told before the caller gets the
    // error.
    failure = std::current_exception();
  }
  if (live(self, generation)) {
    self->setSignedOut();
    self->notify();
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<bool> AuthProvider::_tryAutoLogin(Self self, Shared services) {
  if (!self) co_return false;
  self->state_.rememberMe = self->readFlag(kRememberMeKey);
  if (!self->state_.rememberMe) {
    // The stored tokens stay where they are.
    self->setSignedOut();
    self->notify();
    co_return false;
  }
  co_return co_await _restoreSession(self, services, kAutoLoginFailed);
}

// Asks for a valid token, then the cached account, then the server's copy of it, and checks after
// each wait that no sign-in or sign-out has come between. Returns whether the user is signed in at
// the end; when overtaken, it reports the state the other operation left.
QCoro::Task<bool> AuthProvider::_restoreSession(Self self, Shared services,
                                                const char* failureLog) {
  const unsigned generation = self->generation_;
  // What to report when a sign-in or sign-out has overtaken this restore.
  auto current = [&self] { return self && self->state_.isAuthenticated; };
  std::exception_ptr failure;
  try {
    const std::optional<QString> token = co_await services->auth->validAccessToken();
    if (!live(self, generation)) co_return current();
    // No token is a plain signed-out result, not an error, so the offline fallback below is not
    // tried.
    if (!token || token->isEmpty()) {
      self->setSignedOut();
      self->notify();
      co_return false;
    }
    const std::optional<User> cached = co_await services->auth->getUser();
    if (!live(self, generation)) co_return current();
    const Refreshed refreshed = co_await _refreshUserFromServer(self, services, generation, cached);
    if (!live(self, generation)) co_return current();
    self->state_.user = refreshed.user;
    self->state_.isAuthenticated = refreshed.signedIn;
    self->notify();
    co_return refreshed.signedIn;
  } catch (...) {
    // co_await is not allowed inside a handler, so the exception is kept and the fallback, which
    // has to wait, runs after the block.
    failure = std::current_exception();
  }
  Log(failureLog, failure);
  // Offline with a stored token and a cached account: stay signed in with that account.
  std::optional<User> cached;
  const bool stored = co_await _hasStoredSession(services, &cached);
  if (!live(self, generation)) co_return current();
  if (stored) {
    self->state_.user = cached;
    self->state_.isAuthenticated = true;
  } else {
    self->setSignedOut();
  }
  self->notify();
  co_return stored;
}

// Status 401 gives signed out with no user. Status 200 with a JSON object gives the new account.
// Everything else, such as status 500, a body that is not an object or an exception, counts as
// still signed in with the cached account.
QCoro::Task<AuthProvider::Refreshed> AuthProvider::_refreshUserFromServer(
    Self self, Shared services, unsigned generation, std::optional<User> cached) {
  std::exception_ptr failure;
  try {
    const HttpResponse response = co_await services->auth->authorizedGet();
    // The sign-in service has already ended the stored session.
    if (response.statusCode == 401) co_return Refreshed{false, std::nullopt};
    if (response.statusCode == 200) {
      const Json body = parseJson(response.body());
      if (body.is_object()) {
        const User user = User::fromJson(body);
        // A sign-out since the restore began must not get the account back into the store.
        if (!live(self, generation)) co_return Refreshed{true, cached};
        // If this write throws, the handler below takes over and the result is the cached account,
        // not the one just received.
        co_await services->auth->setUser(user);
        co_return Refreshed{true, user};
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) Log(kRefreshFailed, failure);
  co_return Refreshed{true, cached};
}

// Needs both a token and an account; a token alone gives false. A failure is not passed on: it
// clears the output and gives false. The pointer refers to a local of the waiting caller, so the
// call has to be awaited while that local exists.
QCoro::Task<bool> AuthProvider::_hasStoredSession(Shared services, std::optional<User>* cached) {
  try {
    const std::optional<QString> token = co_await services->auth->getAccessToken();
    if (!token || token->isEmpty()) co_return false;
    *cached = co_await services->auth->getUser();
  } catch (...) {
    cached->reset();
  }
  co_return cached->has_value();
}

// Returns an empty optional on success and the mapped error message on failure. The error is
// mapped after the handler because the mapping itself waits.
QCoro::Task<std::optional<QString>> AuthProvider::_loginByCode(Self self, Shared services,
                                                               QString code) {
  std::exception_ptr failure;
  try {
    const DeviceIdentityResult device = co_await services->identity->getOrCreateDeviceUid();
    const Json answer = co_await services->auth->loginByCode(code, device.deviceUid);
    // The two flags mark the code prompt as shown and turn remember-me on.
    co_await _applyAuthenticationResponse(self, services, answer, true, true);
  } catch (...) {
    failure = std::current_exception();
  }
  std::optional<QString> message;
  if (failure) {
    Log(kLoginFailed, failure);
    const std::shared_ptr<const NetworkService> network = services->network;
    // The lambda holds its own reference to the network service, so it does not depend on this
    // coroutine's variables.
    const ApiErrorMapper::HasInternet hasInternet = [network] {
      return network->hasInternetConnection();
    };
    const AppException mapped = co_await ApiErrorMapper::map(failure, hasInternet);
    message = mapped.message();
  }
  if (self) {
    // Runs after success and failure alike. It also announces the account set by
    // _applyAuthenticationResponse, which does not call notify itself.
    self->state_.isLoading = false;
    self->notify();
  }
  co_return message;
}

QCoro::Task<void> AuthProvider::_applyAuthenticationResponse(Self self, Shared services,
                                                             Json answer, bool markCodePrompt,
                                                             bool rememberMe) {
  // The whole answer is checked before the first write: one without a refresh token, for instance,
  // throws here and leaves the stored session untouched.
  const QString accessToken = TokenText(answer, "accessToken");
  const QString refreshToken = TokenText(answer, "refreshToken");
  const long long minutes = ExpiryMinutes(answer);
  if (accessToken.isEmpty() || refreshToken.isEmpty()) throw FormatError(kMissingTokens);
  const User user = AuthResponse::fromJson(answer).user;

  // The writes go on when the holder has gone meanwhile: a half-stored session helps nobody.
  const QDateTime expiresAt = Clock::system()->localNow().addSecs(minutes * 60);
  co_await services->auth->setTokens(accessToken, expiresAt, refreshToken);
  co_await services->auth->setUser(user);
  PreferencesStore& preferences = *services->preferences;
  // Written after the tokens and the account, so a failure in either of those leaves the
  // remember-me choice as it was.
  preferences.setValue(QString::fromLatin1(kRememberMeKey), rememberMe);
  if (markCodePrompt) preferences.setValue(QString::fromLatin1(kCodePromptShownKey), true);
  // The client id stays in the encrypted account record only.
  preferences.remove(QString::fromLatin1(kLegacyClientIdKey));
  if (!self) co_return;

  // Raised together with the new state, with no wait in between: a restore begun earlier then sees
  // another generation and cannot replace this account.
  ++self->generation_;
  self->state_.rememberMe = rememberMe;
  self->state_.user = user;
  self->state_.isAuthenticated = true;
  std::exception_ptr failure;
  try {
    // The sign-in waits for this, so isLoading stays on and the new account is not announced until
    // the attempt has ended.
    co_await services->attach->attachCurrentDeviceToUser(user.id);
  } catch (...) {
    failure = std::current_exception();
  }
  // A device that is not linked yet does not fail the sign-in.
  if (failure) Log(kAttachFailed, failure);
}

// Clears the tokens, then the preferences, then the device's VPN credentials. The result is true
// only when none of the three steps threw; the holder's own state is reset either way.
QCoro::Task<bool> AuthProvider::_signout(Self self, Shared services) {
  // Every step runs whatever the one before it did; the holder ends signed out in every case.
  bool complete = true;
  auto failed = [&complete](const std::exception_ptr& error) {
    Log(kSignoutFailed, error);
    complete = false;
  };
  std::exception_ptr failure;
  try {
    co_await services->auth->clearTokens();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) failed(failure);
  try {
    // With this off, the next loadFromStorage clears the tokens again, which also covers a failed
    // clearing above.
    services->preferences->setValue(QString::fromLatin1(kRememberMeKey), false);
    services->preferences->remove(QString::fromLatin1(kLegacyClientIdKey));
  } catch (...) {
    failed(std::current_exception());
  }
  // Without this reset, a failure of the token step would be logged a second time as a failure of
  // the next one.
  failure = nullptr;
  try {
    co_await services->bootstrap->clearDeviceVpnCredentials();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) failed(failure);
  if (self) {
    self->state_.rememberMe = false;
    self->setSignedOut();
    self->notify();
  }
  co_return complete;
}

QCoro::Task<std::optional<QString>> AuthProvider::_shareLogin(std::shared_ptr<LoginFlight> flight) {
  // The parameter keeps the flight alive in this coroutine while it waits, even if login_ is
  // replaced or the holder destroyed.
  co_return co_await flight->result();
}

// True while the holder exists and no sign-in or sign-out has raised the generation since it was
// read. Ask again after each co_await, before touching the state.
bool AuthProvider::live(const Self& self, unsigned generation) {
  return self && self->generation_ == generation;
}

// A key that was never stored gives an invalid value, which reads as false.
bool AuthProvider::readFlag(const char* key) const {
  return services_->preferences->value(QString::fromLatin1(key)).toBool();
}

// Changes state_ only and leaves rememberMe and isLoading alone; the caller has to call notify
// afterwards.
void AuthProvider::setSignedOut() {
  state_.user.reset();
  state_.isAuthenticated = false;
}

// shown_ is replaced before the first signal, so a slot for one property already sees the new
// values of the others. When loginByCode starts, only isLoading may differ, and then one signal is
// sent.
void AuthProvider::notify() {
  const State before = shown_;
  shown_ = state_;
  if (before.user != shown_.user) emit userChanged();
  if (before.isAuthenticated != shown_.isAuthenticated) emit isAuthenticatedChanged();
  if (before.rememberMe != shown_.rememberMe) emit rememberMeChanged();
  if (before.isLoading != shown_.isLoading) emit isLoadingChanged();
}

}  // namespace tovi::app
