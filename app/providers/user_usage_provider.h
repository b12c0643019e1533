// The account's total traffic and device count (the account page), and its byte text.
#pragma once

#include <memory>

#include "providers/loading_provider.h"
#include "services/api_service.h"
#include "utils/json_value.h"

namespace tovi::app {

class UserUsageProvider : public LoadingProvider {
  Q_OBJECT
  Q_PROPERTY(qint64 downloadBytes READ downloadBytes NOTIFY downloadBytesChanged)
  Q_PROPERTY(qint64 uploadBytes READ uploadBytes NOTIFY uploadBytesChanged)
  Q_PROPERTY(qint64 devicesCount READ devicesCount NOTIFY devicesCountChanged)

 public:
  explicit UserUsageProvider(std::shared_ptr<ApiService> api = std::make_shared<ApiService>(),
                             QObject* parent = nullptr);

  qint64 downloadBytes() const { return fields_.downloadBytes; }
  qint64 uploadBytes() const { return fields_.uploadBytes; }
  qint64 devicesCount() const { return fields_.devicesCount; }

  // Dropped while a load runs; never throws (a failure lands in `error`).
  QCoro::Task<void> loadUsage();

  // Up to GB: 1024^4 bytes are "1024.00 GB".
  static QString formatBytes(qint64 bytes);
  static qint64 _readNonNegativeInt(const Json& reply, const char* key);

 signals:
  void downloadBytesChanged();
  void uploadBytesChanged();
  void devicesCountChanged();

 protected:
  void notifyFields() override;

 private:
  struct Fields {
    qint64 downloadBytes = 0;
    qint64 uploadBytes = 0;
    qint64 devicesCount = 0;
  };

  static QCoro::Task<Fields> _fetchUsage(std::shared_ptr<ApiService> api);

  std::shared_ptr<ApiService> api_;
  Fields fields_;
  Fields notified_;
};

}  // namespace tovi::app
