// A process that ends its application while a request still waits for the fake backend, as a
// user's quit can come during a usage refresh: the request's coroutine stays suspended for good
// and keeps its client. Exits 0 when no network thread of Qt runs once the application is gone,
// 3 when one does (it would read Qt's destroyed globals during the exit), 2 on a wrong start.
// The road comes as the argument: "api" (ApiClient), "auth" (AuthService's own client per
// request) or "probe" (one direct check request, deleted only after the application).
#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "fake_backend.h"
#include "fake_network_service.h"
#include "held_reply.h"
#include "memory_secure_store.h"
#include "process_events.h"
#include "services/api_client.h"
#include "services/auth_service.h"
#include "services/direct_probe_request.h"
#include "tovi/app/build_settings.h"
#include "utils/trust_bundle.h"

namespace {

using tovi::app::ApiClient;
using tovi::app::AuthService;
using tovi::app::DirectProbeRequest;

// Detached: never resumed once the application has gone.
QCoro::Task<void> GetThrough(std::shared_ptr<ApiClient> client, QUrl url) {
  try {
    co_await client->get(std::move(url));
  } catch (...) {
  }
}

QCoro::Task<void> LogInThrough(std::shared_ptr<AuthService> auth) {
  try {
    co_await auth->loginByCode(QStringLiteral("code"), QStringLiteral("device"));
  } catch (...) {
  }
}

// Threads of this process that Qt's network access runs ("QNetworkAccessManager thread", cut to
// the kernel's 15 characters).
int NetworkThreads() {
  int found = 0;
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(task) + QStringLiteral("/comm"));
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "QNetworkAccessM") ++found;
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string road = argc > 1 ? argv[1] : "";
  if (road != "api" && road != "auth" && road != "probe") return 2;
  tovi::tools::FakeBackend backend;
  tovi::app::testing::HeldReply held(tovi::tools::FakeReply{200, "{}"});
  held.Serve(backend, "GET", "/held");
  held.Serve(backend, "POST", "/api/login_by_code");
  const QUrl base(QString::fromStdString(backend.BaseUrl()));
  const QUrl url(QString::fromStdString(backend.BaseUrl() + "/held"));
  const auto online = std::make_shared<tovi::app::testing::FakeNetworkService>(true);

  // Outlive the application, as objects a leaked frame holds do.
  std::shared_ptr<ApiClient> client;
  std::shared_ptr<AuthService> auth;
  std::unique_ptr<DirectProbeRequest> probe;
  bool arrived = false;
  {
    QCoreApplication application(argc, argv);
    tovi::app::TrustBundle::install(QString::fromUtf8(tovi::app::build::kTrustBundlePath));
    if (road == "api") {
      client = std::make_shared<ApiClient>(online);
      GetThrough(client, url);
    } else if (road == "auth") {
      auth = std::make_shared<AuthService>(
          std::make_shared<tovi::app::testing::MemorySecureStore>(), base, online);
      LogInThrough(auth);
    } else {
      probe = std::make_unique<DirectProbeRequest>(url);
    }
    arrived = tovi::app::testing::ProcessEventsUntil([&] { return held.Arrived() > 0; },
                                                     std::chrono::seconds(30));
  }
  // A thread Qt has joined may stay listed for a moment while the kernel ends it.
  int left = NetworkThreads();
  for (int tries = 0; left > 0 && tries < 500; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = NetworkThreads();
  }
  std::printf("request arrived: %s, network threads after the application: %d\n",
              arrived ? "yes" : "no", left);
  if (!arrived) return 2;
  return left == 0 ? 0 : 3;
}
