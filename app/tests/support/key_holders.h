// The holders that the "Get Key" controls read (the access-code dialog, the premium button), real
// ones against the demo fake backend: a backend session signed in with its own token, the session
// holder with nobody signed in, the backend data, the connection holder over a channel with no
// service behind it, and the theme. A test may put another session holder or none in place.
#pragma once

#include <QString>
#include <QUrl>

#include <memory>

#include "demo_data.h"
#include "fake_backend.h"
#include "light_color_scheme.h"
#include "memory_preferences_store.h"
#include "memory_secure_store.h"
#include "providers/api_provider.h"
#include "providers/auth_provider.h"
#include "providers/vpn_provider.h"
#include "scripted_identity_channel.h"
#include "signed_in_backend.h"
#include "theme/theme_controller.h"
#include "tovi/channel/channel_messenger.h"
#include "utils/time_scale.h"
#include "vpn_test_parts.h"

namespace tovi::app::testing {

struct KeyHolders {
  explicit KeyHolders(TimeScale scale = TimeScale{0.05}) : session(scale) {
    tools::InstallDemo(backend);
    VpnProvider::Parts parts = VpnTestParts(messenger, scale);
    parts.preferences = std::make_shared<MemoryPreferencesStore>();
    parts.apiService = session.Api();
    vpn = std::make_unique<VpnProvider>(std::move(parts));
  }

  SignedInBackend session;
  tools::FakeBackend& backend = session.backend;
  std::shared_ptr<MemoryPreferencesStore> preferences = std::make_shared<MemoryPreferencesStore>();
  ScriptedIdentityChannel identity{QStringLiteral("3d1219c7c4c5404aaa1f6d2a48adfda4")};
  std::unique_ptr<AuthProvider> auth = std::make_unique<AuthProvider>(
      preferences, std::make_shared<MemorySecureStore>(), identity.channel,
      QUrl(QString::fromStdString(backend.BaseUrl())), session.online, session.scale);
  ApiProvider api{[this] { return session.Api(); }};
  channel::ChannelMessenger messenger;
  std::unique_ptr<VpnProvider> vpn;
  ThemeController theme{preferences, std::make_unique<LightColorScheme>()};
};

}  // namespace tovi::app::testing
