/*
 * Polls the backend for this device's byte totals and derives transfer speeds from the growth
 * between two samples. loadUsage() fetches through runLoad() and hands the totals to
 * _applyTotals(), which computes both speeds against the stored samples and then replaces the
 * totals. The refresh timer repeats this until it is stopped or the last hold is released.
 * beginSession() sets new samples and endSession() drops them, so speeds count from the session's
 * start. notifyFields() pairs the working values with the ones last notified.
 */
#include "providers/device_usage_provider.h"

#include "providers/byte_text.h"
#include "providers/notified_field.h"
#include "providers/usage_value.h"

namespace tovi::app {
namespace {

constexpr char kLoadFailed[] = "DeviceUsageProvider.loadUsage failed: ";
constexpr int kLargestStep = 4;  // TB

}  // namespace

DeviceUsageProvider::DeviceUsageProvider(DeviceIdentityService identity,
                                         std::shared_ptr<ApiService> api,
                                         std::shared_ptr<const Clock> clock, TimeScale scale,
                                         QObject* parent)
    : LoadingProvider(parent),
      identity_(std::move(identity)),
      api_(std::move(api)),
      clock_(std::move(clock)) {
  refreshTimer_.setInterval(scale(kUsageRefreshInterval));
  // Coarse timers fire up to 5 % early; the cadence is the one the speeds are read at.
  refreshTimer_.setTimerType(Qt::PreciseTimer);
  connect(&refreshTimer_, &QTimer::timeout, this, [this] {
    QCoro::Task<void> loading = loadUsage();
    (void)loading;
  });
}

QCoro::Task<void> DeviceUsageProvider::loadUsage() {
  // The fetch works on its own copies of both services, so it needs nothing of this object while
  // it waits; the object is used when the totals are applied.
  const std::function<QCoro::Task<Totals>()> load = [identity = identity_, api = api_] {
    return _fetchTotals(identity, api);
  };
  return runLoad<Totals>(QString::fromLatin1(kLoadFailed), load,
                         [this](Totals totals) { _applyTotals(totals); });
}

QCoro::Task<DeviceUsageProvider::Totals> DeviceUsageProvider::_fetchTotals(
    DeviceIdentityService identity, std::shared_ptr<ApiService> api) {
  const DeviceIdentityResult device = co_await identity.getOrCreateDeviceUid();
  const Json reply = co_await api->fetchDeviceUsage(device.deviceUid);
  Totals totals;
  totals.download = _readByteValue(reply, "download_bytes");
  totals.upload = _readByteValue(reply, "upload_bytes");
  co_return totals;
}

void DeviceUsageProvider::_applyTotals(Totals totals) {
  // Both directions from the same moment.
  const Clock::Monotonic now = clock_->monotonicNow();
  fields_.downloadSpeed =
      _calculateDirectionSpeed(download_, totals.download, now, fields_.downloadSpeed);
  fields_.uploadSpeed = _calculateDirectionSpeed(upload_, totals.upload, now, fields_.uploadSpeed);
  fields_.downloadBytes = totals.download;
  fields_.uploadBytes = totals.upload;
}

double DeviceUsageProvider::_calculateDirectionSpeed(Direction& direction, qint64 total,
                                                     Clock::Monotonic now, double speed) {
  const std::optional<qint64> previous = direction.sample;
  const std::optional<Clock::Monotonic> previousAt = direction.sampleAt;
  direction.sample = total;
  direction.sampleAt = now;
  // The first sample has nothing to compare with, so the speed starts at 0 and the next load can
  // give the first real one.
  if (!previous || !previousAt) return 0.0;
  if (total < *previous) {
    // The counter went back (a reset on the backend).
    direction.changedAt = now;
    return 0.0;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - *previousAt);
  // Growth of 2000000 bytes over 20 s gives 100000 bytes per second. The check for a positive time
  // prevents a division by zero when two samples carry the same moment.
  if (total > *previous && elapsed.count() > 0) {
    direction.changedAt = now;
    return static_cast<double>(total - *previous) / (static_cast<double>(elapsed.count()) / 1e6);
  }
  // An unchanged total keeps the speed for 75 s after the last growth: equal replies 20, 40 and 60
  // s later still show it, the one at 80 s shows 0.
  if (direction.changedAt && now - *direction.changedAt <= kSpeedHold) return speed;
  return 0.0;
}

void DeviceUsageProvider::startAutoRefresh() {
  refreshTimer_.stop();
  QCoro::Task<void> loading = loadUsage();
  (void)loading;
  refreshTimer_.start();
}

void DeviceUsageProvider::stopAutoRefresh() {
  refreshTimer_.stop();
  fields_.downloadSpeed = 0.0;
  fields_.uploadSpeed = 0.0;
}

DeviceUsageProvider::AutoRefreshHold DeviceUsageProvider::holdAutoRefresh() {
  ++refreshHolds_;
  startAutoRefresh();
  // The shared pointer holds no object and serves as a counter: its deleter runs when the last
  // copy goes, also for a null pointer. The guarded pointer lets a hold outlive the provider.
  return AutoRefreshHold(nullptr, [self = QPointer<DeviceUsageProvider>(this)](void*) {
    if (!self || --self->refreshHolds_ > 0) return;
    self->stopAutoRefresh();
  });
}

QCoro::Task<void> DeviceUsageProvider::beginSession() {
  const QPointer<DeviceUsageProvider> self(this);
  const quint64 turn = ++sessionTurn_;
  co_await loadUsage();
  // A begin or end made during the load has moved the turn, and its samples must stay.
  if (!self || sessionTurn_ != turn) co_return;
  const Clock::Monotonic now = clock_->monotonicNow();
  // The totals held now become the baseline, so traffic from before the session does not show as
  // speed at the next refresh.
  download_.sample = fields_.downloadBytes;
  download_.sampleAt = now;
  upload_.sample = fields_.uploadBytes;
  upload_.sampleAt = now;
  fields_.sessionActive = true;
  fields_.downloadSpeed = 0.0;
  fields_.uploadSpeed = 0.0;
  notify();
}

void DeviceUsageProvider::endSession() {
  ++sessionTurn_;
  fields_.sessionActive = false;
  download_ = Direction();
  upload_ = Direction();
  fields_.downloadSpeed = 0.0;
  fields_.uploadSpeed = 0.0;
  notify();
}

void DeviceUsageProvider::notifyFields() {
  notifyField(this, fields_.downloadBytes, notified_.downloadBytes,
              &DeviceUsageProvider::downloadBytesChanged);
  notifyField(this, fields_.uploadBytes, notified_.uploadBytes,
              &DeviceUsageProvider::uploadBytesChanged);
  notifyField(this, fields_.sessionActive, notified_.sessionActive,
              &DeviceUsageProvider::sessionActiveChanged);
  notifyField(this, fields_.downloadSpeed, notified_.downloadSpeed,
              &DeviceUsageProvider::downloadSpeedChanged);
  notifyField(this, fields_.uploadSpeed, notified_.uploadSpeed,
              &DeviceUsageProvider::uploadSpeedChanged);
}

QString DeviceUsageProvider::formatBytes(qint64 bytes) {
  return byteText(static_cast<double>(bytes), kLargestStep);
}

QString DeviceUsageProvider::formatSpeed(double bytesPerSecond) {
  return byteText(bytesPerSecond < 0 ? 0.0 : bytesPerSecond, kLargestStep) + QStringLiteral("/s");
}

qint64 DeviceUsageProvider::_readByteValue(const Json& reply, const char* key) {
  return readUsageValue(reply, key, UsageText::asSent);
}

}  // namespace tovi::app
