#include "providers/temporary_vpn_session.h"

#include <QPointer>

#include <exception>
#include <memory>
#include <utility>

#include "model/temporary_key_session.h"

namespace tovi::app {
namespace {

constexpr char kNoServer[] = "No VPN server is available.";
constexpr char kAutoStopOperation[] = "startTemporaryVpnForKey.autoStop";

bool Connected(const VpnProvider& provider) {
  return provider.viewState() == VpnViewState::connected || provider.isVpnRunning();
}

}  // namespace

TemporaryVpnSession::TemporaryVpnSession(VpnProvider& provider, TemporaryVpnStarter& starter,
                                         TimeScale scale)
    : QObject(&provider), provider_(provider), starter_(starter), scale_(scale) {
  timer_.setSingleShot(true);
  // Qt's coarse timers may fire up to 5 % early: the session gets its whole time.
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &TemporaryVpnSession::onTimerFired);
}

QCoro::Task<bool> TemporaryVpnSession::startTemporaryVpnForKey(std::chrono::seconds duration) {
  const QPointer<TemporaryVpnSession> self(this);
  TemporaryVpnStarter* starter = &starter_;
  // The holder owns this object: both are checked after every wait all the same.
  const QPointer<VpnProvider> provider(&provider_);
  if (Connected(*provider)) co_return true;
  if (provider->isBusy()) co_return false;

  if (!provider->currentServer()) {
    QCoro::Task<void> load = starter->loadFastestServer();
    co_await std::move(load);
    if (!self || !provider) co_return false;
    if (!provider->currentServer()) {
      provider->_setState(VpnViewState::error, QString::fromLatin1(kNoServer));
      co_return false;
    }
  }

  std::optional<User> user = provider->currentUser();
  std::shared_ptr<VpnServer> server = provider->currentServer();
  QCoro::Task<void> start = starter->startVpn(std::move(user), std::move(server), true);
  co_await std::move(start);
  if (!self || !provider || !Connected(*provider)) co_return false;
  self->arm(TemporaryKeySession::sessionLength(duration.count()));
  co_return true;
}

bool TemporaryVpnSession::tempSessionActive() const {
  return active_ && provider_.sessionGeneration() == boundGeneration_;
}

std::optional<std::chrono::seconds> TemporaryVpnSession::tempSessionTimer() const {
  if (!timer_.isActive()) return std::nullopt;
  return duration_;
}

void TemporaryVpnSession::arm(std::chrono::seconds duration) {
  // An earlier temporary session's timer gives way to this one.
  disarm();
  active_ = true;
  duration_ = duration;
  boundGeneration_ = provider_.sessionGeneration();
  // At most a day: the milliseconds fit the timer's int.
  timer_.start(scale_(std::chrono::duration_cast<std::chrono::milliseconds>(duration)));
}

void TemporaryVpnSession::disarm() {
  timer_.stop();
  active_ = false;
}

void TemporaryVpnSession::onTimerFired() {
  if (!active_) return;
  const bool sameConnection = provider_.sessionGeneration() == boundGeneration_;
  disarm();
  // A stop, a cancel or another start came since: what runs now is not the temporary tunnel.
  if (!sameConnection || !Connected(provider_)) return;
  autoStop(QPointer<VpnProvider>(&provider_),
           starter_.stopVpn(/*keepInternetWatchdog=*/false, /*userRequested=*/true));
}

QCoro::Task<void> TemporaryVpnSession::autoStop(QPointer<VpnProvider> provider,
                                                QCoro::Task<void> stop) {
  try {
    co_await std::move(stop);
  } catch (...) {
    if (provider)
      provider->_logError(QString::fromLatin1(kAutoStopOperation), std::current_exception());
  }
}

}  // namespace tovi::app
