/*
 * Turns a start request into an ordered list of connection attempts and keeps what has worked
 * between runs. A start loads the remembered profiles, awaits the server list, narrows and orders
 * it, and expands each remaining server into transport and fragment pairs. Filtering and ordering
 * fall back on the requested server, so a list that lacks it still gives a candidate. The
 * remembered values are shared by loading, ordering, expanding and saving, and they must be loaded
 * before the first save. Cooldown lookups drop entries that have run out, so even building a plan
 * changes state.
 */
#include "services/connection_plan.h"

#include <algorithm>
#include <exception>
#include <string>

#include "utils/app_logger.h"
#include "utils/json_value.h"

namespace tovi::app {
namespace {

constexpr std::size_t kMaxCandidates = 3;
// Applied after the servers have been interleaved. Three servers with six usable profiles each
// give 18 entries, and the first 12 hold four attempts for each server.
constexpr std::size_t kMaxPlanEntries = 12;
// A remembered profile counts while it is at most this old.
constexpr qint64 kRememberedMaxAgeMs = 7LL * 24 * 60 * 60 * 1000;

// The first four keys describe the single last working profile, and the fifth holds a JSON object
// with one entry per server id. The names are the stored format: after a rename, values saved
// earlier are no longer found.
constexpr char kServerIdKey[] = "windows_success_server_id";
constexpr char kTransportKey[] = "windows_success_transport";
constexpr char kFragmentKey[] = "windows_success_fragment";
constexpr char kAtKey[] = "windows_success_at";
constexpr char kProfilesByServerKey[] = "windows_success_profiles_by_server_v2";

constexpr char kFragmentOneToThree[] = "1-3";
constexpr char kFragmentTlsHello[] = "tlshello";
// Compared with trimmed, lower-cased text, so these words must stay lower case.
constexpr char kReality[] = "reality";
constexpr char kTls[] = "tls";

// The profiles every server is offered, after its remembered one, in this order.
struct Offer {
  const char* transport;
  const char* fragment;
};
// The order here is the order of the attempts, and an empty fragment means no fragmenting. The
// last entry needs neither xhttp nor fragmenting, so it remains for a server that supports
// neither.
constexpr Offer kOffers[] = {
    {kXhttpTransport, ""},
    {kXhttpTransport, kFragmentOneToThree},
    {kXhttpTransport, kFragmentTlsHello},
    {kRawTransport, kFragmentTlsHello},
    {kRawTransport, kFragmentOneToThree},
    {kRawTransport, ""},
};

QString Key(const char* key) {
  return QString::fromLatin1(key);
}

// ISO-8601 local time with milliseconds and no zone.
QString Stamp(const QDateTime& at) {
  return at.toString(Qt::ISODateWithMs);
}

// Text that is blank or not in the stamp format gives no time, which the callers treat like an
// expired profile.
std::optional<QDateTime> ParseStamp(const QString& text) {
  const QDateTime at = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
  if (!at.isValid()) return std::nullopt;
  return at;
}

// A member's text, or empty when it is missing or null.
QString MemberText(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return QString();
  return textForm(*found);
}

// For xhttp the server's separate xhttp security decides, unless it is blank; then the general one
// does, as for the raw transport. With xhttpSecurity " " and security "TLS", both transports may
// fragment.
bool SupportsFragmenting(const VpnServer& server, const QString& transport) {
  if (!server.allowFragmentFallback) return false;
  const bool xhttp = transport == QLatin1String(kXhttpTransport);
  const QString& security =
      xhttp && !server.xhttpSecurity.trimmed().isEmpty() ? server.xhttpSecurity : server.security;
  const QString word = security.trimmed().toLower();
  return word == QLatin1String(kReality) || word == QLatin1String(kTls);
}

// The first entry of every server in order of first appearance, then the second of each, and so
// on.
std::vector<WindowsProfile> Interleave(const std::vector<WindowsProfile>& plan) {
  // A group is created with its first profile and is never empty, so front() is valid in the
  // search. The linear search keeps the servers in order of appearance.
  std::vector<std::vector<WindowsProfile>> groups;
  for (const WindowsProfile& profile : plan) {
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& entries) {
      return entries.front().server->id == profile.server->id;
    });
    if (group == groups.end()) {
      groups.push_back({profile});
    } else {
      group->push_back(profile);
    }
  }
  std::vector<WindowsProfile> result;
  // Shorter groups drop out while longer ones go on: A1 A2 A3 B1 B2 C1 becomes A1 B1 C1 A2 B2 A3.
  // Each round adds at least one entry until all are placed, so the loop ends; an empty plan never
  // enters it.
  for (std::size_t round = 0; result.size() < plan.size(); ++round) {
    for (const auto& entries : groups) {
      if (round < entries.size()) result.push_back(entries[round]);
    }
  }
  return result;
}

}  // namespace

// The monotonic clock function is copied into both cooldown tables. Moving it into the first would
// leave the second without a usable clock.
ConnectionPlan::ConnectionPlan(std::shared_ptr<PreferencesStore> preferences,
                               SelectionSource selection, MonotonicNow monotonicNow,
                               WallNow wallNow)
    : preferences_(std::move(preferences)),
      selection_(std::move(selection)),
      wallNow_(std::move(wallNow)),
      profileCooldowns_(monotonicNow),
      serverCooldownUntil_(monotonicNow),
      rememberedTransport_(QString::fromLatin1(kRawTransport)) {}

// Both arguments are taken by value, so they live in the coroutine's frame while the list is
// fetched. The object itself may be destroyed during that wait.
QCoro::Task<std::vector<WindowsProfile>> ConnectionPlan::planForStart(
    std::shared_ptr<VpnServer> server, ServerSource servers) {
  // A weak reference taken before the wait. After it, no member may be touched until this has been
  // checked.
  const std::weak_ptr<bool> alive = alive_;
  Servers candidates;
  try {
    // Must precede the ordering, which puts the remembered server first.
    _loadRememberedWindowsProfile();
    QCoro::Task<Servers> fetch = servers();
    const Servers list = co_await std::move(fetch);
    if (alive.expired()) co_return std::vector<WindowsProfile>();
    const Servers ordered =
        _orderWindowsCandidates(server, _filterServersForSelection(list, server));
    // The cut follows the ordering, so a requested server that is cooling down falls out when
    // three others are not.
    candidates.assign(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                             ordered.size(), kMaxCandidates)));
  } catch (const std::exception& error) {
    logFailure("startVpn.windowsFailoverCandidates", QString::fromUtf8(error.what()));
    candidates = {server};
  } catch (...) {
    logFailure("startVpn.windowsFailoverCandidates", QStringLiteral("unknown error"));
    candidates = {server};
  }
  // Checked again because the fetch may have thrown after the object was destroyed, and the catch
  // blocks lead here without a check.
  if (alive.expired()) co_return std::vector<WindowsProfile>();
  std::vector<WindowsProfile> plan = _buildWindowsConnectionPlan(candidates);
  if (plan.size() > kMaxPlanEntries) plan.resize(kMaxPlanEntries);
  co_return plan;
}

ConnectionPlan::Servers ConnectionPlan::_filterServersForSelection(
    const Servers& servers, const std::shared_ptr<VpnServer>& selected) const {
  // One reading serves the whole filter, so mode, pin and country belong together even if the
  // selection changes later.
  const ServerSelection selection = selection_();
  if (selection.mode == ServerSelectionMode::automatic) return servers;

  Servers result;
  // A pinned id takes precedence over any chosen country. If the list no longer holds it, the
  // requested server stands in.
  if (selection.manualPinnedServerId) {
    for (const auto& server : servers) {
      if (server->id == *selection.manualPinnedServerId) result.push_back(server);
    }
    if (result.empty()) result.push_back(selected);
    return result;
  }

  const bool countryChosen =
      selection.selectedCountry && !selection.selectedCountry->trimmed().isEmpty();
  // A blank choice counts as none, and the requested server's own country is used. Both sides are
  // trimmed and lower-cased, so " DE" matches "de".
  const QString country =
      (countryChosen ? *selection.selectedCountry : selected->country).trimmed().toLower();
  if (country.isEmpty()) return {selected};
  bool holdsSelected = false;
  for (const auto& server : servers) {
    if (server->country.trimmed().toLower() != country) continue;
    result.push_back(server);
    holdsSelected = holdsSelected || server->id == selected->id;
  }
  // The requested server is kept even when its country differs from the chosen one or the list
  // lacks it.
  if (!holdsSelected) result.insert(result.begin(), selected);
  return result;
}

// With server 7 remembered, 3 requested, and 5 and 9 at latencies 80 and 40, the order is 7, 3, 9,
// 5. If 3 is cooling down it becomes 7, 9, 5, 3.
ConnectionPlan::Servers ConnectionPlan::_orderWindowsCandidates(
    const std::shared_ptr<VpnServer>& selected, const Servers& servers) {
  // By id in list order; a later record of an id takes the earlier one's place.
  Servers indexed;
  auto index = [&indexed](const std::shared_ptr<VpnServer>& server) {
    auto found = std::find_if(indexed.begin(), indexed.end(),
                              [&](const auto& known) { return known->id == server->id; });
    if (found == indexed.end()) {
      indexed.push_back(server);
    } else {
      *found = server;
    }
  };
  for (const auto& server : servers) index(server);
  // Indexed last, so the caller's record replaces the list's record of the same id but keeps its
  // position.
  index(selected);

  Servers ordered;
  auto holds = [&ordered](std::int64_t id) {
    return std::any_of(ordered.begin(), ordered.end(),
                       [id](const auto& server) { return server->id == id; });
  };
  // A remembered server that the selection filtered out is not in the index and is not brought
  // back.
  if (rememberedServerId_) {
    for (const auto& server : indexed) {
      if (server->id == *rememberedServerId_) ordered.push_back(server);
    }
  }
  if (!holds(selected->id)) ordered.push_back(selected);
  Servers rest;
  for (const auto& server : indexed) {
    if (!holds(server->id)) rest.push_back(server);
  }
  // Stable, so servers of equal latency keep their list order.
  std::stable_sort(rest.begin(), rest.end(),
                   [](const auto& a, const auto& b) { return a->latency < b->latency; });
  ordered.insert(ordered.end(), rest.begin(), rest.end());

  // Splitting into two lists keeps the order within each, so the cooling servers remain ranked
  // among themselves.
  Servers cooling;
  Servers result;
  for (const auto& server : ordered) {
    (_isServerTemporarilyBad(server->id) ? cooling : result).push_back(server);
  }
  result.insert(result.end(), cooling.begin(), cooling.end());
  return result;
}

std::vector<WindowsProfile> ConnectionPlan::_buildWindowsConnectionPlan(const Servers& candidates) {
  std::vector<WindowsProfile> plan = buildPlan(candidates, true);
  // Cooldowns order the plan, they never empty it: a start that tries nothing can only fail,
  // and a short local fault would lock the server out for the whole cooldown.
  if (plan.empty()) plan = buildPlan(candidates, false);
  return plan;
}

std::vector<WindowsProfile> ConnectionPlan::buildPlan(const Servers& candidates, bool skipCooling) {
  std::vector<WindowsProfile> plan;
  for (const auto& server : candidates) {
    const auto remembered =
        std::find_if(rememberedByServer_.begin(), rememberedByServer_.end(),
                     [&](const auto& entry) { return entry.first == server->id; });
    // The age is tested here as well as on loading, because a long-running process can outlive a
    // profile's seven days. The remembered profile is added first and its twin among the offers is
    // then dropped as a duplicate, so it moves to the front without adding an attempt.
    if (remembered != rememberedByServer_.end() && remembered->second.at &&
        isRecent(*remembered->second.at)) {
      addProfile(plan, server, remembered->second.transport, remembered->second.fragment,
                 skipCooling);
    }
    for (const Offer& offer : kOffers) {
      addProfile(plan, server, QString::fromLatin1(offer.transport),
                 QString::fromLatin1(offer.fragment), skipCooling);
    }
  }
  // In manual mode all profiles of one server are tried before the next server's. With a single
  // candidate there is nothing to interleave.
  if (selection_().mode == ServerSelectionMode::manual || candidates.size() <= 1) return plan;
  return Interleave(plan);
}

void ConnectionPlan::addProfile(std::vector<WindowsProfile>& plan,
                                const std::shared_ptr<VpnServer>& server, const QString& transport,
                                const QString& fragment, bool skipCooling) {
  // Normalized before any test, so the checks, the cooldown lookup and the duplicate key all see
  // the same spelling.
  WindowsProfile profile{server, WindowsProfile::normalizedTransport(transport),
                         WindowsProfile::normalizedFragment(fragment)};
  if (profile.transport == QLatin1String(kXhttpTransport) && !server->xhttpEnabled) return;
  if (!profile.fragment.isEmpty() && !SupportsFragmenting(*server, profile.transport)) return;
  if (skipCooling &&
      _isWindowsProfileTemporarilyBad(server->id, profile.transport, profile.fragment)) {
    return;
  }
  // The first entry with a key wins, so the order in which profiles are offered decides their
  // place.
  const QString key = profile.key();
  if (std::any_of(plan.begin(), plan.end(),
                  [&key](const WindowsProfile& entry) { return entry.key() == key; })) {
    return;
  }
  plan.push_back(std::move(profile));
}

// Failures marked through profileCooldowns() must use this same key form, or the lookup here
// misses them.
QString ConnectionPlan::_windowsProfileKey(std::int64_t serverId, const QString& transport,
                                           const QString& fragment) {
  return WindowsProfile::key(serverId, transport, fragment);
}

bool ConnectionPlan::_isWindowsProfileTemporarilyBad(std::int64_t serverId,
                                                     const QString& transport,
                                                     const QString& fragment) {
  return profileCooldowns_.contains(_windowsProfileKey(serverId, transport, fragment));
}

bool ConnectionPlan::_isServerTemporarilyBad(std::int64_t serverId) {
  return serverCooldownUntil_.contains(serverId);
}

void ConnectionPlan::_markServerBad(std::int64_t serverId) {
  serverCooldownUntil_.mark(serverId);
}

// The limit is 604,800,000 ms, and a profile of exactly that age still counts.
bool ConnectionPlan::isRecent(const QDateTime& at) const {
  return at.msecsTo(wallNow_()) <= kRememberedMaxAgeMs;
}

// A known server's profile is replaced in place and a new server goes to the end, so repeated
// saves do not reorder the entries.
void ConnectionPlan::rememberFor(std::int64_t serverId, Remembered remembered) {
  auto found = std::find_if(rememberedByServer_.begin(), rememberedByServer_.end(),
                            [serverId](const auto& entry) { return entry.first == serverId; });
  if (found == rememberedByServer_.end()) {
    rememberedByServer_.emplace_back(serverId, std::move(remembered));
  } else {
    found->second = std::move(remembered);
  }
}

void ConnectionPlan::_loadRememberedWindowsProfile() {
  if (rememberedProfileLoaded_) return;
  // Set at once: a load that fails is not tried again in this process.
  rememberedProfileLoaded_ = true;
  try {
    // A separate try, so that broken per-server data does not keep the last working profile from
    // being read.
    try {
      loadPerServer();
    } catch (const std::exception& error) {
      logFailure("_loadRememberedWindowsProfile.perServer", QString::fromUtf8(error.what()));
    }
    bool idRead = false;
    const std::int64_t id = preferences_->value(Key(kServerIdKey)).toLongLong(&idRead);
    const QString transport = preferences_->value(Key(kTransportKey)).toString();
    const QString fragment =
        WindowsProfile::normalizedFragment(preferences_->value(Key(kFragmentKey)).toString());
    const std::optional<QDateTime> at = ParseStamp(preferences_->value(Key(kAtKey)).toString());
    // The id and a recent stamp are both required. Nothing in memory is set before this test, so a
    // rejected profile is never half applied.
    if (!idRead || !at || !isRecent(*at)) {
      _clearRememberedWindowsProfile();
      return;
    }
    rememberedServerId_ = id;
    rememberedTransport_ = WindowsProfile::normalizedTransport(transport);
    rememberedFragment_ = fragment;
    // Runs after the per-server entries were read, so for this server the last working profile
    // overrides its entry there.
    rememberFor(id, {rememberedTransport_, rememberedFragment_, at});
  } catch (const std::exception& error) {
    logFailure("_loadRememberedWindowsProfile", QString::fromUtf8(error.what()));
  }
}

// Exceptions end in the caller's inner catch, and entries read before one stay in memory.
void ConnectionPlan::loadPerServer() {
  const QString text = preferences_->value(Key(kProfilesByServerKey)).toString().trimmed();
  if (text.isEmpty()) return;
  const Json stored = parseJson(text);
  if (!stored.is_object()) return;
  for (const auto& [name, value] : stored.items()) {
    bool idRead = false;
    // JSON member names are text, so the ids are stored in decimal form; a name that is not a
    // number is skipped.
    const std::int64_t id = toQString(name).toLongLong(&idRead);
    if (!idRead || !value.is_object()) continue;
    const std::optional<QDateTime> at = ParseStamp(MemberText(value, "at"));
    if (!at || !isRecent(*at)) continue;
    rememberFor(id, {WindowsProfile::normalizedTransport(MemberText(value, "transport")),
                     WindowsProfile::normalizedFragment(MemberText(value, "fragment")), at});
  }
}

void ConnectionPlan::_saveRememberedWindowsProfile(const QString& fragment, std::int64_t serverId,
                                                   const QString& transport) {
  const QString normalTransport = WindowsProfile::normalizedTransport(transport);
  const QString normalFragment = WindowsProfile::normalizedFragment(fragment);
  // Read once, so the per-server entry and the last profile carry the same stamp.
  const QDateTime now = wallNow_();
  rememberedServerId_ = serverId;
  rememberedTransport_ = normalTransport;
  rememberedFragment_ = normalFragment;
  // Keeps a later load from replacing these values with stored ones. The per-server object below
  // is written from memory alone, so entries not loaded before the first save would be lost from
  // the store.
  rememberedProfileLoaded_ = true;
  rememberFor(serverId, {normalTransport, normalFragment, now});

  Json byServer = Json::object();
  for (const auto& [id, remembered] : rememberedByServer_) {
    Json entry = Json::object();
    entry["transport"] = toStdString(remembered.transport);
    entry["fragment"] = toStdString(remembered.fragment);
    entry["at"] = remembered.at ? Json(toStdString(Stamp(*remembered.at))) : Json(nullptr);
    byServer[std::to_string(id)] = std::move(entry);
  }
  // The id is stored explicitly as qint64, because std::int64_t can be a different integer type on
  // some platforms.
  const std::pair<const char*, QVariant> values[] = {
      {kServerIdKey, QVariant::fromValue<qint64>(serverId)},
      {kTransportKey, normalTransport},
      {kFragmentKey, normalFragment},
      {kAtKey, Stamp(now)},
      {kProfilesByServerKey, QString::fromUtf8(encodeJson(byServer))},
  };
  // Every write is tried; the first failure is the one logged.
  std::optional<QString> failure;
  for (const auto& [key, value] : values) {
    try {
      preferences_->setValue(Key(key), value);
    } catch (const std::exception& error) {
      if (!failure) failure = QString::fromUtf8(error.what());
    }
  }
  if (failure) logFailure("_saveRememberedWindowsProfile", *failure);
}

// Returns to the constructor's values. The server no longer leads the order, but its own
// per-server profile can still lead its attempts.
void ConnectionPlan::_clearRememberedWindowsProfile() {
  rememberedServerId_.reset();
  rememberedTransport_ = QString::fromLatin1(kRawTransport);
  rememberedFragment_.clear();
  std::optional<QString> failure;
  for (const char* key : {kServerIdKey, kTransportKey, kFragmentKey, kAtKey}) {
    try {
      preferences_->remove(Key(key));
    } catch (const std::exception& error) {
      if (!failure) failure = QString::fromUtf8(error.what());
    }
  }
  if (failure) logFailure("_clearRememberedWindowsProfile", *failure);
}

// Static because planForStart may log a failed fetch after the object is gone.
void ConnectionPlan::logFailure(const char* operation, const QString& error) {
  AppLogger::log(QStringLiteral("VpnProvider.") + QString::fromLatin1(operation) +
                 QStringLiteral(" failed: ") + error);
}

}  // namespace tovi::app
