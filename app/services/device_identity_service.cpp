/*
 * Returns the stored uid when its shape is valid; otherwise asks the host for its machine id,
 * hashes the answer and saves uid and source for later calls. If the host gives no usable text, a
 * random id takes its place. The shape checks near the top must accept whatever the derivation
 * writes: a new uid form or source tag missing there would be dropped at the next read.
 * Overlapping callers wait for the same derivation, so they cannot save two different random ids.
 */
#include "services/device_identity_service.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <array>

#include "tovi/channel/timed_method_call.h"
#include "utils/app_logger.h"
#include "utils/flight_slot.h"
#include "utils/masked_text.h"
#include "utils/security_key.h"

namespace tovi::app {
namespace {

constexpr char kUidKey[] = "device_uid";
constexpr char kSourceKey[] = "device_uid_source";
constexpr char kNativeIdKey[] = "native_device_id";

constexpr char kMethod[] = "getWindowsDeviceId";
constexpr char kMachineSource[] = "windows_machine_id";
constexpr char kFallbackSource[] = "fallback_local_uuid";
constexpr char kUnknownSource[] = "unknown";
constexpr char kCachedSource[] = "cached";
// Part of the hashed text, not of the uid. Changing it changes the uid of a machine that derives
// again.
constexpr char kHashPrefix[] = "windows:";
constexpr char kFallbackPrefix[] = "fallback_";
// Written as hex, 32 bytes give 64 digits, the same length as a SHA-256 hash, so one length check
// serves both uid forms.
constexpr int kFallbackBytes = 32;
constexpr qsizetype kHexUidLength = 64;

using IdentitySlot = FlightSlot<DeviceIdentityResult>;

// The process-wide derivation.
IdentitySlot& DerivationSlot() {
  static IdentitySlot slot;
  return slot;
}

// Upper case is refused because both writers use toHex, which gives lower case.
bool IsLowerHex(QStringView text) {
  if (text.size() != kHexUidLength) return false;
  for (const QChar c : text) {
    if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
          (c >= QLatin1Char('a') && c <= QLatin1Char('f')))) {
      return false;
    }
  }
  return true;
}

// A hashed uid, or a bare fallback id.
bool IsUid(const QString& text) {
  const QLatin1String prefix(kFallbackPrefix);
  if (text.startsWith(prefix)) return IsLowerHex(QStringView(text).mid(prefix.size()));
  return IsLowerHex(text);
}

// A tag missing from this list reads back as empty, and the uid is then reported with the source
// "cached".
bool IsSourceTag(const QString& text) {
  for (const char* tag : {kMachineSource, kFallbackSource, kUnknownSource, kCachedSource}) {
    if (text == QLatin1String(tag)) return true;
  }
  return false;
}

// Describes a response that holds no usable text. The last case is a successful call whose value
// has another type, such as a number.
QString CallFailure(const channel::MethodResponse& response) {
  using Kind = channel::MethodResponse::Kind;
  if (response.kind == Kind::kNotImplemented) {
    return QStringLiteral("MissingPluginException(No implementation found for method ") +
           QLatin1String(kMethod) + QStringLiteral(" on channel device_identity)");
  }
  if (response.kind == Kind::kError) {
    return QStringLiteral("PlatformException(") + response.errorCode + QStringLiteral(", ") +
           response.errorMessage + QStringLiteral(", ") +
           (response.errorDetails.isValid() ? response.errorDetails.toString()
                                            : QStringLiteral("null")) +
           QStringLiteral(")");
  }
  return QStringLiteral("type '") + QString::fromLatin1(response.value.typeName()) +
         QStringLiteral("' is not a subtype of type 'String?'");
}

}  // namespace

DeviceIdentityService::DeviceIdentityService(std::shared_ptr<PreferencesStore> preferences,
                                             std::shared_ptr<channel::MethodChannel> channel,
                                             TimeScale scale)
    : preferences_(std::move(preferences)), channel_(std::move(channel)), scale_(scale) {}

QCoro::Task<DeviceIdentityResult> DeviceIdentityService::getOrCreateDeviceUid() {
  // The flight may outlive this instance: it runs on a copy, which it keeps until it ends.
  const IdentitySlot::Start start = [self = std::make_shared<DeviceIdentityService>(*this)] {
    return self->_deriveDeviceUid();
  };
  co_return co_await DerivationSlot().share(start);
}

QCoro::Task<DeviceIdentityResult> DeviceIdentityService::_deriveDeviceUid() {
  const QString storedSource = _readStored(kSourceKey, IsSourceTag);
  const QString storedUid = _readStored(kUidKey, IsUid);
  // The uid alone decides: with a valid uid and an unreadable source, the result says "cached" and
  // nothing is written back.
  if (!storedUid.isEmpty()) {
    co_return DeviceIdentityResult{
        storedUid, storedSource.isEmpty() ? QString::fromLatin1(kCachedSource) : storedSource};
  }
  const std::optional<NativeId> native = co_await _getNativeDeviceId();
  DeviceIdentityResult result;
  result.source = native ? native->source : QString::fromLatin1(kUnknownSource);
  if (native) {
    // Hashes the normalised id, so " ABC " and "abc" lead to the same uid, while the id saved
    // below keeps its original form. After a blank answer the id is already a random fallback, and
    // its hash becomes the uid.
    result.deviceUid = _sha256(QString::fromLatin1(kHashPrefix) + _normalizeNativeId(native->id));
    preferences_->setValue(QString::fromLatin1(kNativeIdKey),
                           SecurityKey::encodeWithKey(native->id));
  } else {
    // Not hashed, so this uid keeps its "fallback_" prefix.
    result.deviceUid = _generateFallbackDeviceUid();
  }
  // Saving matters most for a random uid, which could not be derived again. Later calls return it
  // without asking the host, even if the host could answer by then.
  preferences_->setValue(QString::fromLatin1(kUidKey),
                         SecurityKey::encodeWithKey(result.deviceUid));
  preferences_->setValue(QString::fromLatin1(kSourceKey),
                         SecurityKey::encodeWithKey(result.source));
  AppLogger::log(QStringLiteral("Device UID saved: ") + maskValue(result.deviceUid));
  co_return result;
}

// Tells two cases apart: none means the call failed or timed out, while an answer without text
// gives a random id tagged as a fallback.
QCoro::Task<std::optional<DeviceIdentityService::NativeId>>
DeviceIdentityService::_getNativeDeviceId() {
  const QString method = QString::fromLatin1(kMethod);
  const std::chrono::milliseconds limit = scale_(kDeviceIdentityCallTimeout);
  // Named, not temporaries: GCC 12 may destroy temporaries of a co_await expression twice.
  const std::optional<QVariant> noArguments;
  QString failure;
  channel::MethodResponse response;
  try {
    response = co_await channel::CallMethod(*channel_, method, noArguments, limit);
  } catch (const channel::MethodCallTimeout& error) {
    failure = QString::fromStdString(error.what());
  }
  // An absent or null value counts as a valid answer without an id; only another type is a
  // failure.
  const bool text = response.kind == channel::MethodResponse::Kind::kSuccess &&
                    (!response.value.isValid() || response.value.isNull() ||
                     response.value.typeId() == QMetaType::QString);
  if (failure.isEmpty() && !text) failure = CallFailure(response);
  if (!failure.isEmpty()) {
    AppLogger::log(QStringLiteral("Failed to get native device id: ") + failure);
    co_return std::nullopt;
  }
  // An invalid variant converts to an empty string, so null and blank answers both end in the
  // fallback below.
  const QString id = response.value.toString();
  if (!id.trimmed().isEmpty()) co_return NativeId{id, QString::fromLatin1(kMachineSource)};
  co_return NativeId{_generateFallbackDeviceUid(), QString::fromLatin1(kFallbackSource)};
}

// The check runs on the unscrambled, trimmed text. Both checkers refuse empty text, so a missing
// entry and an unreadable one look the same to the caller.
QString DeviceIdentityService::_readStored(const char* key, bool (*valid)(const QString&)) const {
  const QVariant stored = preferences_->value(QString::fromLatin1(key));
  const QString text = SecurityKey::decodeNullable(
      stored.isValid() ? std::optional<QString>(stored.toString()) : std::nullopt);
  const QString trimmed = text.trimmed();
  return valid(trimmed) ? trimmed : QString();
}

// Any change here alters the hash, and with it the uid of a machine that derives again.
QString DeviceIdentityService::_normalizeNativeId(const QString& id) {
  return id.trimmed().toLower();
}

QString DeviceIdentityService::_sha256(const QString& text) {
  return QString::fromLatin1(
      QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString DeviceIdentityService::_generateFallbackDeviceUid() {
  // Eight 32-bit words make the 32 bytes. fillRange counts words, while the byte array below
  // counts bytes and copies them.
  std::array<quint32, kFallbackBytes / 4> words{};
  QRandomGenerator::system()->fillRange(words.data(), words.size());
  const QByteArray bytes(reinterpret_cast<const char*>(words.data()), kFallbackBytes);
  return QString::fromLatin1(kFallbackPrefix) + QString::fromLatin1(bytes.toHex());
}

}  // namespace tovi::app
