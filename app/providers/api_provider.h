// The plans list and the messenger link. Overlapping plan loads share one request and its
// result. The link the backend gives is kept for the rest of the process; until it gives a
// usable one, every ask tries again and meanwhile gets the build's default link.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "model/plan.h"
#include "services/api_service.h"
#include "utils/flight_slot.h"

namespace tovi::app {

class ApiProvider : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)

 public:
  // A new backend service with its own HTTP client: one for the plans, one for each link ask.
  using MakeApi = std::function<std::shared_ptr<ApiService>()>;

  explicit ApiProvider(MakeApi makeApi = {}, QObject* parent = nullptr);

  bool isLoading() const { return isLoading_; }

  // The plans in the backend's order; empty on any failure (never throws).
  QCoro::Task<std::vector<Plan>> getPlans();
  // Never fails.
  QCoro::Task<QUrl> getTelegramUri();

  // The link when it is an absolute https address with a host; none otherwise.
  static std::optional<QUrl> _acceptedLink(const QString& text);

 signals:
  void isLoadingChanged();

 private:
  using PlansSlot = FlightSlot<std::vector<Plan>>;

  static QCoro::Task<std::vector<Plan>> _loadPlans(std::shared_ptr<ApiService> api);
  static QCoro::Task<QUrl> _askTelegramUri(MakeApi makeApi);
  void notify();

  MakeApi makeApi_;
  std::shared_ptr<ApiService> api_;
  // Shared with the waiting calls: a call may resume after this holder is gone.
  std::shared_ptr<PlansSlot> plans_ = std::make_shared<PlansSlot>();
  bool isLoading_ = false;
  bool notifiedLoading_ = false;
};

}  // namespace tovi::app
