// This device's traffic totals from the backend, the live download and upload speeds derived
// from them, the VPN-session flag and the 20 s refresh; the byte and speed texts of the home
// screen. Speeds and their holds run on the monotonic clock.
#pragma once

#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

#include "providers/loading_provider.h"
#include "services/api_service.h"
#include "services/device_identity_service.h"
#include "utils/clock.h"
#include "utils/json_value.h"
#include "utils/time_scale.h"

namespace tovi::app {

inline constexpr std::chrono::seconds kUsageRefreshInterval{20};
// A speed stays shown this long after the totals last grew.
inline constexpr std::chrono::seconds kSpeedHold{75};

class DeviceUsageProvider : public LoadingProvider {
  Q_OBJECT
  Q_PROPERTY(qint64 downloadBytes READ downloadBytes NOTIFY downloadBytesChanged)
  Q_PROPERTY(qint64 uploadBytes READ uploadBytes NOTIFY uploadBytesChanged)
  Q_PROPERTY(bool sessionActive READ sessionActive NOTIFY sessionActiveChanged)
  Q_PROPERTY(double downloadSpeed READ downloadSpeed NOTIFY downloadSpeedChanged)
  Q_PROPERTY(double uploadSpeed READ uploadSpeed NOTIFY uploadSpeedChanged)

 public:
  DeviceUsageProvider(DeviceIdentityService identity,
                      std::shared_ptr<ApiService> api = std::make_shared<ApiService>(),
                      std::shared_ptr<const Clock> clock = Clock::system(), TimeScale scale = {},
                      QObject* parent = nullptr);

  qint64 downloadBytes() const { return fields_.downloadBytes; }
  qint64 uploadBytes() const { return fields_.uploadBytes; }
  bool sessionActive() const { return fields_.sessionActive; }
  // Bytes per second.
  double downloadSpeed() const { return fields_.downloadSpeed; }
  double uploadSpeed() const { return fields_.uploadSpeed; }

  // Dropped while a load runs; never throws (a failure lands in `error`).
  QCoro::Task<void> loadUsage();
  // Loads at once (not awaited), then every 20 s; a running timer starts over.
  void startAutoRefresh();
  // Stops the timer; both speeds become 0 without a notification.
  void stopAutoRefresh();
  // A screen's share of the refresh: startAutoRefresh now, stopAutoRefresh only when the last
  // share handed out is released. A home screen replaced by a new one lets go after the new one
  // took its share, so the old one's teardown must not stop the new one's refresh.
  using AutoRefreshHold = std::shared_ptr<void>;
  AutoRefreshHold holdAutoRefresh();
  bool autoRefreshRunning() const { return refreshTimer_.isActive(); }
  // After a load (or at once while one runs), the totals held become the samples of the new
  // session.
  QCoro::Task<void> beginSession();
  void endSession();

  static QString formatBytes(qint64 bytes);
  static QString formatSpeed(double bytesPerSecond);
  static qint64 _readByteValue(const Json& reply, const char* key);

 signals:
  void downloadBytesChanged();
  void uploadBytesChanged();
  void sessionActiveChanged();
  void downloadSpeedChanged();
  void uploadSpeedChanged();

 protected:
  void notifyFields() override;

 private:
  struct Totals {
    qint64 download = 0;
    qint64 upload = 0;
  };
  struct Direction {
    std::optional<qint64> sample;
    std::optional<Clock::Monotonic> sampleAt;
    std::optional<Clock::Monotonic> changedAt;
  };
  struct Fields {
    qint64 downloadBytes = 0;
    qint64 uploadBytes = 0;
    bool sessionActive = false;
    double downloadSpeed = 0.0;
    double uploadSpeed = 0.0;
  };

  static QCoro::Task<Totals> _fetchTotals(DeviceIdentityService identity,
                                          std::shared_ptr<ApiService> api);
  void _applyTotals(Totals totals);
  // The direction's new speed for a new total at `now`; updates its samples.
  static double _calculateDirectionSpeed(Direction& direction, qint64 total, Clock::Monotonic now,
                                         double speed);

  DeviceIdentityService identity_;
  std::shared_ptr<ApiService> api_;
  std::shared_ptr<const Clock> clock_;
  QTimer refreshTimer_;
  int refreshHolds_ = 0;
  // Moves at every begin and end, so a begin whose load outlasts an end leaves the session ended.
  quint64 sessionTurn_ = 0;
  Direction download_;
  Direction upload_;
  Fields fields_;
  Fields notified_;
};

}  // namespace tovi::app
