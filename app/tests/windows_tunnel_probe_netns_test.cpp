// The strict tunnel probe with the real curl on the road it is made for, as root: the client
// namespace's TUN device with the tunnel address, the stand-in core relaying it into the
// "internet" namespace, and the probe endpoints there, which take a tunnel source address only
// through the relay.
//
// curl runs in the client namespace through a wrapper that `exec`s `ip netns exec … curl`, so the
// process the probe starts, kills and reaps is curl itself (the same pid throughout), and the
// probe runs unchanged on the test's own thread. Moving that thread into the namespace instead
// would put the whole event loop there and leave it in a deleted namespace after a failure.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "await_task.h"
#include "process_events.h"
#include "services/windows_tunnel_probe.h"
#include "test_internet.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using testing::ProcessEventsUntil;

constexpr char kStandInCore[] = TOVI_STAND_IN_XRAY_PATH;
constexpr char kCurl[] = "/usr/bin/curl";
constexpr char kIp[] = "/usr/bin/ip";
constexpr char kBehaviourVariable[] = "TOVI_STAND_IN_XRAY";
constexpr char kTunName[] = "zuzavuzeroz0";
constexpr char kTunnelAddress[] = "198.19.0.1";
constexpr char kProbePath[] = "/generate_204";
// The validation's own budget, and room for starting the processes around it.
constexpr auto kBudget = 8s;
constexpr auto kSlack = 1500ms;

// The channel's part on this road: the adapter and the engine are taken as up (the service is
// not part of this test); the download counter is the client TUN device's real one.
class RoadChannel : public TunnelProbeChannel {
 public:
  explicit RoadChannel(std::string client) : client_(std::move(client)) {}

  QCoro::Task<bool> isWindowsTunnelReady() override { co_return true; }
  QCoro::Task<bool> isRunningWinVPN() override { co_return true; }
  QCoro::Task<std::optional<qint64>> _windowsTunnelDownloadBytes() override {
    // Packets the core writes into the device are what it received.
    const std::string json =
        netns::ShellOutput("ip -n " + client_ + " -j -s link show dev " + kTunName);
    const QJsonArray links = QJsonDocument::fromJson(QByteArray::fromStdString(json)).array();
    std::optional<qint64> bytes;
    if (!links.isEmpty()) {
      const QJsonValue value = links[0].toObject()["stats64"].toObject()["rx"].toObject()["bytes"];
      if (value.isDouble()) bytes = value.toInteger();
    }
    co_return bytes;
  }
  void _recordWindowsProbe(const QString& message) override { recorded << message; }

  QStringList recorded;

 private:
  std::string client_;
};

class TunnelProbeRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (::access(kCurl, X_OK) != 0 || ::access(kIp, X_OK) != 0) {
      GTEST_SKIP() << "needs curl and iproute2";
    }
    internet_ = std::make_unique<netns::TestInternet>();
    ASSERT_TRUE(internet_->Ok());
    const std::string client = "ip -n " + internet_->Client().Name() + " ";
    ASSERT_TRUE(netns::ShellSucceeds(client + "tuntap add dev " + kTunName + " mode tun"));
    ASSERT_TRUE(
        netns::ShellSucceeds(client + "addr add " + kTunnelAddress + "/30 dev " + kTunName));
    ASSERT_TRUE(netns::ShellSucceeds(client + "link set " + kTunName + " up"));
    for (std::size_t host = 0; host < netns::kProbeHosts.size(); ++host) {
      ASSERT_TRUE(netns::ShellSucceeds(client + "route add " + netns::kProbeHosts[host] +
                                       "/32 dev " + kTunName));
      internet_->Host(host).SetReply("GET", kProbePath, {.status = 204, .body = ""});
      endpoints_ << QString::fromStdString(internet_->HostUrl(host)) + kProbePath;
    }
    StartCore();
    WriteCurlWrapper();
    channel_ = std::make_shared<RoadChannel>(internet_->Client().Name());
  }

  void TearDown() override {
    // The core's descriptors keep the devices, and so the namespaces, alive: it goes first.
    if (core_.state() != QProcess::NotRunning) {
      core_.terminate();
      if (!core_.waitForFinished(2000)) {
        core_.kill();
        core_.waitForFinished(2000);
      }
    }
    internet_.reset();
  }

  void StartCore() {
    const QString config = folder_.filePath(QStringLiteral("config.json"));
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"inbounds":[{"protocol":"tun","settings":{"name":")" + QByteArray(kTunName) +
               R"("}}],"outbounds":[{"protocol":"freedom"}]})");
    file.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kBehaviourVariable, QString::fromStdString(internet_->RelayBehaviour()));
    core_.setProcessEnvironment(environment);
    core_.setProcessChannelMode(QProcess::MergedChannels);
    core_.start(kIp, {"netns", "exec", QString::fromStdString(internet_->Client().Name()),
                      kStandInCore, "run", "-config", config});
    ASSERT_TRUE(ProcessEventsUntil([&] {
      output_ += core_.readAll();
      return output_.contains("tun: relayed to ") || core_.state() == QProcess::NotRunning;
    })) << output_.toStdString();
    ASSERT_TRUE(output_.contains("tun: relayed to ")) << output_.toStdString();
  }

  void WriteCurlWrapper() {
    curl_ = folder_.filePath(QStringLiteral("curl"));
    QFile wrapper(curl_);
    ASSERT_TRUE(wrapper.open(QIODevice::WriteOnly));
    wrapper.write(QStringLiteral("#!/bin/sh\nexport CURL_CA_BUNDLE='%1'\nexec %2 netns exec '%3' "
                                 "%4 \"$@\"\n")
                      .arg(QString::fromStdString(tools::FakeBackend::TestCaFile()), kIp,
                           QString::fromStdString(internet_->Client().Name()), kCurl)
                      .toUtf8());
    wrapper.close();
    ASSERT_TRUE(wrapper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  }

  WindowsTunnelProbe::Result Probe() {
    const WindowsTunnelProbe::Report report = [this](const QString& type, const QString&) {
      reports << type;
    };
    WindowsTunnelProbe probe(channel_, report, curl_, endpoints_);
    const auto started = std::chrono::steady_clock::now();
    WindowsTunnelProbe::Result result = Await(probe._probeWindowsInternet());
    took = std::chrono::steady_clock::now() - started;
    return result;
  }

  // Processes in the client namespace besides the core: curl runs the probe left behind.
  std::vector<int> LeftInClient() const {
    std::vector<int> left;
    const netns::NamespaceIdentity client(internet_->Client().Name());
    for (const int pid : netns::ProcessesIn({client.Link()})) {
      if (pid != core_.processId()) left.push_back(pid);
    }
    return left;
  }

  QTemporaryDir folder_;
  std::unique_ptr<netns::TestInternet> internet_;
  QProcess core_;
  QByteArray output_;
  QString curl_;
  QStringList endpoints_;
  std::shared_ptr<RoadChannel> channel_;
  QStringList reports;
  std::chrono::steady_clock::duration took{};
};

TEST_F(TunnelProbeRoadTest, AnEndpointReachedOnlyThroughTheRelayPassesWithTheTunnelAddress) {
  const WindowsTunnelProbe::Result result = Probe();
  EXPECT_TRUE(result.ok) << result.detail.toStdString();
  EXPECT_EQ(result.detail, "");
  // The first success decides; what the endpoints saw came from the tunnel's address.
  ASSERT_FALSE(channel_->recorded.isEmpty());
  EXPECT_TRUE(channel_->recorded.first().endsWith(
      QStringLiteral(", localIp=198.19.0.1, exit=0, http=204, ok=true")))
      << channel_->recorded.join('\n').toStdString();
  std::size_t requests = 0;
  for (std::size_t host = 0; host < netns::kProbeHosts.size(); ++host) {
    for (const auto& request : internet_->Host(host).Requests()) {
      ++requests;
      EXPECT_EQ(request.peerAddress, kTunnelAddress);
    }
  }
  EXPECT_GE(requests, 1u);
  // A handshake and a reply through the device: the counter rose, nothing to report.
  EXPECT_TRUE(reports.isEmpty()) << reports.join(' ').toStdString();
  EXPECT_TRUE(LeftInClient().empty());
}

TEST_F(TunnelProbeRoadTest, TheEndpointsAnswerDecides) {
  struct Case {
    int status;
    bool ok;
  };
  for (const Case each : {Case{404, true}, Case{503, false}}) {
    SCOPED_TRACE(each.status);
    for (std::size_t host = 0; host < netns::kProbeHosts.size(); ++host) {
      internet_->Host(host).SetReply("GET", kProbePath, {.status = each.status, .body = ""});
    }
    EXPECT_EQ(Probe().ok, each.ok);
  }
  EXPECT_TRUE(LeftInClient().empty());
}

TEST_F(TunnelProbeRoadTest, APausedRelayFailsWithinTheBudget) {
  internet_->PauseRelay(true);
  const WindowsTunnelProbe::Result result = Probe();
  EXPECT_FALSE(result.ok);
  EXPECT_LT(took, kBudget + kSlack);
  EXPECT_TRUE(result.detail.startsWith(QStringLiteral("httpsOk=false; ")))
      << result.detail.toStdString();
  // curl's own connect limit (2 s) ends each probe: its time-out, not a refusal.
  EXPECT_TRUE(result.detail.contains(QStringLiteral(", exit=28, "))) << result.detail.toStdString();
  for (std::size_t host = 0; host < netns::kProbeHosts.size(); ++host) {
    EXPECT_TRUE(internet_->Host(host).Requests().empty());
  }
  EXPECT_TRUE(LeftInClient().empty());
}

}  // namespace
}  // namespace tovi::app
