/*
 * Loads the plans and the messenger link in coroutines. getPlans joins overlapping calls in one
 * flight slot and sets the loading flag around the wait. The loading itself is done by static
 * functions that own what they use, so they do not depend on the holder still being there.
 */
#include "providers/api_provider.h"

#include <QPointer>

#include "providers/notified_field.h"
#include "tovi/app/build_settings.h"
#include "utils/app_logger.h"

namespace tovi::app {
namespace {

constexpr char kPlansFailed[] = "ApiProvider.getPlans failed: ";
constexpr char kPlanFailed[] = "ApiProvider.getPlans: failed to parse one plan: ";
constexpr char kLinkRefused[] =
    "ApiProvider.getTelegramUri: the backend's link is not an absolute https address, using "
    "the default: ";
constexpr char kHttps[] = "https";

// The link the backend gave, for the rest of the process.
std::optional<QUrl>& CachedLink() {
  // One value for the process, shared by all ApiProvider objects.
  static std::optional<QUrl> link;
  return link;
}

}  // namespace

// api_ is made by calling makeApi_, so makeApi_ must stay declared before it in the class.
ApiProvider::ApiProvider(MakeApi makeApi, QObject* parent)
    : QObject(parent),
      makeApi_(makeApi ? std::move(makeApi) : [] { return std::make_shared<ApiService>(); }),
      api_(makeApi_()) {}

QCoro::Task<std::vector<Plan>> ApiProvider::getPlans() {
  // The holder may be destroyed during the wait, so the slot is copied now and self is tested
  // before members are touched again.
  const QPointer<ApiProvider> self(this);
  const std::shared_ptr<PlansSlot> slot = plans_;
  const PlansSlot::Start start = [api = api_] { return _loadPlans(api); };
  isLoading_ = true;
  notify();
  std::vector<Plan> plans = co_await slot->share(start);
  if (self) {
    // A call that came after the end started a load of its own.
    isLoading_ = slot->busy();
    notify();
  }
  co_return plans;
}

QCoro::Task<std::vector<Plan>> ApiProvider::_loadPlans(std::shared_ptr<ApiService> api) {
  std::vector<Plan> plans;
  try {
    const std::vector<Json> entries = co_await api->fetchPlans();
    for (const Json& entry : entries) {
      try {
        plans.push_back(Plan::fromJson(entry));
      } catch (const std::exception& error) {
        AppLogger::log(QString::fromLatin1(kPlanFailed) + QString::fromUtf8(error.what()));
        // Passed on to the outer handler, which drops the whole list: if the third of three
        // entries is bad, the result is empty, not two plans.
        throw;
      }
    }
  } catch (const std::exception& error) {
    AppLogger::log(QString::fromLatin1(kPlansFailed) + QString::fromUtf8(error.what()));
    plans.clear();
  }
  co_return plans;
}

QCoro::Task<QUrl> ApiProvider::getTelegramUri() {
  return _askTelegramUri(makeApi_);
}

QCoro::Task<QUrl> ApiProvider::_askTelegramUri(MakeApi makeApi) {
  // Asks that overlap before a link is stored each send their own request.
  if (const std::optional<QUrl> cached = CachedLink()) co_return *cached;
  const std::shared_ptr<ApiService> api = makeApi();
  const std::optional<QString> text = co_await api->fetchTelegramUrl();
  if (text) {
    if (const std::optional<QUrl> link = _acceptedLink(*text)) {
      CachedLink() = link;
      co_return *link;
    }
    AppLogger::log(QString::fromLatin1(kLinkRefused) + *text);
  }
  // Not kept: the next ask tries the backend again.
  co_return QUrl(QString::fromUtf8(build::kMessengerUrl));
}

std::optional<QUrl> ApiProvider::_acceptedLink(const QString& text) {
  const QUrl link(text.trimmed(), QUrl::StrictMode);
  if (!link.isValid() || link.isRelative() || link.scheme() != QLatin1String(kHttps) ||
      link.host().isEmpty()) {
    return std::nullopt;
  }
  return link;
}

void ApiProvider::notify() {
  notifyField(this, isLoading_, notifiedLoading_, &ApiProvider::isLoadingChanged);
}

}  // namespace tovi::app
