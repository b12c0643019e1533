// The connection plan: before each start the chosen server becomes an ordered list of attempts
// (server, transport, TLS fragmenting). The last working server comes first, the chosen one
// next, then the others by latency, servers in cooldown last; each server's profiles start with
// the one that last worked there, leave out what the server cannot use or what failed a short
// while ago, and the servers take turns. The remembered working profiles live in the
// preferences (plain values); the two cooldown tables live in memory only.
#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "model/server_selection.h"
#include "model/vpn_server.h"
#include "model/windows_profile.h"
#include "services/cooldown_table.h"
#include "services/preferences_store.h"

namespace tovi::app {

class ConnectionPlan {
 public:
  // Server records are shared with the server list: a latency measured later is seen here.
  using Servers = std::vector<std::shared_ptr<VpnServer>>;
  using SelectionSource = std::function<ServerSelection()>;
  using ServerSource = std::function<QCoro::Task<Servers>()>;
  using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;
  using WallNow = std::function<QDateTime()>;

  // selection is read whenever a plan is built. The wall clock only stamps and ages the
  // remembered profiles; the cooldowns run on the monotonic clock.
  ConnectionPlan(
      std::shared_ptr<PreferencesStore> preferences, SelectionSource selection,
      MonotonicNow monotonicNow = [] { return std::chrono::steady_clock::now(); },
      WallNow wallNow = [] { return QDateTime::currentDateTime(); });
  ConnectionPlan(const ConnectionPlan&) = delete;
  ConnectionPlan& operator=(const ConnectionPlan&) = delete;

  // The plan for a start of server: the remembered profiles, the server list (servers), the
  // selection's filter and order, the first 3 candidates, their first 12 profiles. A failure
  // before the plan itself leaves server (never null) as the only candidate. Empty once this
  // object is gone.
  QCoro::Task<std::vector<WindowsProfile>> planForStart(std::shared_ptr<VpnServer> server,
                                                        ServerSource servers);

  Servers _filterServersForSelection(const Servers& servers,
                                     const std::shared_ptr<VpnServer>& selected) const;
  Servers _orderWindowsCandidates(const std::shared_ptr<VpnServer>& selected,
                                  const Servers& servers);
  std::vector<WindowsProfile> _buildWindowsConnectionPlan(const Servers& candidates);

  static QString _windowsProfileKey(std::int64_t serverId, const QString& transport,
                                    const QString& fragment);
  bool _isWindowsProfileTemporarilyBad(std::int64_t serverId, const QString& transport,
                                       const QString& fragment);
  bool _isServerTemporarilyBad(std::int64_t serverId);
  // The watchdog's dead tunnel: the server goes last for the cooldown.
  void _markServerBad(std::int64_t serverId);

  // Reads the stored profiles once per object; broken entries are skipped, a broken last
  // profile is cleared. Never throws.
  void _loadRememberedWindowsProfile();
  // After a validated tunnel. A store failure is logged; the values in memory stay.
  void _saveRememberedWindowsProfile(const QString& fragment, std::int64_t serverId,
                                     const QString& transport);
  // Forgets the last working profile; the per-server profiles stay.
  void _clearRememberedWindowsProfile();

  // Profiles that failed, by profile key: the start marks and clears them.
  CooldownTable<QString>& profileCooldowns() { return profileCooldowns_; }

  std::optional<std::int64_t> rememberedServerId() const { return rememberedServerId_; }
  const QString& rememberedTransport() const { return rememberedTransport_; }
  const QString& rememberedFragment() const { return rememberedFragment_; }
  bool rememberedProfileLoaded() const { return rememberedProfileLoaded_; }

 private:
  // One server's last working profile; the time is none when it was stored as null.
  struct Remembered {
    QString transport;
    QString fragment;
    std::optional<QDateTime> at;
  };

  // The plan with, or without, the profiles that are cooling down.
  std::vector<WindowsProfile> buildPlan(const Servers& candidates, bool skipCooling);
  // A profile offered for the plan, kept when the server can use it and, with skipCooling, it
  // is not cooling.
  void addProfile(std::vector<WindowsProfile>& plan, const std::shared_ptr<VpnServer>& server,
                  const QString& transport, const QString& fragment, bool skipCooling);
  bool isRecent(const QDateTime& at) const;
  void rememberFor(std::int64_t serverId, Remembered remembered);
  void loadPerServer();
  static void logFailure(const char* operation, const QString& error);

  // Gone with the object: a plan whose server list arrives later gives up.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<PreferencesStore> preferences_;
  SelectionSource selection_;
  WallNow wallNow_;
  CooldownTable<QString> profileCooldowns_;
  CooldownTable<std::int64_t> serverCooldownUntil_;

  std::optional<std::int64_t> rememberedServerId_;
  QString rememberedTransport_;
  QString rememberedFragment_;
  bool rememberedProfileLoaded_ = false;
  // In the order the servers were first remembered: the stored object keeps that order.
  std::vector<std::pair<std::int64_t, Remembered>> rememberedByServer_;
};

}  // namespace tovi::app
