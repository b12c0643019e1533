/*
 * Decides whether the internet can be reached by racing three web requests: the first success
 * means yes, and no needs all of them to fail. A host name look-up runs beside them and only adds
 * detail to the log. At startup the whole probe may be repeated after growing pauses. The checker
 * can be destroyed while a coroutine waits, so the code tests a weak pointer to alive_ before it
 * touches members again.
 */
#include "services/direct_internet_check.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QMetaEnum>
#include <QNetworkInformation>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <vector>

#include "services/direct_probe_request.h"
#include "tovi/app/build_settings.h"
#include "utils/app_logger.h"
#include "utils/flight.h"

namespace tovi::app {
namespace {

constexpr int kStartupTries = 3;
constexpr std::chrono::milliseconds kRetryStep{250};
// Counted from the start of the look-up, not from the end of the requests.
constexpr std::chrono::milliseconds kLookupTimeout{2000};

// The probe can be resumed from inside a request's finished signal and then release that request;
// deleting it on the spot would destroy the sender during its own emit.
struct DeleteLater {
  void operator()(QObject* object) const { object->deleteLater(); }
};
using RequestPtr = std::unique_ptr<DirectProbeRequest, DeleteLater>;

// The three requests' common outcome: decided at the first success or the last failure.
struct ProbeRace {
  FlightSignal decided;
  bool done = false;
  bool succeeded = false;
  int pending = 0;
  QStringList failures;

  // Runs once for each request that ends. Two failures followed by a success take pending from 3
  // to 0 and decide true; after three failures pending reaches 0 and the outcome is false. Endings
  // after the decision only lower the count, so they add nothing to the failures.
  void ended(const DirectProbeRequest& request) {
    --pending;
    if (done) return;
    if (request.succeeded()) {
      succeeded = true;
    } else {
      failures << request.failure();
      if (pending > 0) return;
    }
    // Set before the emit, because the emit can resume the waiter at once, and aborting the other
    // requests may lead back into ended.
    done = true;
    emit decided.finished();
  }
};

// The resolver look-up beside the requests; it never decides the outcome. A look-up still
// running when this goes is abandoned.
struct ResolverLookup {
  explicit ResolverLookup(const QString& host) {
    started.start();
    ResolverLookup* self = this;
    // The callback's context is a member: it never runs once this is gone.
    id = QHostInfo::lookupHost(host, &signal, [self](const QHostInfo& info) {
      // Set before the signal is emitted, so a resumed waiter already sees the result.
      self->done = true;
      bool hasAddress = false;
      for (const QHostAddress& address : info.addresses()) hasAddress |= !address.isNull();
      // An answer without an error can still be empty, so a usable address is required as well.
      self->reachable = info.error() == QHostInfo::NoError && hasAddress;
      if (info.error() != QHostInfo::NoError) {
        self->failure = QStringLiteral("DNS: SocketException (") + info.errorString() + ')';
      } else if (!hasAddress) {
        self->failure = QStringLiteral("DNS: SocketException (no address)");
      }
      emit self->signal.finished();
    });
  }
  ~ResolverLookup() {
    if (!done) QHostInfo::abortHostLookup(id);
  }
  // The callback holds this object's address, so it must stay where it was built.
  ResolverLookup(const ResolverLookup&) = delete;
  ResolverLookup& operator=(const ResolverLookup&) = delete;

  // After 1500 ms this leaves 500 ms; after 2600 ms it gives 0, not a negative time.
  std::chrono::milliseconds remaining() const {
    return std::max(std::chrono::milliseconds{0},
                    kLookupTimeout - std::chrono::milliseconds{started.elapsed()});
  }

  FlightSignal signal;
  QElapsedTimer started;
  int id = -1;
  bool done = false;
  bool reachable = false;
  QString failure;
};

}  // namespace

DirectInternetCheck::Endpoints DirectInternetCheck::Endpoints::fromBuild() {
  // The values are positional and must follow the member order of Endpoints.
  return {QUrl(QString::fromUtf8(build::kProbeTraceUrl)),
          QUrl(QString::fromUtf8(build::kProbeIpUrl)), QUrl(QString::fromUtf8(build::kProbe204Url)),
          QString::fromUtf8(build::kProbeResolverHost)};
}

// Returns a function, so the backend is loaded at the first check and not at construction. Its
// throw is caught and logged by hasRealInternet, and the probe still runs.
DirectInternetCheck::ConnectivityHint DirectInternetCheck::platformConnectivity() {
  return [] {
    if (!QNetworkInformation::instance()) {
      QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
    }
    const QNetworkInformation* information = QNetworkInformation::instance();
    if (!information) throw std::runtime_error("no connectivity facility on this machine");
    return QString::fromLatin1(QMetaEnum::fromType<QNetworkInformation::Reachability>().valueToKey(
        static_cast<int>(information->reachability())));
  };
}

DirectInternetCheck::DirectInternetCheck(Endpoints endpoints, ConnectivityHint connectivity)
    : endpoints_(std::move(endpoints)), connectivity_(std::move(connectivity)) {}

QCoro::Task<bool> DirectInternetCheck::hasRealInternet(bool retryDuringStartup) {
  // Taken before the first wait, while the instance surely exists.
  const std::weak_ptr<bool> alive = alive_;
  const int tries = retryDuringStartup ? kStartupTries : 1;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    // The hint is only logged: neither a bad status nor a failure here keeps the probe from
    // running.
    try {
      const QString status = connectivity_();
      AppLogger::log(QStringLiteral("Real internet check %1/%2 connectivity=%3")
                         .arg(attempt)
                         .arg(tries)
                         .arg(status));
    } catch (const std::exception& error) {
      AppLogger::log(QStringLiteral("Connectivity hint failed: ") +
                     QString::fromUtf8(error.what()));
    }
    QCoro::Task<bool> probe = _probeDirectInternetOnce();
    const bool reached = co_await std::move(probe);
    // Without this, the next round would use members of a destroyed object. The answer is then
    // false even if the probe succeeded.
    if (alive.expired()) co_return false;
    if (reached) co_return true;
    if (attempt < tries) {
      // Precise: a coarse timer may end the wait 5 % early.
      QTimer pause;
      pause.setTimerType(Qt::PreciseTimer);
      pause.setSingleShot(true);
      // Waits 250 ms after the first try and 500 ms after the second; the last try has no pause.
      pause.start(kRetryStep * attempt);
      co_await pause;
      if (alive.expired()) co_return false;
    }
  }
  co_return false;
}

QCoro::Task<bool> DirectInternetCheck::_probeDirectInternetOnce() {
  const std::weak_ptr<bool> alive = alive_;
  // Started before the requests so that it runs beside them. On an early success the last
  // reference goes with this coroutine, and the destructor aborts the look-up.
  const auto lookup = std::make_shared<ResolverLookup>(endpoints_.resolverHost);
  const auto race = std::make_shared<ProbeRace>();
  std::vector<RequestPtr> requests;
  for (const QUrl& url : {endpoints_.traceUrl, endpoints_.ipUrl, endpoints_.connectivityCheckUrl}) {
    RequestPtr request(new DirectProbeRequest(url));
    DirectProbeRequest* raw = request.get();
    // The callback shares ownership of the race, so a request that ends after this coroutine has
    // finished still finds it.
    QObject::connect(raw, &DirectProbeRequest::finished, raw, [race, raw] { race->ended(*raw); });
    ++race->pending;
    requests.push_back(std::move(request));
  }

  // A signal emitted before the wait begins would be missed, so the flag is checked first.
  if (!race->done) co_await qCoro(&race->decided, &FlightSignal::finished);
  // The requests still running are not waited for.
  for (const RequestPtr& request : requests) request->abort();
  // Uses only locals, so no test of alive is needed on this path.
  if (race->succeeded) co_return true;

  // The answer is already no; this waits for the rest of the look-up's time only to complete the
  // log line.
  if (!lookup->done) {
    co_await qCoro(&lookup->signal, &FlightSignal::finished, lookup->remaining());
  }
  if (alive.expired()) co_return false;
  if (!lookup->done) {
    race->failures << QStringLiteral("DNS: TimeoutException (no answer within %1 ms)")
                          .arg(kLookupTimeout.count());
  } else if (!lookup->reachable) {
    race->failures << lookup->failure;
  }
  AppLogger::log(QStringLiteral("Direct internet probe: HTTPS unreachable, DNS reachable=") +
                 QLatin1String(lookup->reachable ? "true" : "false") +
                 QStringLiteral("; failures=") + race->failures.join(QStringLiteral(" | ")));
  co_return false;
}

}  // namespace tovi::app
