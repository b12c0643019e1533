/*
 * Fetches the usage totals in one reply, reads three counts from it into a fresh set of fields and
 * stores that set once all three are read. notifyFields then announces the counts one by one
 * against the set last announced. The byte text and the reading rule are passed on to shared
 * helpers.
 */
#include "providers/user_usage_provider.h"

#include "providers/byte_text.h"
#include "providers/notified_field.h"
#include "providers/usage_value.h"

namespace tovi::app {
namespace {

constexpr char kLoadFailed[] = "UserUsageProvider.loadUsage failed: ";
constexpr int kLargestStep = 3;  // GB

}  // namespace

UserUsageProvider::UserUsageProvider(std::shared_ptr<ApiService> api, QObject* parent)
    : LoadingProvider(parent), api_(std::move(api)) {}

QCoro::Task<void> UserUsageProvider::loadUsage() {
  const std::function<QCoro::Task<Fields>()> load = [api = api_] { return _fetchUsage(api); };
  return runLoad<Fields>(QString::fromLatin1(kLoadFailed), load,
                         [this](Fields fields) { fields_ = fields; });
}

QCoro::Task<UserUsageProvider::Fields> UserUsageProvider::_fetchUsage(
    std::shared_ptr<ApiService> api) {
  const Json reply = co_await api->fetchUserUsageTotal();
  // Filled locally: if the devices count cannot be read, the two byte counts already taken are
  // dropped with it, so no half-read set is stored.
  Fields fields;
  fields.downloadBytes = _readNonNegativeInt(reply, "download_bytes");
  fields.uploadBytes = _readNonNegativeInt(reply, "upload_bytes");
  fields.devicesCount = _readNonNegativeInt(reply, "devices_count");
  co_return fields;
}

void UserUsageProvider::notifyFields() {
  // One pair for each signal: when only the upload count moves from 10 to 20, only
  // uploadBytesChanged is emitted.
  notifyField(this, fields_.downloadBytes, notified_.downloadBytes,
              &UserUsageProvider::downloadBytesChanged);
  notifyField(this, fields_.uploadBytes, notified_.uploadBytes,
              &UserUsageProvider::uploadBytesChanged);
  notifyField(this, fields_.devicesCount, notified_.devicesCount,
              &UserUsageProvider::devicesCountChanged);
}

QString UserUsageProvider::formatBytes(qint64 bytes) {
  return byteText(static_cast<double>(bytes), kLargestStep);
}

qint64 UserUsageProvider::_readNonNegativeInt(const Json& reply, const char* key) {
  return readUsageValue(reply, key, UsageText::trimmed);
}

}  // namespace tovi::app
