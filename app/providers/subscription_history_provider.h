// The account's subscription history, in the backend's order.
#pragma once

#include <memory>
#include <vector>

#include "model/user_subscription.h"
#include "providers/loading_provider.h"
#include "services/api_service.h"

namespace tovi::app {

class SubscriptionHistoryProvider : public LoadingProvider {
  Q_OBJECT
  Q_PROPERTY(std::vector<tovi::app::UserSubscription> items READ items NOTIFY itemsChanged)

 public:
  explicit SubscriptionHistoryProvider(
      std::shared_ptr<ApiService> api = std::make_shared<ApiService>(), QObject* parent = nullptr);

  const std::vector<UserSubscription>& items() const { return items_; }

  // Dropped while a load runs; never throws (a failure lands in `error`). One entry that
  // cannot be read fails the whole load.
  QCoro::Task<void> loadHistory();

 signals:
  void itemsChanged();

 protected:
  void notifyFields() override;

 private:
  static QCoro::Task<std::vector<UserSubscription>> _fetchHistory(std::shared_ptr<ApiService> api);

  std::shared_ptr<ApiService> api_;
  std::vector<UserSubscription> items_;
  std::vector<UserSubscription> notified_;
};

}  // namespace tovi::app
