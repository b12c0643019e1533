/*
 * Fetches the subscription list through a coroutine that holds the service, not the provider, and
 * hands it to runLoad with a callback that stores the finished list in one move. The list changes
 * only as a whole. notifyFields then compares it with the copy last announced.
 */
#include "providers/subscription_history_provider.h"

#include "providers/notified_field.h"
#include "utils/app_logger.h"

namespace tovi::app {
namespace {

constexpr char kLoadFailed[] = "SubscriptionHistoryProvider.loadHistory failed: ";
constexpr char kItemFailed[] =
    "SubscriptionHistoryProvider.loadHistory failed to parse one subscription item: ";

}  // namespace

SubscriptionHistoryProvider::SubscriptionHistoryProvider(std::shared_ptr<ApiService> api,
                                                         QObject* parent)
    : LoadingProvider(parent), api_(std::move(api)) {}

QCoro::Task<void> SubscriptionHistoryProvider::loadHistory() {
  using Items = std::vector<UserSubscription>;
  const std::function<QCoro::Task<Items>()> load = [api = api_] { return _fetchHistory(api); };
  return runLoad<Items>(QString::fromLatin1(kLoadFailed), load,
                        [this](Items items) { items_ = std::move(items); });
}

QCoro::Task<std::vector<UserSubscription>> SubscriptionHistoryProvider::_fetchHistory(
    std::shared_ptr<ApiService> api) {
  const std::vector<Json> entries = co_await api->fetchSubscriptionHistory();
  std::vector<UserSubscription> items;
  items.reserve(entries.size());
  for (const Json& entry : entries) {
    try {
      items.push_back(UserSubscription::fromJson(entry));
    } catch (const std::exception& error) {
      AppLogger::log(QString::fromLatin1(kItemFailed) + QString::fromUtf8(error.what()));
      // Passing the failure on drops what was parsed so far: with three entries and the second
      // unreadable, one item has been built and none is returned.
      throw;
    }
  }
  co_return items;
}

void SubscriptionHistoryProvider::notifyFields() {
  // The comparison covers the whole list, so a reload with equal entries emits nothing.
  notifyField(this, items_, notified_, &SubscriptionHistoryProvider::itemsChanged);
}

}  // namespace tovi::app
