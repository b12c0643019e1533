/*
 * Sends error reports to the backend in the background, at most one per error type within an
 * interval. report checks the interval and starts _send, which collects the stored secrets, scrubs
 * them and any UUID from the texts, shortens these and passes them to the API. Failures derived
 * from std::exception are logged instead of thrown, so reporting does not add an error to the one
 * being reported.
 */
#include "services/client_error_reporter.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>

#include "tovi/app/build_settings.h"
#include "utils/app_logger.h"
#include "utils/json_value.h"

namespace tovi::app {
namespace {

constexpr qsizetype kTypeLimit = 100;
constexpr qsizetype kMessageLimit = 2000;
constexpr qsizetype kStackLimit = 8000;
constexpr char kRemoved[] = "[removed]";
// The encrypted store's credentials: the tokens and the device's proxy-core client id; the
// account's client id is the `uuid` of the cached account.
constexpr const char* kSecretKeys[] = {"access_token", "refresh_token", "device_xray_client_uuid"};
// The entry under which AuthService caches the account as JSON.
constexpr char kUserKey[] = "user";
constexpr char kUserClientIdKey[] = "uuid";

// The process-wide time of the last report sent, by error type.
QHash<QString, Clock::Monotonic>& LastSent() {
  static QHash<QString, Clock::Monotonic> sent;
  return sent;
}

// Secrets go first: replacing a UUID inside a longer secret would break it up, and the rest would
// no longer match.
QString Scrub(QString text, const QStringList& secrets) {
  static const QRegularExpression uuid(QStringLiteral(
      "[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}"));
  for (const QString& secret : secrets) text.replace(secret, QLatin1String(kRemoved));
  return text.replace(uuid, QLatin1String(kRemoved));
}

}  // namespace

// Without a makeApi, each report gets a default ApiService of its own.
ClientErrorReporter::ClientErrorReporter(DeviceIdentityService identity,
                                         std::shared_ptr<SecureStore> secrets, MakeApi makeApi,
                                         std::shared_ptr<const Clock> clock)
    : identity_(std::move(identity)),
      secrets_(std::move(secrets)),
      makeApi_(makeApi ? std::move(makeApi) : [] { return std::make_unique<ApiService>(); }),
      clock_(std::move(clock)) {}

// The interval looks at the type alone, so a different message of the same type is dropped as
// well.
void ClientErrorReporter::report(const QString& errorType, const QString& message,
                                 const std::optional<QString>& stackTrace,
                                 const std::optional<int>& statusCode) {
  try {
    const Clock::Monotonic now = clock_->monotonicNow();
    QHash<QString, Clock::Monotonic>& lastSent = LastSent();
    const auto last = lastSent.constFind(errorType);
    if (last != lastSent.constEnd() && now - *last < kErrorReportInterval) return;
    // Stamped before sending: a report that fails still uses up the interval, and an error of this
    // type raised by the sending itself cannot start a loop.
    lastSent.insert(errorType, now);
    // Not awaited: the sending runs on its own copies to its end.
    QCoro::Task<void> sending =
        _send(identity_, secrets_, makeApi_, Report{errorType, message, stackTrace, statusCode});
    (void)sending;
  } catch (const std::exception& error) {
    AppLogger::log(QStringLiteral("ClientErrorReporter.report failed: ") +
                   QString::fromUtf8(error.what()));
  }
}

// All parameters are taken by value because the coroutine may go on after the reporter and the
// caller's strings are gone. If the secrets cannot be read, nothing is sent.
QCoro::Task<void> ClientErrorReporter::_send(DeviceIdentityService identity,
                                             std::shared_ptr<SecureStore> secrets, MakeApi makeApi,
                                             Report report) {
  try {
    const DeviceIdentityResult device = co_await identity.getOrCreateDeviceUid();
    const QStringList stored = co_await _storedSecrets(secrets);
    const std::unique_ptr<ApiService> api = makeApi();
    const std::optional<QString> version = QString::fromUtf8(build::kAppVersion);
    // Scrubbed before it is cut; the other way round, a secret crossing the limit would leave a
    // piece that no longer matches.
    const QString errorType = Scrub(report.errorType, stored).left(kTypeLimit);
    const QString message = Scrub(report.message, stored).left(kMessageLimit);
    std::optional<QString> stackTrace;
    if (report.stackTrace) stackTrace = Scrub(*report.stackTrace, stored).left(kStackLimit);
    co_await api->logClientError(version, device.deviceUid, errorType, message, stackTrace,
                                 report.statusCode);
  } catch (const std::exception& error) {
    AppLogger::log(QStringLiteral("ClientErrorReporter: report not sent: ") +
                   QString::fromUtf8(error.what()));
  } catch (...) {
  }
}

// Collects the texts Scrub has to remove. A cached account that does not parse adds nothing, and
// the credentials found so far are still returned.
QCoro::Task<QStringList> ClientErrorReporter::_storedSecrets(std::shared_ptr<SecureStore> secrets) {
  QStringList found;
  for (const char* key : kSecretKeys) {
    const QString name = QString::fromLatin1(key);
    const std::optional<QString> value = co_await secrets->read(name);
    // Both forms are kept, as a message may quote the value without its outer spaces. Blank values
    // are left out, since replacing them would alter ordinary text.
    if (value && !value->trimmed().isEmpty()) found << *value << value->trimmed();
  }
  const QString userKey = QString::fromLatin1(kUserKey);
  const std::optional<QString> user = co_await secrets->read(userKey);
  if (user) {
    try {
      const Json record = parseJson(*user);
      const auto id = record.is_object() ? record.find(kUserClientIdKey) : record.end();
      if (record.is_object() && id != record.end() && id->is_string()) {
        const QString text = toQString(id->get<std::string>()).trimmed();
        if (!text.isEmpty()) found << text;
      }
    } catch (const Json::exception&) {
    }
  }
  // Longest first, so that a secret holding another is removed whole.
  std::sort(found.begin(), found.end(),
            [](const QString& a, const QString& b) { return a.size() > b.size(); });
  found.removeDuplicates();
  co_return found;
}

}  // namespace tovi::app
