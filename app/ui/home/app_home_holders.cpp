/*
 * Passes the home screen's calls on to the session, connection and usage holders, which it reaches
 * through weak pointers and does not own. The constructor insists on all three, yet the calls
 * check again, since a holder may be destroyed later; a call then does nothing, gives a neutral
 * answer or returns a task that has already finished. The task-returning methods are plain
 * functions, not coroutines: they hand out the holder's own task, so its failure reaches the
 * caller unchanged.
 */
#include "ui/home/app_home_holders.h"

#include <stdexcept>
#include <utility>

namespace tovi::app {
namespace {

QCoro::Task<void> Nothing() {
  co_return;
}

// Keeps the registration service until its run ends.
QCoro::Task<void> RegisterOn(std::shared_ptr<DeviceBootstrapService> bootstrap) {
  // The parameter is kept in the coroutine's frame, so the service survives the wait after
  // registerDeviceIfNeeded() below has returned and its local pointer is gone.
  co_await bootstrap->registerDeviceIfNeeded();
}

}  // namespace

AppHomeHolders::AppHomeHolders(Parts parts, QObject* parent)
    : HomeHolders(parent), parts_(std::move(parts)) {
  // Tests parts_, not parts, which has just been moved from. makeBootstrap may be empty.
  if (!parts_.auth || !parts_.vpn || !parts_.usage) {
    throw std::invalid_argument("the home screen needs the session, connection and usage holders");
  }
  connect(parts_.auth, &AuthProvider::isAuthenticatedChanged, this,
          &HomeHolders::isAuthenticatedChanged);
}

QCoro::Task<void> AppHomeHolders::initAuthentication() {
  return parts_.auth ? parts_.auth->init() : Nothing();
}

bool AppHomeHolders::rememberMe() const {
  return parts_.auth && parts_.auth->rememberMe();
}

bool AppHomeHolders::isAuthenticated() const {
  return parts_.auth && parts_.auth->isAuthenticated();
}

QCoro::Task<bool> AppHomeHolders::tryAutoLogin() {
  if (parts_.auth) return parts_.auth->tryAutoLogin();
  // The lambda captures nothing, so its coroutine may outlive the lambda object.
  return []() -> QCoro::Task<bool> { co_return false; }();
}

std::optional<User> AppHomeHolders::user() const {
  return parts_.auth ? parts_.auth->user() : std::nullopt;
}

bool AppHomeHolders::shouldShowCodePrompt() {
  return parts_.auth && parts_.auth->shouldShowCodePrompt();
}

QCoro::Task<bool> AppHomeHolders::signout() {
  if (parts_.auth) return parts_.auth->signout();
  return []() -> QCoro::Task<bool> { co_return true; }();
}

void AppHomeHolders::beginAppReadinessTask() {
  if (parts_.vpn) parts_.vpn->beginAppReadinessTask();
}

void AppHomeHolders::completeAppReadinessTask() {
  if (parts_.vpn) parts_.vpn->completeAppReadinessTask();
}

void AppHomeHolders::attachDeviceUsage() {
  if (parts_.vpn) parts_.vpn->setDeviceUsageProvider(parts_.usage);
}

void AppHomeHolders::startListeningVpnStatus() {
  if (parts_.vpn) parts_.vpn->startListeningVpnStatus();
}

void AppHomeHolders::disposeListener() {
  if (parts_.vpn) parts_.vpn->disposeListener();
}

bool AppHomeHolders::hasCurrentServer() const {
  // A missing connection gives false here and in connectedOrRunning(), so the start-up still calls
  // loadServer() and getVpnRunning(), which then return Nothing().
  return parts_.vpn && parts_.vpn->currentServer() != nullptr;
}

bool AppHomeHolders::connectedOrRunning() const {
  return parts_.vpn &&
         (parts_.vpn->viewState() == VpnViewState::connected || parts_.vpn->isVpnRunning());
}

QCoro::Task<void> AppHomeHolders::loadServer() {
  return parts_.vpn ? parts_.vpn->loadServer() : Nothing();
}

QCoro::Task<void> AppHomeHolders::getVpnRunning() {
  return parts_.vpn ? parts_.vpn->getVpnRunning() : Nothing();
}

void AppHomeHolders::startInternetWatchdog(std::optional<User> user) {
  if (parts_.vpn) parts_.vpn->startInternetWatchdog(std::move(user));
}

void AppHomeHolders::updateCurrentUser(std::optional<User> user) {
  if (parts_.vpn) parts_.vpn->updateCurrentUser(std::move(user));
}

QCoro::Task<void> AppHomeHolders::registerDeviceIfNeeded() {
  // Calling an empty std::function would throw, and the factory may itself give null; both cases
  // end in Nothing().
  std::shared_ptr<DeviceBootstrapService> bootstrap =
      parts_.makeBootstrap ? parts_.makeBootstrap() : nullptr;
  return bootstrap ? RegisterOn(std::move(bootstrap)) : Nothing();
}

QCoro::Task<void> AppHomeHolders::loadUsage() {
  return parts_.usage ? parts_.usage->loadUsage() : Nothing();
}

std::shared_ptr<void> AppHomeHolders::holdAutoRefresh() {
  return parts_.usage ? parts_.usage->holdAutoRefresh() : nullptr;
}

}  // namespace tovi::app
