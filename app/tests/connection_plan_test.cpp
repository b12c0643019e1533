// The connection plan: candidates, profiles, interleaving, cooldowns and the remembered working
// profiles, on a test clock; the remembered profiles also across a restart on a real INI file.
#include <QCoroTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_test_helpers.h"
#include "log_capture.h"
#include "memory_preferences_store.h"
#include "services/connection_plan.h"
#include "services/settings_preferences_store.h"

namespace tovi::app {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Await;
using testing::LogCapture;
using testing::MemoryPreferencesStore;
using Servers = ConnectionPlan::Servers;

// Ages in the tables are written as multiples of this; hours convert to milliseconds without loss,
// so 6 * kDay fits the millisecond fields directly.
constexpr auto kDay = hours(24);

// The kinds of server the plan tells apart.
enum class Kind {
  // Offers the full set of six profiles, tried in this order: xhttp with no fragment, xhttp 1-3,
  // xhttp tlshello, raw tlshello, raw 1-3, raw with no fragment. The other kinds each lose some of
  // these.
  full,          // XHTTP, fragmenting allowed, REALITY
  rawOnly,       // no XHTTP, no fragmenting
  noSecurity,    // XHTTP, fragmenting allowed, security "none"
  xhttpTls,      // XHTTP with its own "tls" over a plain server: fragments with XHTTP only
  mixedCase,     // no XHTTP, fragmenting allowed, " REALITY " as written by hand
  noFragmenting  // XHTTP and REALITY, fragmenting not allowed
};

struct ServerSpec {
  std::int64_t id;
  Kind kind = Kind::full;
  std::int64_t latency = 0;
  const char* country = "";
};

// Starts from the settings of a full server and lets each kind take away or change only what makes
// it different. The address is derived from the id, so two servers differ in host as well as in
// id.
std::shared_ptr<VpnServer> MakeServer(const ServerSpec& spec) {
  auto server = std::make_shared<VpnServer>();
  server->id = spec.id;
  server->host = QStringLiteral("192.0.2.%1").arg(spec.id);
  server->port = 443;
  server->latency = spec.latency;
  server->country = QString::fromUtf8(spec.country);
  server->security = QStringLiteral("reality");
  server->xhttpEnabled = true;
  server->allowFragmentFallback = true;
  switch (spec.kind) {
    case Kind::full:
      break;
    case Kind::rawOnly:
      server->xhttpEnabled = false;
      server->allowFragmentFallback = false;
      break;
    case Kind::noSecurity:
      server->security = QStringLiteral("none");
      break;
    case Kind::xhttpTls:
      // With the general security at "none", raw loses its fragments, while the separate
      // xhttpSecurity keeps them for XHTTP. The plan must look at the two settings per transport,
      // which gives xhttp, xhttp 1-3, xhttp tlshello and then bare raw.
      server->security = QStringLiteral("none");
      server->xhttpSecurity = QStringLiteral("tls");
      break;
    case Kind::mixedCase:
      server->xhttpEnabled = false;
      // Left with its blanks and capitals on purpose: the plan has to trim and fold the case
      // itself before it decides that fragments are allowed.
      server->security = QStringLiteral(" REALITY ");
      break;
    case Kind::noFragmenting:
      server->allowFragmentFallback = false;
      break;
  }
  return server;
}

// A key reads id|transport|fragment, so a profile without a fragment ends in a bar, as in
// "1|raw|". Comparing these strings checks content and order at once and makes a failed row
// readable.
std::vector<std::string> Keys(const std::vector<WindowsProfile>& plan) {
  std::vector<std::string> keys;
  for (const WindowsProfile& profile : plan) keys.push_back(profile.key().toStdString());
  return keys;
}

// A plan on a test clock that the test moves by hand.
struct Clocks {
  // Drives the cooldowns only; the ages of remembered profiles come from the wall clock below.
  std::chrono::steady_clock::time_point monotonic{hours(1)};
  // The 250 ms are there so that saved stamps carry a millisecond part and the age limits can be
  // checked to the millisecond.
  QDateTime wall{QDate(2025, 3, 7), QTime(9, 5, 2, 250)};
};

// The plan reads the selection and both clocks through references each time it needs them, so a
// test can change them after the plan is made. Both objects must therefore outlive the plan; the
// tests declare them before it.
std::unique_ptr<ConnectionPlan> MakePlan(std::shared_ptr<PreferencesStore> store, Clocks& clocks,
                                         ServerSelection& selection) {
  return std::make_unique<ConnectionPlan>(
      std::move(store), [&selection] { return selection; }, [&clocks] { return clocks.monotonic; },
      [&clocks] { return clocks.wall; });
}

// Takes the list by value so that the coroutine owns its copy. It has nothing to wait for and
// delivers the servers at once.
QCoro::Task<Servers> Listed(Servers servers) {
  co_return servers;
}

// Stands for a server list that fails. Since this is a coroutine, the exception is kept in the
// task and comes out where the plan awaits it, not at the call.
QCoro::Task<Servers> Unavailable() {
  throw std::runtime_error("server list unavailable");
  // Never reached, but without it the function would be no coroutine: the throw would then leave
  // the call itself.
  co_return Servers();
}

// A working profile saved before the run under test. Transport and fragment go in as written, so "
// RAW " also checks that they are normalised; age is counted back from the clock's starting wall
// time.
struct RememberedSpec {
  std::int64_t id;
  const char* transport;
  const char* fragment;
  std::chrono::milliseconds age;
};

// One call of planForStart: the servers and what the plan knows beforehand, then the exact keys
// expected, in order.
struct PlanRow {
  const char* name;
  std::vector<ServerSpec> servers;
  ServerSpec selected;  // its record in the list when the list holds its id
  ServerSelection selection;
  std::optional<RememberedSpec> remembered;
  // Complete profile keys, so one profile of a server can cool while its others stay available.
  std::vector<const char*> coolingProfiles;
  // Here the whole server cools: it moves behind the other candidates but keeps its profiles.
  std::vector<std::int64_t> coolingServers;
  // When set, the list provider throws and the servers above are never delivered.
  bool listFails;
  std::vector<std::string> keys;
};

const ServerSelection kAutomatic{};
// A pinned id goes before the country: with "de" and 2 the plan holds server 2 alone, although its
// record names no country. If the pinned server is not listed, the selected server is used alone.
ServerSelection Manual(std::optional<QString> country, std::optional<std::int64_t> pinned) {
  return {ServerSelectionMode::manual, std::move(country), pinned};
}

// In automatic mode the selected server and the fastest two others take turns, one profile each
// per round, up to 12 profiles. With latencies 30, 10, 20 and 5 and server 1 selected, the
// candidates are 1, 4 and 2, and 3 is dropped; their 18 profiles are cut after the fourth round,
// so raw 1-3 and bare raw are missing.
TEST(ConnectionPlanTest, PlanForStartTable) {
  // A remembered profile puts its server before the selected one and leads that server's own
  // profiles. With 3 remembered, the rounds start 3, 1, 2; server 2 has one profile and drops out
  // after the first round, and the 13 profiles lose "1|raw|" to the limit. In manual mode there
  // are no turns: one server's profiles are used up before the next server starts.
  const PlanRow rows[] = {
      {"automatic: two servers take turns",
       {{1, Kind::full, 50}, {2, Kind::full, 20}},
       {1},
       kAutomatic,
       {},
       {},
       {},
       false,
       {"1|xhttp|", "2|xhttp|", "1|xhttp|1-3", "2|xhttp|1-3", "1|xhttp|tlshello",
        "2|xhttp|tlshello", "1|raw|tlshello", "2|raw|tlshello", "1|raw|1-3", "2|raw|1-3", "1|raw|",
        "2|raw|"}},
      {"no XHTTP and no fragmenting: raw without fragment only",
       {{1, Kind::rawOnly}},
       {1},
       kAutomatic,
       {},
       {},
       {},
       false,
       {"1|raw|"}},
      {"fragmenting allowed but security none",
       {{1, Kind::noSecurity}},
       {1},
       kAutomatic,
       {},
       {},
       {},
       false,
       {"1|xhttp|", "1|raw|"}},
      {"XHTTP's own TLS allows fragments with XHTTP only",
       {{1, Kind::xhttpTls}},
       {1},
       kAutomatic,
       {},
       {},
       {},
       false,
       {"1|xhttp|", "1|xhttp|1-3", "1|xhttp|tlshello", "1|raw|"}},
      {"security in mixed case with blanks",
       {{1, Kind::mixedCase}},
       {1},
       kAutomatic,
       {},
       {},
       {},
       false,
       {"1|raw|tlshello", "1|raw|1-3", "1|raw|"}},
      {"fragment fallback off",
       {{1, Kind::noFragmenting}},
       {1},
       kAutomatic,
       {},
       {},
       {},
       false,
       {"1|xhttp|", "1|raw|"}},
      {"selected first, then the fastest two; cut to 12",
       {{1, Kind::full, 30}, {2, Kind::full, 10}, {3, Kind::full, 20}, {4, Kind::full, 5}},
       {1},
       kAutomatic,
       {},
       {},
       {},
       false,
       {"1|xhttp|", "4|xhttp|", "2|xhttp|", "1|xhttp|1-3", "4|xhttp|1-3", "2|xhttp|1-3",
        "1|xhttp|tlshello", "4|xhttp|tlshello", "2|xhttp|tlshello", "1|raw|tlshello",
        "4|raw|tlshello", "2|raw|tlshello"}},
      {"remembered server before the selected one, its profile first and not repeated",
       {{1, Kind::full, 10}, {2, Kind::rawOnly, 5}, {3, Kind::full, 50}},
       {1},
       kAutomatic,
       RememberedSpec{3, "xhttp", "1-3", 6 * kDay},
       {},
       {},
       false,
       {"3|xhttp|1-3", "1|xhttp|", "2|raw|", "3|xhttp|", "1|xhttp|1-3", "3|xhttp|tlshello",
        "1|xhttp|tlshello", "3|raw|tlshello", "1|raw|tlshello", "3|raw|1-3", "1|raw|1-3",
        "3|raw|"}},
      {"remembered 8 days ago: ignored",
       {{1, Kind::rawOnly, 10}, {2, Kind::rawOnly, 5}, {3, Kind::full, 50}},
       {1},
       kAutomatic,
       RememberedSpec{3, "xhttp", "1-3", 8 * kDay},
       {},
       {},
       false,
       {"1|raw|", "2|raw|", "3|xhttp|", "3|xhttp|1-3", "3|xhttp|tlshello", "3|raw|tlshello",
        "3|raw|1-3", "3|raw|"}},
      {"remembered raw profile leads and is not offered again",
       {{1, Kind::full}},
       {1},
       kAutomatic,
       RememberedSpec{1, " RAW ", "", kDay},
       {},
       {},
       false,
       {"1|raw|", "1|xhttp|", "1|xhttp|1-3", "1|xhttp|tlshello", "1|raw|tlshello", "1|raw|1-3"}},
      {"remembered XHTTP profile of a server that has since disabled XHTTP",
       {{1, Kind::mixedCase}},
       {1},
       kAutomatic,
       RememberedSpec{1, "xhttp", "1-3", kDay},
       {},
       {},
       false,
       {"1|raw|tlshello", "1|raw|1-3", "1|raw|"}},
      {"cooling profiles are left out",
       {{1, Kind::full}},
       {1},
       kAutomatic,
       {},
       {"1|xhttp|", "1|raw|tlshello"},
       {},
       false,
       {"1|xhttp|1-3", "1|xhttp|tlshello", "1|raw|1-3", "1|raw|"}},
      {"a candidate with every profile cooling gives none",
       {{1, Kind::rawOnly, 1}, {2, Kind::noSecurity, 2}},
       {1},
       kAutomatic,
       {},
       {"1|raw|"},
       {},
       false,
       {"2|xhttp|", "2|raw|"}},
      {"a cooling server stays a candidate, last",
       {{1, Kind::rawOnly, 10}, {2, Kind::rawOnly, 30}, {3, Kind::rawOnly, 20}},
       {1},
       kAutomatic,
       {},
       {},
       {1},
       false,
       {"3|raw|", "2|raw|", "1|raw|"}},
      {"every profile cooling: the cooling profiles rather than none",
       {{1, Kind::rawOnly}},
       {1},
       kAutomatic,
       {},
       {"1|raw|"},
       {},
       false,
       {"1|raw|"}},
      {"every profile of every candidate cooling: all of them, in order",
       {{1, Kind::rawOnly, 1}, {2, Kind::noSecurity, 2}},
       {1},
       kAutomatic,
       {},
       {"1|raw|", "2|xhttp|", "2|raw|"},
       {},
       false,
       {"1|raw|", "2|xhttp|", "2|raw|"}},
      {"manual, pinned server gone: the selected server alone",
       {{1, Kind::full}, {2, Kind::full}},
       {5},
       Manual(std::nullopt, 9),
       {},
       {},
       {},
       false,
       {"5|xhttp|", "5|xhttp|1-3", "5|xhttp|tlshello", "5|raw|tlshello", "5|raw|1-3", "5|raw|"}},
      {"manual, pinned server listed: that server only",
       {{1, Kind::full}, {2, Kind::noSecurity}, {3, Kind::full}},
       {2, Kind::noSecurity},
       Manual(QStringLiteral("de"), 2),
       {},
       {},
       {},
       false,
       {"2|xhttp|", "2|raw|"}},
      {"manual country: its servers, one after the other",
       {{1, Kind::full, 30, "de"}, {2, Kind::rawOnly, 1, "nl"}, {3, Kind::noSecurity, 10, "De "}},
       {1, Kind::full, 30, "de"},
       Manual(QStringLiteral(" DE "), std::nullopt),
       {},
       {},
       {},
       false,
       {"1|xhttp|", "1|xhttp|1-3", "1|xhttp|tlshello", "1|raw|tlshello", "1|raw|1-3", "1|raw|",
        "3|xhttp|", "3|raw|"}},
      {"manual, blank country: the selected server's, the selected put first",
       {{2, Kind::rawOnly, 5, "nl"}, {3, Kind::rawOnly, 1, "de"}, {4, Kind::noSecurity, 9, "NL"}},
       {7, Kind::rawOnly, 0, "nl"},
       Manual(QStringLiteral("  "), std::nullopt),
       {},
       {},
       {},
       false,
       {"7|raw|", "2|raw|", "4|xhttp|", "4|raw|"}},
      {"manual without any country: the selected server alone",
       {{1, Kind::rawOnly}, {2, Kind::rawOnly}},
       {3, Kind::noSecurity},
       Manual(std::nullopt, std::nullopt),
       {},
       {},
       {},
       false,
       {"3|xhttp|", "3|raw|"}},
      {"a later record of an id takes the earlier one's place",
       {{2, Kind::rawOnly, 10}, {3, Kind::rawOnly, 20}, {2, Kind::noSecurity, 30}},
       {3, Kind::rawOnly, 20},
       kAutomatic,
       {},
       {},
       {},
       false,
       {"3|raw|", "2|xhttp|", "2|raw|"}},
      {"the server list fails: the selected server alone",
       {{1, Kind::full}, {2, Kind::full}},
       {4, Kind::noSecurity},
       kAutomatic,
       {},
       {},
       {},
       true,
       {"4|xhttp|", "4|raw|"}},
  };

  // Each row gets its own clocks, store and plan, so no cooldown or remembered profile leaks into
  // the next.
  for (const PlanRow& row : rows) {
    SCOPED_TRACE(row.name);
    Clocks clocks;
    ServerSelection selection = row.selection;
    // Shared by the plan that saves and the plan under test; it is the only thing that passes from
    // one to the other.
    auto store = std::make_shared<MemoryPreferencesStore>();
    if (row.remembered) {
      // Saved by an earlier run of the application.
      Clocks earlier;
      // Sets the saving plan's clock back by the age: 6 days gives 2025-03-01 09:05:02.250, within
      // the 7-day limit, while 8 days falls outside it.
      earlier.wall = clocks.wall.addMSecs(-row.remembered->age.count());
      // This plan is a temporary and is gone after the statement, like an application that was
      // closed. The arguments are fragment, id, transport, in that order.
      MakePlan(store, earlier, selection)
          ->_saveRememberedWindowsProfile(QString::fromUtf8(row.remembered->fragment),
                                          row.remembered->id,
                                          QString::fromUtf8(row.remembered->transport));
    }
    // No load is requested in this test, so the rows with a remembered profile also check that it
    // is read without being asked for.
    auto plan = MakePlan(store, clocks, selection);
    // Cooldowns belong to the plan object and must be marked on this plan, not on the earlier one.
    // The monotonic clock stands still in this test, so they are in force during planning.
    for (const char* key : row.coolingProfiles) plan->profileCooldowns().mark(key);
    for (std::int64_t id : row.coolingServers) plan->_markServerBad(id);

    Servers servers;
    std::shared_ptr<VpnServer> selected;
    for (const ServerSpec& spec : row.servers) {
      servers.push_back(MakeServer(spec));
      // Shares the list's own record in place of making an equal one, as a selection taken from
      // the list would.
      if (spec.id == row.selected.id) selected = servers.back();
    }
    // Covers the rows whose selected server is absent from the list, such as id 5 beside servers 1
    // and 2, where the specification in the row is used.
    if (!selected) selected = MakeServer(row.selected);

    // Must exist before planning starts, or the line about a failed list would be missed.
    LogCapture log;
    const std::vector<WindowsProfile> result = Await(plan->planForStart(
        selected, [&]() { return row.listFails ? Unavailable() : Listed(servers); }));
    EXPECT_EQ(Keys(result), row.keys);
    // Compared with the flag rather than only expected, so a row whose list arrives also fails if
    // the failure line is logged.
    EXPECT_EQ(log.all().contains(
                  "VpnProvider.startVpn.windowsFailoverCandidates failed: server list unavailable"),
              row.listFails)
        << log.all().toStdString();
  }
}

// By hand with a country, a selected server that the list lacks comes first among its country.
TEST(ConnectionPlanTest, FilterPutsAMissingSelectedServerFirst) {
  Clocks clocks;
  // The country differs in case from the records' "nl" and " nl", which both have to match it.
  ServerSelection selection = Manual(QStringLiteral("NL"), std::nullopt);
  auto plan = MakePlan(std::make_shared<MemoryPreferencesStore>(), clocks, selection);
  const Servers servers = {MakeServer({2, Kind::rawOnly, 5, "nl"}),
                           MakeServer({3, Kind::rawOnly, 1, "de"}),
                           MakeServer({4, Kind::rawOnly, 9, " nl"})};
  // Its own country is "de", so it would not pass the filter; being selected is what puts it into
  // the result.
  const auto selected = MakeServer({7, Kind::rawOnly, 0, "de"});
  // Servers hold shared pointers, so this compares identity: the filter must hand back the same
  // records, not copies.
  EXPECT_EQ(plan->_filterServersForSelection(servers, selected),
            (Servers{selected, servers[0], servers[2]}));
  // A selected server that is already in the list is neither repeated nor moved: the list's order
  // stays, with server 2 before server 4. Putting the selected one first is left to the ordering
  // of candidates.
  EXPECT_EQ(plan->_filterServersForSelection(servers, servers[2]),
            (Servers{servers[0], servers[2]}));
}

// The plan holds the list's own records: a latency measured afterwards is seen through it.
TEST(ConnectionPlanTest, PlanSharesTheServerRecords) {
  Clocks clocks;
  ServerSelection selection;
  auto plan = MakePlan(std::make_shared<MemoryPreferencesStore>(), clocks, selection);
  const Servers servers = {MakeServer({1, Kind::rawOnly, 40}), MakeServer({2, Kind::rawOnly, 20})};
  // Server 1 leads because it is selected, although server 2 has the lower latency.
  const auto result = Await(plan->planForStart(servers[0], [&] { return Listed(servers); }));
  ASSERT_EQ(Keys(result), (std::vector<std::string>{"1|raw|", "2|raw|"}));
  servers[1]->latency = 9999;
  // Compares pointers, so an equal copy of the server would fail here.
  EXPECT_EQ(result[1].server, servers[1]);
  EXPECT_EQ(result[1].server->latency, 9999);
}

// A plan whose object goes while the server list is on its way gives up with nothing.
TEST(ConnectionPlanTest, PlanOfAGoneObjectIsEmpty) {
  Clocks clocks;
  ServerSelection selection;
  auto plan = MakePlan(std::make_shared<MemoryPreferencesStore>(), clocks, selection);
  const Servers servers = {MakeServer({1, Kind::rawOnly})};
  // A coroutine lambda reads its captures from the lambda object and not from its own frame, so
  // that object has to live past the 50 ms wait. The list is captured by value for the same
  // reason.
  auto late = [servers]() -> QCoro::Task<Servers> {
    co_await QCoro::sleepFor(milliseconds(50));
    co_return servers;
  };
  // The task runs as soon as it is created, up to the wait for the list, so the reset below meets
  // a plan that is suspended halfway.
  QCoro::Task<std::vector<WindowsProfile>> task = plan->planForStart(servers[0], late);
  plan.reset();
  // Waiting lets the timer fire and the plan resume after its object is gone; it must then end
  // with an empty result and not touch members.
  EXPECT_TRUE(Await(std::move(task)).empty());
}

// Cooldowns run on the monotonic clock for 600 s; the wall clock has no say.
TEST(ConnectionPlanTest, CooldownsEndAfterSixHundredSeconds) {
  Clocks clocks;
  ServerSelection selection;
  auto plan = MakePlan(std::make_shared<MemoryPreferencesStore>(), clocks, selection);
  const Servers servers = {MakeServer({1, Kind::rawOnly, 10}), MakeServer({2, Kind::rawOnly, 20})};
  // Orders the candidates afresh at the current clock, with server 1 selected. Without cooldowns
  // that gives 1, 2.
  auto order = [&] {
    std::vector<std::int64_t> ids;
    for (const auto& server : plan->_orderWindowsCandidates(servers[0], servers)) {
      ids.push_back(server->id);
    }
    return ids;
  };

  // Marked with "RAW" and an empty fragment but looked up below with "raw" and a blank one: both
  // must come to the same key.
  plan->profileCooldowns().mark(ConnectionPlan::_windowsProfileKey(2, "RAW", ""));
  plan->_markServerBad(1);
  clocks.wall = clocks.wall.addDays(30);  // a wall-clock step changes nothing
  // Now 599.999 s after the marks, the last millisecond in which they hold. Server 1 is selected
  // and faster, yet still goes behind server 2.
  clocks.monotonic += seconds(600) - milliseconds(1);
  EXPECT_TRUE(plan->_isWindowsProfileTemporarilyBad(2, "raw", " "));
  EXPECT_EQ(order(), (std::vector<std::int64_t>{2, 1}));

  // Exactly 600 s: the limit itself no longer counts as cooling.
  clocks.monotonic += milliseconds(1);
  EXPECT_FALSE(plan->_isWindowsProfileTemporarilyBad(2, "raw", ""));
  EXPECT_EQ(plan->profileCooldowns().size(), 0u);  // removed when looked up
  // Server 1 returns to the front by itself, with no call to clear its mark.
  EXPECT_EQ(order(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE(plan->_isServerTemporarilyBad(1));
}

// What a load makes of stored values: a broken part is skipped, a broken last profile cleared.
TEST(ConnectionPlanTest, LoadTable) {
  // One content of the store, and what a load has to leave in memory, in the store and in the log.
  struct Row {
    const char* name;
    // An invalid QVariant means that the key is not stored at all.
    std::vector<std::pair<const char*, QVariant>> stored;
    std::optional<std::int64_t> rememberedId;
    const char* rememberedFragment;
    // Concerns the last profile's keys only; the per-server text stays in the store whether or not
    // they are cleared.
    bool topLevelKept;
    // The first profile of servers 5 and 8 (both offer every profile).
    std::vector<std::string> firstKeys;
    // Null means that the log must stay empty, not merely that nothing is expected of it.
    const char* logged;
  };
  // One day before the clock's 2025-03-07, so within the 7 days; the next value is 15 days before
  // it and too old.
  const QString fresh = QStringLiteral("2025-03-06T09:05:02.250");
  const QString old = QStringLiteral("2025-02-20T09:05:02.250");
  // Four entries are unusable: a key that is no number, a value that is no object, a null time and
  // a stamp that is too old. None of them may keep the entry of server 8 from being read, and that
  // one still needs trimming and lower case.
  const QString perServer =
      QStringLiteral(R"({"x":{"transport":"xhttp","fragment":"1-3","at":"%1"},)"
                     R"("6":"xhttp",)"
                     R"("7":{"transport":"xhttp","fragment":"1-3","at":null},)"
                     R"("9":{"transport":"xhttp","fragment":"1-3","at":"%2"},)"
                     R"("8":{"transport":" XHTTP ","fragment":" TLSHello ","at":"%1"}})")
          .arg(fresh, old);
  // Stores a last profile with the given id and time beside the per-server text above. Transport
  // and fragment have blanks and a capital, so " Raw " and " 1-3 " have to end up in the key as
  // raw|1-3.
  auto topLevel = [&](QVariant id, QVariant at) {
    return std::vector<std::pair<const char*, QVariant>>{
        {"windows_success_server_id", std::move(id)},
        {"windows_success_transport", QStringLiteral(" Raw ")},
        {"windows_success_fragment", QStringLiteral(" 1-3 ")},
        {"windows_success_at", std::move(at)},
        {"windows_success_profiles_by_server_v2", perServer}};
  };
  // Server 5 has no per-server entry, so its first key shows the last profile alone: "5|raw|1-3"
  // when it was accepted, the usual "5|xhttp|" when it was cleared. Server 8 shows the per-server
  // part in the same way, except in the row with broken text, where the last profile is its own.
  const Row rows[] = {
      {"both parts valid",
       topLevel(5, fresh),
       5,
       "1-3",
       true,
       {"5|raw|1-3", "8|xhttp|tlshello"},
       nullptr},
      {"a stamp with microseconds and a zone still reads",
       topLevel(QStringLiteral("5"), QStringLiteral("2025-03-06T09:05:02.250123Z")),
       5,
       "1-3",
       true,
       {"5|raw|1-3", "8|xhttp|tlshello"},
       nullptr},
      {"last profile's time does not parse: cleared, per-server kept",
       topLevel(5, QStringLiteral("yesterday")),
       std::nullopt,
       "",
       false,
       {"5|xhttp|", "8|xhttp|tlshello"},
       nullptr},
      {"last profile too old: cleared",
       topLevel(5, old),
       std::nullopt,
       "",
       false,
       {"5|xhttp|", "8|xhttp|tlshello"},
       nullptr},
      {"no server id: cleared",
       topLevel(QVariant(), fresh),
       std::nullopt,
       "",
       false,
       {"5|xhttp|", "8|xhttp|tlshello"},
       nullptr},
      {"per-server text is not JSON: logged, the last profile still read",
       {{"windows_success_server_id", 8},
        {"windows_success_transport", QStringLiteral("raw")},
        {"windows_success_fragment", QString()},
        {"windows_success_at", fresh},
        {"windows_success_profiles_by_server_v2", QStringLiteral("{broken")}},
       8,
       "",
       true,
       {"5|xhttp|", "8|raw|"},
       "VpnProvider._loadRememberedWindowsProfile.perServer failed: "},
      {"nothing stored", {}, std::nullopt, "", false, {"5|xhttp|", "8|xhttp|"}, nullptr},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clocks clocks;
    ServerSelection selection;
    auto store = std::make_shared<MemoryPreferencesStore>();
    for (const auto& [key, value] : row.stored) {
      // Leaves the key out for the row without a server id; inserting the invalid value would make
      // the key exist.
      if (value.isValid()) store->values.insert(QString::fromLatin1(key), value);
    }
    auto plan = MakePlan(store, clocks, selection);
    LogCapture log;
    plan->_loadRememberedWindowsProfile();
    // Holds for a failed or empty load too: the flag says that loading was done, not that
    // something was found.
    EXPECT_TRUE(plan->rememberedProfileLoaded());
    EXPECT_EQ(plan->rememberedServerId(), row.rememberedId);
    EXPECT_EQ(plan->rememberedFragment(), QString::fromLatin1(row.rememberedFragment));
    // Clearing has to reach the store, or the same useless values would be read again at the next
    // start.
    EXPECT_EQ(store->values.contains("windows_success_at"), row.topLevelKept);
    EXPECT_EQ(store->values.contains("windows_success_server_id"), row.topLevelKept);
    // Even text that does not parse stays where it is; loading does not remove it.
    EXPECT_EQ(store->values.contains("windows_success_profiles_by_server_v2"), !row.stored.empty());

    // Planned one at a time so that index 0 is the best profile of that server and no turn-taking
    // comes in between.
    const auto five = plan->_buildWindowsConnectionPlan({MakeServer({5})});
    const auto eight = plan->_buildWindowsConnectionPlan({MakeServer({8})});
    // Stops the test here, because reading element 0 of an empty plan would be undefined.
    ASSERT_FALSE(five.empty());
    ASSERT_FALSE(eight.empty());
    EXPECT_EQ((std::vector<std::string>{five[0].key().toStdString(), eight[0].key().toStdString()}),
              row.firstKeys);
    if (row.logged) {
      EXPECT_TRUE(log.all().contains(row.logged)) << log.all().toStdString();
    } else {
      // Unusable entries and a cleared last profile are passed over silently; only text that
      // cannot be parsed is worth a log line.
      EXPECT_TRUE(log.lines.isEmpty()) << log.all().toStdString();
    }
  }
}

// The remembered profiles survive a restart in a real INI file and count for 7 days to the
// millisecond; per-server entries that ran out vanish from the file at the next save.
TEST(ConnectionPlanTest, RememberedProfilesAcrossARestart) {
  QTemporaryDir folder;
  const QString ini = folder.filePath(QStringLiteral("preferences.ini"));
  const QDateTime saved{QDate(2025, 3, 7), QTime(9, 5, 2, 250)};
  ServerSelection selection;
  {
    // The block destroys the plan and its store before the file is opened again, so the checks
    // below see what really reached the disk.
    Clocks clocks;
    clocks.wall = saved;
    auto plan = MakePlan(std::make_shared<SettingsPreferencesStore>(ini), clocks, selection);
    plan->_loadRememberedWindowsProfile();
    plan->_saveRememberedWindowsProfile(QStringLiteral(" TLSHello "), 8, QStringLiteral("raw"));
    // One hour between the saves gives the two entries different ends, which the rows below depend
    // on.
    clocks.wall = saved.addSecs(3600);
    plan->_saveRememberedWindowsProfile(QStringLiteral("1-3"), 5, QStringLiteral(" XHTTP "));
  }
  {
    QSettings file(ini, QSettings::IniFormat);
    // The last profile is replaced by each save, so only server 5 is left here, while the
    // per-server text keeps both. An INI file holds text, hence the comparison as strings.
    EXPECT_EQ(file.value("windows_success_server_id").toString(), "5");
    EXPECT_EQ(file.value("windows_success_transport").toString(), "xhttp");
    EXPECT_EQ(file.value("windows_success_fragment").toString(), "1-3");
    EXPECT_EQ(file.value("windows_success_at").toString(), "2025-03-07T10:05:02.250");
    // The whole text is compared, so the order counts too: server 8 was saved first and stays
    // first.
    EXPECT_EQ(file.value("windows_success_profiles_by_server_v2").toString(),
              R"({"8":{"transport":"raw","fragment":"tlshello","at":"2025-03-07T09:05:02.250"},)"
              R"("5":{"transport":"xhttp","fragment":"1-3","at":"2025-03-07T10:05:02.250"}})");
  }

  struct Row {
    const char* name;
    // Counted from the first save, that of server 8; server 5 was saved an hour later and is
    // always that much younger.
    std::chrono::milliseconds sinceSaved;
    std::optional<std::int64_t> rememberedId;
    std::vector<std::string> firstKeys;  // of servers 5 and 8
  };
  // An age of exactly 7 days still counts and one millisecond more does not. At 7 days and 1 ms
  // server 8 falls back to "8|xhttp|", while server 5 is 6 days and 23 hours old plus 1 ms; an
  // hour later it reaches its own limit and then goes as well.
  const Row rows[] = {
      {"6 days", 6 * kDay, 5, {"5|xhttp|1-3", "8|raw|tlshello"}},
      {"7 days after the first save", 7 * kDay, 5, {"5|xhttp|1-3", "8|raw|tlshello"}},
      {"just past it", 7 * kDay + milliseconds(1), 5, {"5|xhttp|1-3", "8|xhttp|"}},
      {"7 days after the last save", 7 * kDay + hours(1), 5, {"5|xhttp|1-3", "8|xhttp|"}},
      {"just past that",
       7 * kDay + hours(1) + milliseconds(1),
       std::nullopt,
       {"5|xhttp|", "8|xhttp|"}},
  };
  // The rows share one file, and the last one removes the last profile from it. They must
  // therefore run from young to old: a row placed after that one would find no remembered id.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clocks clocks;
    clocks.wall = saved.addMSecs(row.sinceSaved.count());
    auto plan = MakePlan(std::make_shared<SettingsPreferencesStore>(ini), clocks, selection);
    plan->_loadRememberedWindowsProfile();
    EXPECT_EQ(plan->rememberedServerId(), row.rememberedId);
    // With two servers taking turns, the first two places hold the first profile of each.
    const auto both = plan->_buildWindowsConnectionPlan({MakeServer({5}), MakeServer({8})});
    ASSERT_GE(both.size(), 2u);
    EXPECT_EQ((std::vector<std::string>{both[0].key().toStdString(), both[1].key().toStdString()}),
              row.firstKeys);
  }

  // The last row cleared the last profile; the next save writes only what still counts.
  EXPECT_FALSE(QSettings(ini, QSettings::IniFormat).contains("windows_success_server_id"));
  Clocks clocks;
  // Both entries are past 7 days by now. Adding days keeps the time of day even where the clocks
  // change in between, so the stamp expected below is again 09:05:02.250.
  clocks.wall = saved.addDays(10);
  auto plan = MakePlan(std::make_shared<SettingsPreferencesStore>(ini), clocks, selection);
  plan->_loadRememberedWindowsProfile();
  // Saving rewrites the per-server text from what is still valid, so the new entry of server 3 is
  // alone in it.
  plan->_saveRememberedWindowsProfile(QString(), 3, QStringLiteral("raw"));
  EXPECT_EQ(QSettings(ini, QSettings::IniFormat)
                .value("windows_success_profiles_by_server_v2")
                .toString(),
            R"({"3":{"transport":"raw","fragment":"","at":"2025-03-17T09:05:02.250"}})");
}

// A store that refuses to write: the failure is logged and the profile still counts in memory.
TEST(ConnectionPlanTest, SaveFailureKeepsTheProfileInMemory) {
  // Only writing fails; reading still works through the base class and finds an empty store.
  struct FailingStore : MemoryPreferencesStore {
    void setValue(const QString&, const QVariant&) override {
      throw std::runtime_error("The preferences could not be written: access denied");
    }
  };
  Clocks clocks;
  ServerSelection selection;
  auto plan = MakePlan(std::make_shared<FailingStore>(), clocks, selection);
  LogCapture log;
  // The exception must not leave this call: a connection that works should not fail because it
  // could not be remembered.
  plan->_saveRememberedWindowsProfile(QStringLiteral("1-3"), 5, QStringLiteral("xhttp"));
  // Compares the whole log, so the failure must be reported once and with the cause's own text.
  EXPECT_EQ(log.lines, QStringList{"VpnProvider._saveRememberedWindowsProfile failed: The "
                                   "preferences could not be written: access denied"});
  EXPECT_EQ(plan->rememberedServerId(), 5);
  // The remembered fragment 1-3 needs a server that allows fragments. This one has security
  // "none", so the profile is not offered and the usual order applies.
  EXPECT_EQ(Keys(plan->_buildWindowsConnectionPlan({MakeServer({5, Kind::noSecurity})})),
            (std::vector<std::string>{"5|xhttp|", "5|raw|"}));
  // A full server with the same id does get the remembered profile first, which shows that it was
  // kept and only filtered out above.
  EXPECT_EQ(plan->_buildWindowsConnectionPlan({MakeServer({5})})[0].key(), "5|xhttp|1-3");
}

}  // namespace
}  // namespace tovi::app
