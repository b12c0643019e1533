#include "services/server_list.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QStringList>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "model/vpn_server_reading.h"
#include "services/server_latency.h"
#include "services/vpn_channel_error_mapper.h"
#include "utils/app_logger.h"
#include "utils/flight.h"
#include "utils/flight_slot.h"
#include "utils/json_value.h"
#include "utils/security_key.h"

namespace tovi::app {
namespace {

// A list fetched or restored this recently is handed out without asking the backend.
constexpr std::chrono::seconds kCacheLifetime{30};

// The scrambled list, without the servers' proxy-core client ids: a file of this name beside
// the preferences. Earlier versions kept it as the preference of the same name, where it stayed
// in memory for the life of the process; it moves to the file when it is first read.
constexpr char kCachedServersKey[] = "cached_servers";
// Encrypted store: those client ids, a JSON object from server id (decimal) to id.
constexpr char kCachedServerUuidsKey[] = "cached_server_uuids";
constexpr char kUuidMember[] = "uuid";

constexpr char kRestoreFailed[] = "Failed to restore cached servers: ";
constexpr char kFreshProfileLine[] =
    "Fresh server profile loaded before connect: id=%1, host=%2, publicKey=%3, shortId=%4, sni=%5";

constexpr char kNoServersInSelectedCountry[] = "No servers are available in the selected country";
constexpr char kNoServersAvailable[] = "No servers available";
constexpr char kBusySwitching[] =
    "Please wait for the current VPN operation to finish before switching servers.";
constexpr char kNoServerAvailable[] = "No VPN server is currently available.";
constexpr char kNoReachableServer[] = "No reachable VPN server is currently available.";
constexpr char kSelectedServerGone[] = "The selected VPN server is no longer available.";
constexpr char kSelectCountryOrServer[] = "Please select a country or server.";
constexpr char kNoServersInCountry[] = "No servers are available in %1.";
constexpr char kNoReachableServerInCountry[] = "No reachable server is available in %1.";
constexpr char kUnableToStart[] =
    "Unable to start the connection right now. Please wait a moment and try again.";

// A list this long leaves megabytes of freed parse and encoding buffers behind.
constexpr std::size_t kLargeList = 1000;

// Gives the heap's free pages back to the system: glibc keeps what was freed between the
// records that stay, and a long list's reply, its parse and its stored copy are many times the
// records' size.
void ReturnFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

ServerList::Servers Available(const ServerList::Servers& servers) {
  ServerList::Servers kept;
  std::copy_if(servers.begin(), servers.end(), std::back_inserter(kept),
               [](const auto& server) { return server->available; });
  return kept;
}

ServerList::Servers Reachable(const ServerList::Servers& servers) {
  ServerList::Servers kept;
  std::copy_if(servers.begin(), servers.end(), std::back_inserter(kept),
               [](const auto& server) { return server->latency < kUnreachableLatency; });
  return kept;
}

std::shared_ptr<VpnServer> WithId(const ServerList::Servers& servers, std::int64_t id) {
  const auto found = std::find_if(servers.begin(), servers.end(),
                                  [id](const auto& server) { return server->id == id; });
  return found == servers.end() ? nullptr : *found;
}

// The stored list's records. Throws on a value that is not a scrambled JSON array of objects.
ServerList::Servers ParseStored(const QByteArray& stored, TextPool& texts) {
  if (stored.isEmpty()) return {};
  const Json list = parseJson(SecurityKey::decodeBytes(stored));
  if (!list.is_array()) return {};
  ServerList::Servers servers;
  servers.reserve(list.size());
  for (const Json& entry : list) {
    if (!entry.is_object()) throw std::invalid_argument("a stored server is not an object");
    servers.push_back(std::make_shared<VpnServer>(vpnServerFromJson(entry, texts)));
  }
  return servers;
}

// The list as it is stored: the JSON array written one record at a time (the whole list as one
// JSON value is several times the text's size), without the client ids.
QByteArray StoredText(const std::vector<VpnServer>& servers) {
  QByteArray list("[");
  for (const VpnServer& server : servers) {
    Json entry = server.toJson();
    entry[kUuidMember] = "";
    if (list.size() > 1) list += ',';
    list += encodeJson(entry);
  }
  list += ']';
  return SecurityKey::encodeBytes(list);
}

// The client ids by server id, as the encrypted store keeps them. A later server with the same
// id replaces the earlier one's id in its place.
QString StoredUuids(const std::vector<VpnServer>& servers) {
  Json uuids = Json::object();
  // Appended without the ordered map's search for the key, which grows with the list.
  Json::object_t& members = uuids.get_ref<Json::object_t&>();
  std::unordered_map<std::int64_t, std::size_t> places;
  for (const VpnServer& server : servers) {
    if (server.uuid.isEmpty()) continue;
    const auto [place, added] = places.try_emplace(server.id, members.size());
    if (added) {
      members.Json::object_t::Container::emplace_back(std::to_string(server.id),
                                                      toStdString(server.uuid));
    } else {
      (members.begin() + static_cast<std::ptrdiff_t>(place->second))->second =
          toStdString(server.uuid);
    }
  }
  return QString::fromUtf8(encodeJson(uuids));
}

// A stored list's two texts, or why they could not be made.
struct StoredTexts {
  QByteArray list;
  QString uuids;
  std::exception_ptr failure;
};

// Made off the GUI thread from copies of the records: encoding a long list takes longer than
// its parse, and the latency test may write a record's latency meanwhile.
QFuture<StoredTexts> MakeStoredTexts(const ServerList::Servers& servers) {
  std::vector<VpnServer> records;
  records.reserve(servers.size());
  for (const auto& server : servers) records.push_back(*server);
  QPromise<StoredTexts> promise;
  QFuture<StoredTexts> texts = promise.future();
  promise.start();
  std::thread([promise = std::move(promise), records = std::move(records)]() mutable {
    StoredTexts made;
    try {
      made.uuids = StoredUuids(records);
      made.list = StoredText(records);
    } catch (...) {
      made = StoredTexts{};
      made.failure = std::current_exception();
    }
    records.clear();
    promise.addResult(std::move(made));
    promise.finish();
  }).detach();
  return texts;
}

// Keeps an already running write until its end, for a flight that nobody waits for.
QCoro::Task<bool> Finished(QCoro::Task<void> write) {
  co_await std::move(write);
  co_return true;
}

}  // namespace

// What the fetches share and may keep alive past the holder: the stores, the cache and the
// fetch in flight. Results of a co_await are named before use: GCC 12 may destroy temporaries
// of a co_await expression twice.
struct ServerList::Core {
  using LogError = std::function<void(QString, QString)>;

  std::shared_ptr<ApiService> api;
  std::shared_ptr<PreferencesStore> preferences;
  std::shared_ptr<SecureStore> secure;
  std::shared_ptr<const Clock> clock;
  // Drops the line once the holder is gone.
  LogError logError;
  std::optional<Servers> serverCache;
  std::optional<Clock::Monotonic> serverCacheTime;
  FlightSlot<Servers> serverFetchInFlight;
  // The fetch begun for the next start, and when it began.
  std::shared_ptr<Flight<Servers>> connectionFetch;
  Clock::Monotonic connectionFetchTime{};

  void fill(const Servers& servers) {
    serverCache = servers;
    serverCacheTime = clock->monotonicNow();
  }

  bool cacheIsFresh() const {
    return serverCache && serverCacheTime &&
           clock->monotonicNow() - *serverCacheTime < kCacheLifetime;
  }

  static QCoro::Task<Servers> fetchFresh(std::shared_ptr<Core> core) {
    std::exception_ptr failure;
    try {
      QCoro::Task<Servers> request = core->api->fetchServers();
      Servers records = co_await std::move(request);
      // The unavailable records are gone before the list is stored.
      Servers servers = Available(records);
      records.clear();
      core->fill(servers);
      // Not waited for: it runs on its own and logs its failure.
      storeInBackground(core, servers);
      co_return servers;
    } catch (...) {
      failure = std::current_exception();
    }
    core->logError(QStringLiteral("getServers"), VpnChannelErrorMapper::textOf(failure));
    QCoro::Task<Servers> restore = loadStored(core);
    const Servers everyStored = co_await std::move(restore);
    const Servers stored = Available(everyStored);
    if (stored.empty()) std::rethrow_exception(failure);
    core->fill(stored);
    co_return stored;
  }

  static QCoro::Task<Servers> loadStored(std::shared_ptr<Core> core) {
    try {
      TextPool texts;
      // The text is gone before the wait.
      const Servers servers = [&] {
        const QByteArray stored = core->storedText();
        return ParseStored(stored, texts);
      }();
      if (servers.empty()) co_return Servers();
      const QString key = QString::fromUtf8(kCachedServerUuidsKey);
      QCoro::Task<std::optional<QString>> read = core->secure->read(key);
      const std::optional<QString> uuids = co_await std::move(read);
      const Json byId = uuids && !uuids->trimmed().isEmpty() ? parseJson(*uuids) : Json::object();
      if (byId.is_object()) {
        for (const auto& server : servers) {
          const auto found = byId.find(std::to_string(server->id));
          if (found != byId.end() && found->is_string()) {
            server->uuid = texts.take(toQString(*found));
          }
        }
      }
      co_return servers;
    } catch (const std::exception& error) {
      AppLogger::log(QString::fromUtf8(kRestoreFailed) + QString::fromUtf8(error.what()));
    }
    co_return Servers();
  }

  // The stored list's text: its file, else the preference an earlier version kept it in, which
  // moves to the file (once the file holds it, the preference goes). Throws when the file
  // cannot be read.
  QByteArray storedText() const {
    const QString name = QString::fromUtf8(kCachedServersKey);
    std::optional<QByteArray> text = preferences->readFile(name);
    const QVariant earlier = preferences->value(name);
    if (!earlier.isValid()) return text.value_or(QByteArray());
    if (!text) {
      text = earlier.toString().toUtf8();
      try {
        preferences->writeFile(name, *text);
      } catch (const std::exception& error) {
        // Read from the preference again at the next start.
        logError(QStringLiteral("loadCachedServers.move"), QString::fromUtf8(error.what()));
        return *text;
      }
    }
    try {
      preferences->remove(name);
    } catch (const std::exception& error) {
      // The file is read first from now on; the preference goes with the next store.
      logError(QStringLiteral("loadCachedServers.move"), QString::fromUtf8(error.what()));
    }
    return *text;
  }

  // Whether the file of that name holds these bytes; an unreadable file does not.
  bool holds(const QString& name, const QByteArray& text) const {
    try {
      const std::optional<QByteArray> held = preferences->readFile(name);
      return held && *held == text;
    } catch (const std::exception&) {
      return false;
    }
  }

  static QCoro::Task<void> store(std::shared_ptr<Core> core, Servers servers) {
    QFuture<StoredTexts> making = MakeStoredTexts(servers);
    servers.clear();
    const StoredTexts texts = co_await making;
    if (texts.failure) std::rethrow_exception(texts.failure);
    // The client ids first: a list is never stored without the ids that go with it.
    const QString key = QString::fromUtf8(kCachedServerUuidsKey);
    co_await core->secure->write(key, texts.uuids);
    const QString name = QString::fromUtf8(kCachedServersKey);
    // A list the file holds already is left as it is: each write syncs the file to the disk on
    // the GUI thread, at every connect (the start's fresh fetch).
    if (!core->holds(name, texts.list)) core->preferences->writeFile(name, texts.list);
    // An earlier version's copy that no restore has moved: the file replaces it.
    if (core->preferences->value(name).isValid()) core->preferences->remove(name);
  }

  static QCoro::Task<void> storeInBackground(std::shared_ptr<Core> core, Servers servers) {
    try {
      const bool large = servers.size() >= kLargeList;
      QCoro::Task<void> write = store(core, std::move(servers));
      co_await std::move(write);
      if (large) ReturnFreedMemory();
    } catch (...) {
      core->logError(QStringLiteral("cacheServers.background"),
                     VpnChannelErrorMapper::textOf(std::current_exception()));
    }
  }
};

ServerList::ServerList(ServerListOwner& owner, std::shared_ptr<ApiService> api,
                       std::shared_ptr<PreferencesStore> preferences,
                       std::shared_ptr<SecureStore> secure, std::shared_ptr<const Clock> clock)
    : owner_(owner), core_(std::make_shared<Core>()) {
  core_->api = std::move(api);
  core_->preferences = std::move(preferences);
  core_->secure = std::move(secure);
  core_->clock = std::move(clock);
  core_->logError = [alive = std::weak_ptr<bool>(alive_), owner = &owner_](QString operation,
                                                                           QString error) {
    if (!alive.expired()) owner->_logError(std::move(operation), std::move(error));
  };
}

ServerList::~ServerList() = default;

std::optional<ServerList::Servers> ServerList::serverCache() const {
  return core_->serverCache;
}

QCoro::Task<ServerList::Servers> ServerList::getServers() {
  const std::shared_ptr<Core> core = core_;
  if (core->cacheIsFresh()) {
    // A copy: QCoro moves whatever co_return is given.
    Servers copy = *core->serverCache;
    co_return copy;
  }
  QCoro::Task<Servers> shared =
      core->serverFetchInFlight.share([core] { return Core::fetchFresh(core); });
  Servers servers = co_await std::move(shared);
  co_return servers;
}

QCoro::Task<ServerList::Servers> ServerList::_fetchServersFresh() {
  QCoro::Task<Servers> fetch = Core::fetchFresh(core_);
  Servers servers = co_await std::move(fetch);
  co_return servers;
}

QCoro::Task<ServerList::Servers> ServerList::loadCachedServers() {
  QCoro::Task<Servers> restore = Core::loadStored(core_);
  Servers servers = co_await std::move(restore);
  co_return servers;
}

QCoro::Task<void> ServerList::cacheServers(Servers servers) {
  QCoro::Task<void> write = Core::store(core_, std::move(servers));
  co_await std::move(write);
}

QCoro::Task<void> ServerList::loadServer() {
  const std::weak_ptr<bool> alive = alive_;
  owner_._setLoadingServer();
  std::exception_ptr failure;
  try {
    QCoro::Task<Servers> restore = loadCachedServers();
    const Servers everyStored = co_await std::move(restore);
    const Servers restored = Available(everyStored);
    if (alive.expired()) co_return;
    if (!restored.empty()) {
      const std::optional<std::int64_t> savedId = owner_.savedSessionServerId();
      std::shared_ptr<VpnServer> current = savedId ? WithId(restored, *savedId) : nullptr;
      owner_.setCurrentServer(current ? current : restored.front());
      core_->fill(restored);
      owner_._setServerLoaded();
      backgroundRefresh();
      co_return;
    }
    QCoro::Task<void> refresh = _refreshCurrentServerFromApi();
    co_await std::move(refresh);
    if (alive.expired()) co_return;
    owner_._setServerLoaded();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !alive.expired()) {
    owner_._handleProviderError(failure, QStringLiteral("loadServer"));
  }
}

QCoro::Task<void> ServerList::backgroundRefresh() {
  const std::weak_ptr<bool> alive = alive_;
  try {
    QCoro::Task<void> refresh = _refreshCurrentServerFromApi();
    co_await std::move(refresh);
  } catch (...) {
    if (!alive.expired()) logError("loadServer.backgroundRefresh", std::current_exception());
  }
}

QCoro::Task<std::shared_ptr<VpnServer>> ServerList::refreshCurrentServerIfStale() {
  const std::weak_ptr<bool> alive = alive_;
  QCoro::Task<void> refresh = _refreshCurrentServerFromApi();
  co_await std::move(refresh);
  std::shared_ptr<VpnServer> current = alive.expired() ? nullptr : owner_.currentServer();
  co_return current;
}

QCoro::Task<void> ServerList::_refreshCurrentServerFromApi() {
  const std::weak_ptr<bool> alive = alive_;
  const std::shared_ptr<ApiService> api = core_->api;
  QCoro::Task<std::optional<VpnServer>> read = api->getServer();
  const std::optional<VpnServer> stored = co_await std::move(read);
  if (alive.expired()) co_return;
  std::optional<std::int64_t> id;
  if (const auto current = owner_.currentServer()) {
    id = current->id;
  } else if (stored) {
    id = stored->id;
  }
  QCoro::Task<Servers> fetch = _fetchServersFresh();
  const Servers fresh = co_await std::move(fetch);
  if (alive.expired() || fresh.empty()) co_return;
  const std::shared_ptr<VpnServer> found = id ? WithId(fresh, *id) : nullptr;
  const std::shared_ptr<VpnServer> current = found ? found : fresh.front();
  owner_.setCurrentServer(current);
  QCoro::Task<void> save = saveOrLog(current, "_refreshCurrentServerFromApi.saveServer");
  co_await std::move(save);
  if (alive.expired()) co_return;
  owner_.notifyListeners();
}

void ServerList::prefetchForConnection() {
  const std::shared_ptr<Core> core = core_;
  core->connectionFetch = Flight<Servers>::start([core] { return Core::fetchFresh(core); });
  core->connectionFetchTime = core->clock->monotonicNow();
}

QCoro::Task<std::shared_ptr<VpnServer>> ServerList::_refreshServerForConnection(
    std::shared_ptr<VpnServer> server) {
  const std::weak_ptr<bool> alive = alive_;
  // A fetch begun for this start is taken once; an older one is left to end on its own.
  std::shared_ptr<Flight<Servers>> begun = std::exchange(core_->connectionFetch, nullptr);
  if (begun && core_->clock->monotonicNow() - core_->connectionFetchTime >= kCacheLifetime) {
    begun.reset();
  }
  Servers fresh;
  try {
    QCoro::Task<Servers> fetch = begun ? begun->result() : _fetchServersFresh();
    fresh = co_await std::move(fetch);
  } catch (...) {
    if (!alive.expired()) logError("_refreshServerForConnection", std::current_exception());
    co_return server;
  }
  if (alive.expired()) co_return server;
  const std::shared_ptr<VpnServer> found = WithId(fresh, server->id);
  const std::shared_ptr<VpnServer> record = found ? found : server;
  owner_.setCurrentServer(record);
  // The start goes on with the record in hand: its stored copy (a round trip to the keyring)
  // is written beside the start, not before it. The write keeps no list alive.
  QCoro::Task<void> save = saveOrLog(record, "_refreshServerForConnection.saveServer");
  Flight<bool>::start(Finished(std::move(save)));
  AppLogger::log(QString::fromUtf8(kFreshProfileLine)
                     .arg(record->id)
                     .arg(record->host, record->publicKey, record->shortId, record->sni));
  owner_.notifyListeners();
  co_return record;
}

QCoro::Task<void> ServerList::saveServer(std::shared_ptr<VpnServer> server) {
  const std::shared_ptr<ApiService> api = core_->api;
  const VpnServer record = *server;
  QCoro::Task<void> write = api->setServer(record);
  co_await std::move(write);
}

QCoro::Task<void> ServerList::saveOrLog(std::shared_ptr<VpnServer> server, const char* operation) {
  const std::weak_ptr<bool> alive = alive_;
  try {
    QCoro::Task<void> save = saveServer(std::move(server));
    co_await std::move(save);
  } catch (...) {
    if (!alive.expired()) logError(operation, std::current_exception());
  }
}

QCoro::Task<void> ServerList::loadFastestServer() {
  const std::weak_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  try {
    QCoro::Task<Servers> fetch = getServers();
    Servers servers = co_await std::move(fetch);
    if (alive.expired()) co_return;
    const ServerSelection selection = owner_.serverSelection();
    const bool manual = selection.mode == ServerSelectionMode::manual;
    const QString country = selection.selectedCountry.value_or(QString()).trimmed().toLower();
    if (manual && !country.isEmpty()) {
      std::erase_if(servers, [&](const auto& server) {
        return server->country.trimmed().toLower() != country;
      });
    }
    if (servers.empty()) {
      owner_._setErrorState(
          QString::fromUtf8(manual ? kNoServersInSelectedCountry : kNoServersAvailable));
      co_return;
    }
    QCoro::Task<Servers> test = ServerLatency::testLatency(servers);
    const Servers sorted = co_await std::move(test);
    if (alive.expired()) co_return;
    owner_.setCurrentServer(sorted.front());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !alive.expired()) {
    owner_._handleProviderError(failure, QStringLiteral("loadFastestServer"));
  }
}

QCoro::Task<bool> ServerList::applyServerSelectionAndConnect(std::optional<QString> country,
                                                             std::shared_ptr<VpnServer> server,
                                                             bool automatic,
                                                             std::optional<User> user) {
  const std::weak_ptr<bool> alive = alive_;
  if (owner_.isBusy() || owner_.startInProgress()) {
    owner_.setError(QString::fromUtf8(kBusySwitching));
    co_return false;
  }
  owner_.setSwitchingServer(true);
  owner_.notifyListeners();
  const bool wasConnected = owner_.isConnected();
  const std::shared_ptr<VpnServer> previous = owner_.currentServer();
  const std::optional<std::int64_t> previousId =
      previous ? std::optional<std::int64_t>(previous->id) : std::nullopt;

  std::exception_ptr failure;
  try {
    QCoro::Task<Servers> fetch = _fetchServersFresh();
    const Servers fetched = co_await std::move(fetch);
    const Servers servers = Available(fetched);
    if (alive.expired()) co_return false;
    if (servers.empty()) {
      owner_._setErrorState(QString::fromUtf8(kNoServerAvailable));
      co_return endSwitch(false);
    }

    std::shared_ptr<VpnServer> target;
    ServerSelection selection;
    if (automatic) {
      QCoro::Task<Servers> test = ServerLatency::testLatency(servers);
      const Servers measured = co_await std::move(test);
      const Servers reachable = Reachable(measured);
      if (alive.expired()) co_return false;
      if (reachable.empty()) {
        owner_._setErrorState(QString::fromUtf8(kNoReachableServer));
        co_return endSwitch(false);
      }
      target = reachable.front();
    } else if (server) {
      target = WithId(servers, server->id);
      if (!target) {
        owner_._setErrorState(QString::fromUtf8(kSelectedServerGone));
        co_return endSwitch(false);
      }
      selection = {ServerSelectionMode::manual, target->country.trimmed(), target->id};
    } else {
      const QString wanted = country.value_or(QString()).trimmed();
      if (wanted.isEmpty()) {
        owner_._setErrorState(QString::fromUtf8(kSelectCountryOrServer));
        co_return endSwitch(false);
      }
      Servers inCountry;
      std::copy_if(servers.begin(), servers.end(), std::back_inserter(inCountry),
                   [&](const auto& candidate) {
                     return candidate->country.trimmed().compare(wanted, Qt::CaseInsensitive) == 0;
                   });
      if (inCountry.empty()) {
        owner_._setErrorState(QString::fromUtf8(kNoServersInCountry).arg(wanted));
        co_return endSwitch(false);
      }
      QCoro::Task<Servers> test = ServerLatency::testLatency(inCountry);
      const Servers measured = co_await std::move(test);
      const Servers reachable = Reachable(measured);
      if (alive.expired()) co_return false;
      if (reachable.empty()) {
        owner_._setErrorState(QString::fromUtf8(kNoReachableServerInCountry).arg(wanted));
        co_return endSwitch(false);
      }
      target = reachable.front();
      selection = {ServerSelectionMode::manual, wanted, std::nullopt};
    }

    const bool changesServer = previousId != target->id;
    if (wasConnected && changesServer) {
      QCoro::Task<void> stop = owner_.stopVpn(false, true);
      co_await std::move(stop);
      if (alive.expired()) co_return false;
    }
    owner_.setServerSelection(selection);
    owner_.setCurrentServer(target);
    owner_.setCurrentUser(user);
    QCoro::Task<void> save = saveOrLog(target, "applyServerSelectionAndConnect.saveServer");
    co_await std::move(save);
    if (alive.expired()) co_return false;
    owner_.notifyListeners();
    // Choosing the server of a running tunnel again keeps the tunnel.
    if (!wasConnected || changesServer) {
      owner_.setSwitchingServer(false);
      owner_.notifyListeners();
      QCoro::Task<void> start = owner_.startVpn(user, target);
      co_await std::move(start);
      if (alive.expired()) co_return false;
    }
    const bool connected = owner_.isConnected();
    const std::optional<QString> error = owner_.error();
    if (!connected && (!error || error->trimmed().isEmpty()))
      owner_.setError(QString::fromUtf8(kUnableToStart));
    co_return endSwitch(connected);
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return false;
  owner_._handleProviderError(failure, QStringLiteral("applyServerSelectionAndConnect"));
  co_return endSwitch(false);
}

bool ServerList::endSwitch(bool result) {
  owner_.setSwitchingServer(false);
  owner_.notifyListeners();
  return result;
}

void ServerList::logError(const char* operation, std::exception_ptr error) {
  owner_._logError(QString::fromLatin1(operation), VpnChannelErrorMapper::textOf(error));
}

}  // namespace tovi::app
