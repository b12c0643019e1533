// The fake backend as its clients meet it: as a real web server, it answers a new connection at
// once however many others its clients keep open, and it ends at once while they keep them open.
#include "fake_backend.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovi::tools {
namespace {

TEST(FakeBackendTest, ANewConnectionIsAnsweredWhileManyOthersAreKeptOpen) {
  FakeBackend backend;
  backend.SetReply("GET", "/ping", {.status = 204, .body = ""});
  const auto client = [&backend] {
    auto made = std::make_unique<httplib::SSLClient>("127.0.0.1", backend.Port());
    made->set_ca_cert_path(FakeBackend::TestCaFile().c_str());
    made->enable_server_certificate_verification(true);
    made->set_keep_alive(true);
    return made;
  };
  // More than the cores of most machines, each kept alive after its answer.
  std::vector<std::unique_ptr<httplib::SSLClient>> open;
  for (int i = 0; i < 24; ++i) {
    open.push_back(client());
    const httplib::Result result = open.back()->Get("/ping");
    ASSERT_TRUE(result) << "request " << i;
    ASSERT_EQ(result->status, 204);
  }
  const auto started = std::chrono::steady_clock::now();
  const httplib::Result next = client()->Get("/ping");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 204);
  // An idle connection lets its server thread go after 5 s.
  EXPECT_LT(took, std::chrono::seconds(2));
}

// Every test's backend ends with its test while the client under test still keeps its
// connections: the end must not wait for them to time out.
TEST(FakeBackendTest, ItEndsAtOnceWhileItsClientsKeepTheirConnectionsOpen) {
  auto backend = std::make_unique<FakeBackend>();
  // A second backend on another address of the same port keeps its connection.
  auto beside = std::make_unique<FakeBackend>(FakeBackend::Certificate::trusted, backend->Port(),
                                              "127.0.0.2");
  backend->SetReply("GET", "/ping", {.status = 204, .body = ""});
  beside->SetReply("GET", "/ping", {.status = 204, .body = ""});
  const auto client = [](const std::string& address, int port) {
    auto made = std::make_unique<httplib::SSLClient>(address, port);
    // 127.0.0.2 is not among the certificate's names; what is checked here is the connection.
    made->enable_server_certificate_verification(false);
    made->set_keep_alive(true);
    return made;
  };
  std::vector<std::unique_ptr<httplib::SSLClient>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(client("127.0.0.1", backend->Port()));
    ASSERT_TRUE(open.back()->Get("/ping")) << "request " << i;
  }
  const auto besideClient = client("127.0.0.2", beside->Port());
  ASSERT_TRUE(besideClient->Get("/ping"));

  const auto started = std::chrono::steady_clock::now();
  backend.reset();
  // Its threads waited up to 5 s for each idle connection.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  // The other backend's connection was left alone: its next request comes over it.
  const httplib::Result again = besideClient->Get("/ping");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 204);
  const std::vector<RecordedRequest> requests = beside->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].peerPort, requests[0].peerPort);
}

// A request still being answered at the end gets its answer, the delay cut short, over a
// connection left to its client: a test about a late answer ends while its client waits.
TEST(FakeBackendTest, ARequestBeingAnsweredAtTheEndGetsItsAnswer) {
  auto backend = std::make_unique<FakeBackend>();
  FakeReply late{200, R"({"late":true})"};
  late.delay = std::chrono::seconds(30);
  backend->SetReply("GET", "/late", late);
  httplib::SSLClient client("127.0.0.1", backend->Port());
  client.set_ca_cert_path(FakeBackend::TestCaFile().c_str());
  client.enable_server_certificate_verification(true);
  std::optional<int> status;
  std::string body;
  std::thread asking([&] {
    if (const httplib::Result answer = client.Get("/late")) {
      status = answer->status;
      body = answer->body;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (backend->Requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(backend->Requests().size(), 1u);
  std::thread ending([&] { backend.reset(); });
  asking.join();
  ending.join();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, R"({"late":true})");
}

}  // namespace
}  // namespace tovi::tools
