// The connection manager's server list: the backend's available servers, kept 30 s in memory
// (one fetch shared by every caller meanwhile) and stored for the next start of the
// application, the current server restored at start-up and refreshed before a connect, the
// fastest server, and the user's choice from the server picker (fastest, fastest in a country,
// or one pinned server), which reconnects when it changes the server.
//
// Server records are shared: the cache, every list handed out and the current server hold the
// same objects, so a latency measured later is seen by all of them.
//
// The stored list lives in a file of its own beside the preferences, scrambled; the servers'
// proxy-core client ids are not in it (the scrambler is obfuscation only) but in the encrypted
// store, by server id, and go back into the records when the list is restored.
#pragma once

#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model/user.h"
#include "model/vpn_server.h"
#include "services/api_service.h"
#include "services/preferences_store.h"
#include "services/secure_store.h"
#include "services/server_list_owner.h"
#include "utils/clock.h"

namespace tovi::app {

class ServerList {
 public:
  using Servers = std::vector<std::shared_ptr<VpnServer>>;

  // owner owns this object and outlives it.
  ServerList(ServerListOwner& owner, std::shared_ptr<ApiService> api,
             std::shared_ptr<PreferencesStore> preferences, std::shared_ptr<SecureStore> secure,
             std::shared_ptr<const Clock> clock = Clock::system());
  ~ServerList();
  ServerList(const ServerList&) = delete;
  ServerList& operator=(const ServerList&) = delete;

  // The available servers (a new list each call): the cache while it is under 30 s old, else
  // the fetch in flight, else a fresh fetch that later callers share.
  QCoro::Task<Servers> getServers();
  // The backend's available servers, in its order, past the cache; fills it and stores the
  // list in the background. When the backend fails, the stored available servers, or the
  // backend's error when there are none.
  QCoro::Task<Servers> _fetchServersFresh();
  // The stored list; empty on any failure.
  QCoro::Task<Servers> loadCachedServers();
  QCoro::Task<void> cacheServers(Servers servers);

  // Restores the current server at start-up: from the stored list at once (the backend is
  // asked in the background), else from the backend. A failure becomes the error state.
  QCoro::Task<void> loadServer();
  // Refreshes the current server from the backend every time; failures pass on.
  QCoro::Task<std::shared_ptr<VpnServer>> refreshCurrentServerIfStale();
  QCoro::Task<void> _refreshCurrentServerFromApi();
  // Starts the fresh fetch that the next start's _refreshServerForConnection makes, so that it
  // runs beside the checks before the start; that start takes it, when it began under 30 s
  // ago, instead of asking the backend again.
  void prefetchForConnection();
  // The fresh record of server (which becomes current), or server itself when the backend
  // fails. Never fails.
  QCoro::Task<std::shared_ptr<VpnServer>> _refreshServerForConnection(
      std::shared_ptr<VpnServer> server);
  QCoro::Task<void> saveServer(std::shared_ptr<VpnServer> server);

  // The fastest server (of the selected country in manual mode) becomes current; nothing is
  // saved or published. A failure becomes the error state.
  QCoro::Task<void> loadFastestServer();
  // The server picker's choice: automatic, a pinned server, or else a country. True when the
  // tunnel runs afterwards.
  QCoro::Task<bool> applyServerSelectionAndConnect(std::optional<QString> country,
                                                   std::shared_ptr<VpnServer> server,
                                                   bool automatic, std::optional<User> user);

  // The cached list (none before the first fetch or restore), for the holder and tests.
  std::optional<Servers> serverCache() const;

 private:
  struct Core;

  // The start-up's refresh from the backend, not waited for; its failure is logged.
  QCoro::Task<void> backgroundRefresh();
  // saveServer; a failure is logged under the operation's name and goes no further.
  QCoro::Task<void> saveOrLog(std::shared_ptr<VpnServer> server, const char* operation);
  // Ends the switch: switchingServer cleared, listeners notified, the result given back.
  bool endSwitch(bool result);
  void logError(const char* operation, std::exception_ptr error);

  // Gone with the object: a coroutine that resumes later gives up before it touches it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ServerListOwner& owner_;
  // Shared with the fetches in flight, which may outlive this object.
  std::shared_ptr<Core> core_;
};

}  // namespace tovi::app
