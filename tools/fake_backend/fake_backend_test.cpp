// The fake backend as its clients meet it: as a real web server, it answers a new connection at
// once however many others its clients keep open.
#include "fake_backend.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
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

}  // namespace
}  // namespace tovi::tools
