/*
 * Takes a registration from the locally stored state to a stored result. A run reads the stored
 * status, client id and email and stops there when they are complete; otherwise it gets the device
 * uid, sends it to the backend with retries and reads the JSON reply through tolerant readers. A
 * reply that passes every check stores the credentials and then the status full; a reply with a
 * valid device id that fails one removes them, stores partial and throws. Both the retry loop and
 * the final judgement use the same readers, so a change to one reader affects both.
 */
#include "services/device_bootstrap_service.h"

#include <cmath>
#include <exception>
#include <limits>

#include "exceptions/api_exception.h"
#include "utils/app_logger.h"
#include "utils/flight_slot.h"
#include "utils/masked_text.h"
#include "utils/precise_wait.h"
#include "utils/security_key.h"

namespace tovi::app {
namespace {

// Holds the scrambled status text, while kRegisteredKey holds a plain boolean. Renaming a key
// makes the state stored under it unreadable, and the device then goes through the backend again.
constexpr char kStatusKey[] = "device_registration_status";
constexpr char kRegisteredKey[] = "is_device_registered";
// Names both the entry in the encrypted store and the older one in the preferences, which is why
// removals touch both places.
constexpr char kClientIdKey[] = "device_xray_client_uuid";
constexpr char kEmailKey[] = "device_xray_email";
constexpr char kServerUidKey[] = "server_device_uid";
constexpr char kServerUidSourceKey[] = "server_device_uid_source";

// Nested objects searched for a device id after the top level, in this order; the first usable
// number wins.
constexpr const char* kIdObjects[] = {"device", "data"};
constexpr const char* kTextObjects[] = {"device", "data", "client", "xray_client"};

// Thrown when the final reply carries no device id above zero.
constexpr char kInvalidData[] = "The server returned invalid device registration data.";
// Stands in when an incomplete reply brings no message text of its own.
constexpr char kIncomplete[] =
    "The VPN account could not be provisioned completely. Please try again.";
// Replaces the text of a failure that is not an ApiException; the real text goes to the log alone.
constexpr char kUnexpected[] =
    "Something went wrong while preparing this device. Please try again.";
// Counted in QString units. The dots come on top, so a cut message is logged with 203.
constexpr qsizetype kSafeMessageLimit = 200;

using RegistrationSlot = FlightSlot<bool>;

// The process-wide registration.
RegistrationSlot& PendingRegistration() {
  // Created on the first call and kept until the process ends, so separate service instances meet
  // in the same slot.
  static RegistrationSlot slot;
  return slot;
}

QString Bool(bool value) {
  return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString StatusCode(const std::optional<int>& code) {
  return code ? QString::number(*code) : QStringLiteral("null");
}

// Accepts integers, floats and decimal strings: 12.9 gives 12 and " 42 " gives 42, but the string
// "12.9" gives none.
std::optional<std::int64_t> WholeNumber(const Json& value) {
  if (value.is_number_integer()) {
    // An unsigned value above the signed maximum would turn negative in the conversion below, so
    // it is refused first.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    // Cuts toward zero, so 7.9 becomes 7. The range test is written as a negated "inside" because
    // NaN fails both comparisons and is then refused as well.
    const double number = std::trunc(value.get<double>());
    // Outside this range the conversion would be undefined.
    if (!(number >= -9.2e18 && number <= 9.2e18)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_string()) {
    // Stays false for empty text, trailing characters or a number too large for 64 bits.
    bool ok = false;
    const qlonglong number = toQString(value.get<std::string>()).trimmed().toLongLong(&ok);
    if (ok) return number;
  }
  return std::nullopt;
}

// Returns a pointer into the given object, valid only while that object lives unchanged. A value
// that is not an object gives null, so callers can look into nested members without testing their
// type.
const Json* Member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// true for "true"/"1", false for "false"/"0" (a boolean as it is), none for anything else.
std::optional<bool> Flag(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  // Null, objects and arrays stop here; numbers go on and are compared by their text form.
  if (!value->is_string() && !value->is_number()) return std::nullopt;
  const QString text = textForm(*value).trimmed().toLower();
  if (text == QLatin1String("true") || text == QLatin1String("1")) return true;
  if (text == QLatin1String("false") || text == QLatin1String("0")) return false;
  return std::nullopt;
}

// Stricter than Flag: the string "true" or the number 1 does not count, and a missing member is
// false.
bool IsTrue(const Json* value) {
  return value && value->is_boolean() && value->get<bool>();
}

}  // namespace

DeviceBootstrapService::DeviceBootstrapService(std::shared_ptr<PreferencesStore> preferences,
                                               std::shared_ptr<SecureStore> secureStore,
                                               DeviceIdentityService identity,
                                               std::shared_ptr<ApiService> api, TimeScale scale)
    : preferences_(std::move(preferences)),
      secureStore_(std::move(secureStore)),
      identity_(std::move(identity)),
      api_(std::move(api)),
      scale_(scale) {}

QCoro::Task<void> DeviceBootstrapService::registerDeviceIfNeeded(bool forceRefresh) {
  // The run may outlive this instance: it works on a copy, which it keeps until it ends.
  const RegistrationSlot::Start start = [self = std::make_shared<DeviceBootstrapService>(*this),
                                         forceRefresh] {
    return self->_runRegistration(forceRefresh);
  };
  // A forced repair must reach the backend: joining a run that skips would not.
  if (forceRefresh) {
    co_await PendingRegistration().startOwn(start);
  } else {
    co_await PendingRegistration().share(start);
  }
}

// Lets an ApiException through unchanged, so callers keep its type and status, and turns every
// other failure into an ApiException of type unknown. The bool result only gives the slot a value
// to carry; failure is told by throwing.
QCoro::Task<bool> DeviceBootstrapService::_runRegistration(bool forceRefresh) {
  std::exception_ptr passOn;
  std::optional<QString> unexpected;
  try {
    co_await _registerDeviceIfNeededInternal(forceRefresh);
  } catch (const ApiException& error) {
    AppLogger::log(QStringLiteral("Device bootstrap API failure: type=") + toString(error.type()) +
                   QStringLiteral(", status=") + StatusCode(error.statusCode()) +
                   QStringLiteral(", error=") + error.message());
    passOn = std::current_exception();
  } catch (const std::exception& error) {
    unexpected = QString::fromUtf8(error.what());
  } catch (...) {
    unexpected = QStringLiteral("unknown error");
  }
  // At most one of the two is set, since only one handler can have run.
  if (passOn) std::rethrow_exception(passOn);
  if (unexpected) {
    AppLogger::log(QStringLiteral("Device bootstrap unexpected failure: ") + *unexpected);
    throw ApiException(ApiErrorType::unknown, kUnexpected);
  }
  co_return true;
}

// Returns true when nothing had to be done and when a full registration was stored; every other
// outcome throws.
QCoro::Task<bool> DeviceBootstrapService::_registerDeviceIfNeededInternal(bool forceRefresh) {
  AppLogger::log(QStringLiteral("DeviceBootstrapService.registerDeviceIfNeeded started") +
                 (forceRefresh ? QStringLiteral(" (forceRefresh)") : QString()));
  const DeviceRegistrationStatus stored = _readRegistrationStatus();
  // May move an older client id into the encrypted store, so even a run that is then skipped can
  // write.
  const QString clientId = co_await _readClientId();
  const QVariant storedEmail = preferences_->value(QString::fromLatin1(kEmailKey));
  const QString email = SecurityKey::decodeNullable(
      storedEmail.isValid() ? std::optional<QString>(storedEmail.toString()) : std::nullopt);
  const bool hasCredentials = !clientId.isEmpty() && !email.isEmpty();
  AppLogger::log(QStringLiteral("Device bootstrap local state: status=") + nameOf(stored) +
                 QStringLiteral(", hasXrayCredentials=") + Bool(hasCredentials));
  // All conditions are needed: a stored full status with an empty email still goes to the backend,
  // and so does a complete pair of credentials with the status partial.
  if (stored == DeviceRegistrationStatus::full && hasCredentials && !forceRefresh) {
    AppLogger::log(QStringLiteral("Device bootstrap skipped: registration is fully complete"));
    co_return true;
  }

  const DeviceIdentityResult identity = co_await identity_.getOrCreateDeviceUid();
  AppLogger::log(QStringLiteral("Device bootstrap identity resolved: platform=") +
                 identity.platform + QStringLiteral(", source=") + identity.source +
                 QStringLiteral(", uid=") + _maskValue(identity.deviceUid) +
                 QStringLiteral(", previousStatus=") + nameOf(stored));

  // A failure that leaves the retry loop passes through here before anything of the reply is
  // stored, so the previous status and credentials stay as they were.
  const Json reply = co_await _registerDeviceWithStartupRetry(identity.deviceUid, identity.source);
  const std::optional<std::int64_t> deviceId = _readDeviceId(reply);
  if (!deviceId || *deviceId <= 0) {
    // Overwrites an earlier full status, so the next run contacts the backend even if credentials
    // are still stored.
    _saveRegistrationStatus(DeviceRegistrationStatus::notDone);
    AppLogger::log(QStringLiteral("Device bootstrap failed: response has no valid device_id"));
    throw ApiException(ApiErrorType::malformedResponse, kInvalidData);
  }

  const std::optional<QString> newClientId = _readText(reply, "xray_client_uuid");
  const std::optional<QString> newEmail = _readText(reply, "xray_email");
  // Stored before the reply is judged, so an incomplete registration keeps them too. A reply
  // without them leaves earlier values in place.
  if (const auto uid = _readText(reply, "device_uid")) _setScrambled(kServerUidKey, *uid);
  if (const auto source = _readText(reply, "device_uid_source")) {
    _setScrambled(kServerUidSourceKey, *source);
  }
  const DeviceRegistrationStatus parsed = _parseRegistrationStatus(reply);
  const bool success = IsTrue(Member(reply, "success"));
  const bool provisioned = _isProvisioningComplete(reply);
  const bool credentials = newClientId.has_value() && newEmail.has_value();
  // The reported status alone is not enough. With registration_status "full" and success true but
  // provisioning_complete false, parsed is full and provisioned is false, so the run goes on to
  // the removal below.
  if (parsed == DeviceRegistrationStatus::full && success && provisioned && credentials) {
    // The status comes last: if the encrypted write throws, this run has not recorded full for
    // credentials that were never stored.
    co_await secureStore_->write(QString::fromLatin1(kClientIdKey), *newClientId);
    _setScrambled(kEmailKey, *newEmail);
    _saveRegistrationStatus(DeviceRegistrationStatus::full);
    AppLogger::log(QStringLiteral("Device bootstrap completed successfully: deviceId=") +
                   QString::number(*deviceId) + QStringLiteral(", status=full"));
    co_return true;
  }

  // Both copies of the client id must go, because _readClientId would otherwise bring the one in
  // the preferences back.
  co_await secureStore_->remove(QString::fromLatin1(kClientIdKey));
  preferences_->remove(QString::fromLatin1(kClientIdKey));
  preferences_->remove(QString::fromLatin1(kEmailKey));
  // Stored whatever the reply reported, even if it said full but lacked a credential, so the next
  // run cannot skip.
  _saveRegistrationStatus(DeviceRegistrationStatus::partial);
  const std::optional<QString> message = _readText(reply, "message");
  AppLogger::log(QStringLiteral("Device registration is incomplete: deviceId=") +
                 QString::number(*deviceId) + QStringLiteral(", status=") + nameOf(parsed) +
                 QStringLiteral(", success=") + Bool(success) +
                 QStringLiteral(", provisioningComplete=") + Bool(provisioned) +
                 QStringLiteral(", credentialsReturned=") + Bool(credentials) +
                 QStringLiteral(", message=") + _safeLogMessage(message));
  // Carries the server's message in full; only the logged copy is cut.
  throw ApiException(ApiErrorType::serverUnavailable,
                     message.value_or(QString::fromUtf8(kIncomplete)));
}

// Returns the last reply even when it is incomplete and leaves the judgement to the caller. The
// strings are taken by value so that the coroutine owns them across its waits.
QCoro::Task<Json> DeviceBootstrapService::_registerDeviceWithStartupRetry(QString uid,
                                                                          QString source) {
  const QString of = QStringLiteral("/") + QString::number(kRegistrationAttempts);
  // Needs no end condition: the last attempt leaves either through the rethrow or through the
  // co_return.
  for (int attempt = 1;; ++attempt) {
    AppLogger::log(QStringLiteral("Device registration request attempt ") +
                   QString::number(attempt) + of + QStringLiteral(" platform=windows source=") +
                   source);
    // Kept outside the handlers because co_await is not allowed inside a catch block, and the
    // retry wait has to follow a failure.
    std::exception_ptr failure;
    std::optional<Json> reply;
    try {
      reply.emplace(co_await api_->registerDevice(uid, source));
    } catch (const ApiException& error) {
      AppLogger::log(QStringLiteral("Device registration attempt ") + QString::number(attempt) +
                     of + QStringLiteral(" failed: type=") + toString(error.type()) +
                     QStringLiteral(", status=") + StatusCode(error.statusCode()) +
                     QStringLiteral(", error=") + error.message());
      failure = std::current_exception();
    } catch (const std::exception& error) {
      AppLogger::log(QStringLiteral("Device registration attempt ") + QString::number(attempt) +
                     of + QStringLiteral(" failed unexpectedly: ") +
                     QString::fromUtf8(error.what()));
      failure = std::current_exception();
    }
    // A failure on an earlier attempt skips the reply check and goes straight to the wait.
    if (failure && attempt == kRegistrationAttempts) std::rethrow_exception(failure);
    if (reply) {
      const std::optional<std::int64_t> deviceId = _readDeviceId(*reply);
      const bool success = IsTrue(Member(*reply, "success"));
      const bool provisioned = _isProvisioningComplete(*reply);
      const bool hasUuid = _readText(*reply, "xray_client_uuid").has_value();
      const bool hasEmail = _readText(*reply, "xray_email").has_value();
      // Does not look at registration_status: a reply that has all of this but reports partial is
      // returned at once, and the caller then treats it as incomplete.
      const bool ready = deviceId && *deviceId > 0 && success && provisioned && hasUuid && hasEmail;
      if (ready || attempt == kRegistrationAttempts) co_return std::move(*reply);
      AppLogger::log(QStringLiteral("Device registration response not fully ready; retrying "
                                    "attempt ") +
                     QString::number(attempt + 1) + of + QStringLiteral(". deviceId=") +
                     QString::number(deviceId.value_or(0)) + QStringLiteral(", success=") +
                     Bool(success) + QStringLiteral(", provisioningComplete=") + Bool(provisioned) +
                     QStringLiteral(", hasUuid=") + Bool(hasUuid) + QStringLiteral(", hasEmail=") +
                     Bool(hasEmail));
    }
    // Grows with the attempt: 400 ms after the first and 800 ms after the second, so at most 1200
    // ms of waiting before scaling. The log shows the unscaled value.
    const std::chrono::milliseconds wait = kRegistrationRetryStep * attempt;
    AppLogger::log(QStringLiteral("Device registration retry waiting ") +
                   QString::number(wait.count()) + QStringLiteral("ms"));
    const std::chrono::milliseconds scaled = scale_(wait);
    co_await preciseWait(scaled);
  }
}

// Removes what the skip test relies on, so the next registration contacts the backend. The
// encrypted store goes first: if that removal throws, the preferences are still untouched. The
// device uid and the server's copy of it are kept.
QCoro::Task<void> DeviceBootstrapService::clearDeviceVpnCredentials() {
  co_await secureStore_->remove(QString::fromLatin1(kClientIdKey));
  preferences_->remove(QString::fromLatin1(kClientIdKey));
  preferences_->remove(QString::fromLatin1(kEmailKey));
  preferences_->remove(QString::fromLatin1(kRegisteredKey));
  preferences_->remove(QString::fromLatin1(kStatusKey));
}

QCoro::Task<QString> DeviceBootstrapService::_readClientId() {
  const QString key = QString::fromLatin1(kClientIdKey);
  const std::optional<QString> stored = co_await secureStore_->read(key);
  // A usable entry in the encrypted store wins, and the preferences are then not looked at.
  if (stored && !stored->trimmed().isEmpty()) co_return stored->trimmed();
  const QVariant legacy = preferences_->value(key);
  if (!legacy.isValid()) co_return QString();
  const QString value = SecurityKey::decodeNullable(legacy.toString());
  // The encrypted store first: a failed write leaves the old value where it was.
  if (!value.isEmpty()) co_await secureStore_->write(key, value);
  // Also reached when the old value decodes to nothing, so an unusable entry is dropped and not
  // tried again.
  preferences_->remove(key);
  co_return value;
}

// Uses the status text when it is recognised and falls back to the boolean otherwise. A true
// boolean gives only partial, because it cannot prove that provisioning finished, and that sends
// the device through the backend once more.
DeviceRegistrationStatus DeviceBootstrapService::_readRegistrationStatus() const {
  const QVariant stored = preferences_->value(QString::fromLatin1(kStatusKey));
  const QString text = SecurityKey::decodeNullable(
      stored.isValid() ? std::optional<QString>(stored.toString()) : std::nullopt);
  if (const auto status = registrationStatusFromStored(text)) return *status;
  return preferences_->value(QString::fromLatin1(kRegisteredKey)).toBool()
             ? DeviceRegistrationStatus::partial
             : DeviceRegistrationStatus::notDone;
}

// Keeps the two entries in step: the boolean is true for full alone, so partial stores false.
void DeviceBootstrapService::_saveRegistrationStatus(DeviceRegistrationStatus status) {
  _setScrambled(kStatusKey, storedText(status));
  preferences_->setValue(QString::fromLatin1(kRegisteredKey),
                         status == DeviceRegistrationStatus::full);
}

// Values written here have to be read through SecurityKey::decodeNullable.
void DeviceBootstrapService::_setScrambled(const char* key, const QString& value) {
  preferences_->setValue(QString::fromLatin1(key), SecurityKey::encodeWithKey(value));
}

// An unusable value does not end the search: device_id "abc" at the top with 7 inside "device"
// gives 7. A 0 at the top is a number and does end it, so callers must test for more than zero
// themselves.
std::optional<std::int64_t> DeviceBootstrapService::_readDeviceId(const Json& reply) {
  if (const Json* value = Member(reply, "device_id")) {
    if (const auto id = WholeNumber(*value)) return id;
  }
  for (const char* object : kIdObjects) {
    const Json* inner = Member(reply, object);
    if (const Json* value = inner ? Member(*inner, "device_id") : nullptr) {
      if (const auto id = WholeNumber(*value)) return id;
    }
  }
  return std::nullopt;
}

// Treats missing, null and blank alike and goes on to the next place, so a blank xray_email at the
// top does not hide one inside "client". The search goes one level deep, and the text comes back
// trimmed.
std::optional<QString> DeviceBootstrapService::_readText(const Json& reply, const char* key) {
  auto text = [key](const Json& object) -> std::optional<QString> {
    const Json* value = Member(object, key);
    if (!value || value->is_null()) return std::nullopt;
    QString trimmed = textForm(*value).trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    return trimmed;
  };
  if (auto found = text(reply)) return found;
  for (const char* object : kTextObjects) {
    if (const Json* inner = Member(reply, object)) {
      if (auto found = text(*inner)) return found;
    }
  }
  return std::nullopt;
}

// The most specific answer wins: provisioning_complete, then provisioning.success, then the
// top-level success. With provisioning_complete "0" and success true the result is false. A value
// that Flag cannot read, such as "pending", counts as absent.
bool DeviceBootstrapService::_isProvisioningComplete(const Json& reply) {
  if (const auto flag = Flag(Member(reply, "provisioning_complete"))) return *flag;
  if (const Json* provisioning = Member(reply, "provisioning")) {
    if (const auto flag = Flag(Member(*provisioning, "success"))) return *flag;
  }
  return IsTrue(Member(reply, "success"));
}

// A recognised status in the reply wins; otherwise it is worked out. With no status, success true,
// provisioning.success false and device_id 12, provisioning is incomplete but the id is valid,
// which gives partial.
DeviceRegistrationStatus DeviceBootstrapService::_parseRegistrationStatus(const Json& reply) {
  if (const Json* value = Member(reply, "registration_status"); value && !value->is_null()) {
    if (const auto status = registrationStatusFromStored(textForm(*value).trimmed().toLower())) {
      return *status;
    }
  }
  if (IsTrue(Member(reply, "success")) && _isProvisioningComplete(reply)) {
    return DeviceRegistrationStatus::full;
  }
  const std::optional<std::int64_t> deviceId = _readDeviceId(reply);
  return deviceId && *deviceId > 0 ? DeviceRegistrationStatus::partial
                                   : DeviceRegistrationStatus::notDone;
}

QString DeviceBootstrapService::_maskValue(const QString& value) {
  return maskValue(value);
}

QString DeviceBootstrapService::_safeLogMessage(const std::optional<QString>& message) {
  if (!message || message->isEmpty()) return QStringLiteral("none");
  if (message->size() > kSafeMessageLimit) {
    return message->left(kSafeMessageLimit) + QStringLiteral("...");
  }
  return *message;
}

}  // namespace tovi::app
