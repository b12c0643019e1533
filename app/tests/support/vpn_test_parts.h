// The VPN holder's parts for a test: those of Parts::forChannel, with every part that would
// otherwise come from the build's settings and reach public hosts on loopback instead: the direct
// internet check asks a closed loopback port (a test that wants it online gives its fake
// backend's address), the connectivity test for failure texts answers online.
#pragma once

#include <QString>
#include <QUrl>

#include <memory>

#include "providers/vpn_provider.h"
#include "services/direct_internet_check.h"
#include "tovi/channel/channel_messenger.h"
#include "utils/time_scale.h"
#include "vpn_test_parts.h"

namespace tovi::app::testing {

// The direct check against base + "/trace", "/ip" and "/generate_204"; the resolver's name
// comes from the hosts file, so no query leaves for a resolver.
inline std::unique_ptr<DirectInternetCheck> LoopbackInternetCheck(
    const QUrl& base,
    DirectInternetCheck::ConnectivityHint connectivity = [] { return QStringLiteral("Online"); }) {
  const auto url = [&base](const char* path) {
    return QUrl(base.toString() + QString::fromLatin1(path));
  };
  return std::make_unique<DirectInternetCheck>(
      DirectInternetCheck::Endpoints{url("/trace"), url("/ip"), url("/generate_204"),
                                     QStringLiteral("localhost")},
      std::move(connectivity));
}

// The parts the holder would otherwise make from the build's settings, on loopback: the direct
// check asks a closed port (refused at once), the failure texts' connectivity test answers online.
inline void UseLoopbackPeers(VpnProvider::Parts& parts) {
  parts.internetCheck = LoopbackInternetCheck(QUrl(QStringLiteral("https://127.0.0.1:1")));
  parts.hasInternet = []() -> QCoro::Task<bool> { co_return true; };
  // Scripted hosts answer a fixed list of calls: the client's look at the engine while
  // connected is proven on the road, against the real service.
  parts.livenessPeriod = std::chrono::milliseconds::zero();
}

inline VpnProvider::Parts VpnTestParts(channel::ChannelMessenger& messenger, TimeScale scale = {}) {
  VpnProvider::Parts parts = VpnProvider::Parts::forChannel(messenger, scale);
  UseLoopbackPeers(parts);
  return parts;
}

}  // namespace tovi::app::testing
