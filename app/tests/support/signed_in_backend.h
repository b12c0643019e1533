// The fake backend and a session signed in to it (a token valid for ten minutes in an
// in-memory store), for tests of the holders that build their own backend services.
#pragma once

#include <QDateTime>
#include <QUrl>

#include <memory>

#include "fake_backend.h"
#include "fake_network_service.h"
#include "memory_secure_store.h"
#include "services/api_service.h"
#include "services/auth_service.h"
#include "utils/time_scale.h"

namespace tovi::app::testing {

struct SignedInBackend {
  explicit SignedInBackend(TimeScale scale) : scale(scale) {
    store->values.insert(QStringLiteral("access_token"), QStringLiteral("tok"));
    store->values.insert(QStringLiteral("refresh_token"), QStringLiteral("ref"));
    store->values.insert(QStringLiteral("expires_at"),
                         QDateTime::currentDateTime().addSecs(600).toString(
                             QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
  }

  // A new backend service with its own HTTP client.
  std::shared_ptr<ApiService> Api() const {
    return std::make_shared<ApiService>(auth, online, scale);
  }

  TimeScale scale;
  tools::FakeBackend backend;
  std::shared_ptr<MemorySecureStore> store = std::make_shared<MemorySecureStore>();
  std::shared_ptr<FakeNetworkService> online = std::make_shared<FakeNetworkService>(true);
  std::shared_ptr<AuthService> auth = std::make_shared<AuthService>(
      store, QUrl(QString::fromStdString(backend.BaseUrl())), online, scale);
};

}  // namespace tovi::app::testing
