// The server list against the fake backend over real HTTPS, on a test clock: the 30 s cache and
// its shared fetch, the fallback to the stored list, the client ids kept out of the preferences
// (across a restart on a real INI file), the start-up restore, the refresh before a connect and
// the picker's choice; the latency test against real loopback peers (a listener, a closed port,
// a listener that never answers).
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_test_helpers.h"
#include "fake_backend.h"
#include "fake_network_service.h"
#include "log_capture.h"
#include "memory_preferences_store.h"
#include "memory_secure_store.h"
#include "recording_server_list_owner.h"
#include "services/connection_plan.h"
#include "services/server_latency.h"
#include "services/server_list.h"
#include "services/settings_preferences_store.h"
#include "silent_listener.h"
#include "test_clock.h"
#include "utils/flight.h"
#include "utils/security_key.h"

namespace tovi::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ApiErrorOf;
using testing::Await;
using testing::ClosedPort;
using testing::LogCapture;
using testing::MemoryPreferencesStore;
using testing::MemorySecureStore;
using testing::RecordingServerListOwner;
using testing::SilentListener;
using testing::TestClock;
using testing::WaitUntil;
using tools::FakeBackend;
using tools::FakeReply;
using Servers = ServerList::Servers;

constexpr char kServersPath[] = "/api/vpn/servers";
// The stored list's file beside the preferences, and the preference it was before.
constexpr char kStoredList[] = "cached_servers";
constexpr char kBackendDown[] = "Something went wrong. Please wait and try again.";

struct ServerSpec {
  std::int64_t id;
  int port = 443;
  const char* country = "DE";
  bool available = true;
  const char* uuid = "";
};

std::string ServerJson(const ServerSpec& spec) {
  Json server = {{"id", spec.id},
                 {"name", "server " + std::to_string(spec.id)},
                 {"host", "127.0.0.1"},
                 {"port", spec.port},
                 {"country", spec.country},
                 {"available", spec.available ? 1 : 0},
                 {"uuid", spec.uuid},
                 {"public_key", "pk" + std::to_string(spec.id)},
                 {"short_id", "s" + std::to_string(spec.id)},
                 {"sni", "sni.example"}};
  return encodeJson(server).toStdString();
}

std::string ListJson(const std::vector<ServerSpec>& specs) {
  std::string text = "[";
  for (const ServerSpec& spec : specs) text += (text.size() > 1 ? "," : "") + ServerJson(spec);
  return text + "]";
}

std::vector<std::int64_t> Ids(const Servers& servers) {
  std::vector<std::int64_t> ids;
  for (const auto& server : servers) ids.push_back(server->id);
  return ids;
}

void Pause(milliseconds duration) {
  WaitUntil([] { return false; }, duration);
}

class ServerListTest : public ::testing::Test {
 protected:
  ServerList& List() {
    if (!list_) list_ = std::make_unique<ServerList>(owner_, api_, preferences_, store_, clock_);
    return *list_;
  }
  void Serve(const std::vector<ServerSpec>& specs, milliseconds delay = milliseconds(0)) {
    FakeReply reply{200, ListJson(specs)};
    reply.delay = delay;
    backend_.SetReply("GET", kServersPath, reply);
  }
  void BackendDown() { backend_.SetReply("GET", kServersPath, FakeReply{500, "{}"}); }
  std::size_t Fetches() const { return backend_.Requests("GET", kServersPath).size(); }
  void StoreList(const std::string& json) {
    preferences_->files.insert(QString::fromLatin1(kStoredList),
                               SecurityKey::encodeBytes(QByteArray::fromStdString(json)));
  }
  // The background store of a fetch has ended.
  bool Stored() const { return preferences_->files.contains(QString::fromLatin1(kStoredList)); }
  // The stored list's JSON text.
  QString StoredJson() const {
    return QString::fromUtf8(
        SecurityKey::decodeBytes(preferences_->files.value(QString::fromLatin1(kStoredList))));
  }

  FakeBackend backend_;
  std::shared_ptr<MemorySecureStore> store_ = std::make_shared<MemorySecureStore>();
  std::shared_ptr<testing::FakeNetworkService> online_ =
      std::make_shared<testing::FakeNetworkService>(true);
  std::shared_ptr<AuthService> auth_ = std::make_shared<AuthService>(
      store_, QUrl(QString::fromStdString(backend_.BaseUrl())), online_);
  std::shared_ptr<ApiService> api_ = std::make_shared<ApiService>(auth_, online_);
  std::shared_ptr<MemoryPreferencesStore> preferences_ = std::make_shared<MemoryPreferencesStore>();
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  RecordingServerListOwner owner_;
  std::unique_ptr<ServerList> list_;
};

// Counted at the backend: callers 10 ms apart share one fetch, the list holds for under 30 s on
// the monotonic clock, whatever the wall clock does.
TEST_F(ServerListTest, CacheTable) {
  Serve({{1}, {2, 443, "FR"}, {3, 443, "DE", false}}, milliseconds(200));
  auto first = Flight<Servers>::start(List().getServers());
  Pause(milliseconds(10));
  auto second = Flight<Servers>::start(List().getServers());
  const Servers a = Await(first->result());
  const Servers b = Await(second->result());
  EXPECT_EQ(Fetches(), 1u);
  EXPECT_EQ(Ids(a), (std::vector<std::int64_t>{1, 2}));
  // The same records, in new lists.
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(a[0].get(), b[0].get());

  struct Step {
    const char* name;
    milliseconds advance;
    bool wallClockBackADay;
    std::size_t fetches;
  };
  const Step steps[] = {
      {"29 s after the fetch", seconds(29), false, 1},
      {"the wall clock set back a day", milliseconds(0), true, 1},
      {"31 s after the fetch", seconds(2), false, 2},
      {"at once after the new fetch", milliseconds(0), false, 2},
      {"29.999 s after it", milliseconds(29999), false, 2},
      {"30 s after it", milliseconds(1), false, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    clock_->advance(step.advance);
    if (step.wallClockBackADay) clock_->setLocal(clock_->localNow().addDays(-1));
    const Servers servers = Await(List().getServers());
    EXPECT_EQ(Fetches(), step.fetches);
    EXPECT_EQ(Ids(servers), (std::vector<std::int64_t>{1, 2}));
  }
}

// The backend fails: the stored list answers when it holds an available server (and then holds
// for 30 s like a fetched one); otherwise the backend's error reaches the caller.
TEST_F(ServerListTest, FallbackTable) {
  struct Row {
    const char* name;
    std::optional<QString> stored;  // the preference as it is on disk
    std::vector<std::int64_t> ids;  // empty: the backend's error
    bool restoreFails;              // "Failed to restore cached servers: " on the console
  };
  const auto scrambled = [](const std::string& json) {
    return SecurityKey::encodeWithKey(QString::fromStdString(json));
  };
  const Row rows[] = {
      {"nothing stored", std::nullopt, {}, false},
      {"only unavailable servers", scrambled(ListJson({{1, 443, "DE", false}})), {}, false},
      {"one available server",
       scrambled(ListJson({{1, 443, "DE", false}, {2}, {3, 443, "DE", false}})),
       {2},
       false},
      {"not scrambled", QString::fromStdString(ListJson({{2}})), {}, true},
      {"scrambled text that is not JSON", scrambled("[{\"id\":"), {}, true},
      {"a JSON object, not a list", scrambled(ServerJson({2})), {}, false},
      {"an entry that is not an object", scrambled("[" + ServerJson({2}) + ",7]"), {}, true},
      {"a latency that is text", scrambled(R"([{"id":2,"available":1,"latency":"35"}])"), {}, true},
  };
  BackendDown();
  const QString name = QString::fromLatin1(kStoredList);
  for (const Row& row : rows) {
    for (const bool earlierPreference : {false, true}) {
      SCOPED_TRACE(std::string(row.name) +
                   (earlierPreference ? ", an earlier version's preference" : ", the file"));
      preferences_->values.clear();
      preferences_->files.clear();
      if (row.stored && earlierPreference) preferences_->values.insert(name, *row.stored);
      if (row.stored && !earlierPreference) preferences_->files.insert(name, row.stored->toUtf8());
      list_.reset();
      owner_.logs.clear();
      backend_.ClearRequests();
      LogCapture console;

      if (row.ids.empty()) {
        const auto error = ApiErrorOf(List().getServers());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->type(), ApiErrorType::serverUnavailable);
        EXPECT_EQ(error->message(), QString::fromUtf8(kBackendDown));
        EXPECT_FALSE(List().serverCache());
      } else {
        EXPECT_EQ(Ids(Await(List().getServers())), row.ids);
        clock_->advance(seconds(29));
        EXPECT_EQ(Ids(Await(List().getServers())), row.ids);
        EXPECT_EQ(Fetches(), 1u);
      }
      ASSERT_FALSE(owner_.logs.isEmpty());
      EXPECT_TRUE(owner_.logs[0].startsWith(QStringLiteral("VpnProvider.getServers failed: ")))
          << owner_.logs[0].toStdString();
      EXPECT_EQ(console.all().contains(QStringLiteral("Failed to restore cached servers: ")),
                row.restoreFails)
          << console.all().toStdString();
      // Read once: the preference has moved to the file as it was, whatever it held.
      EXPECT_FALSE(preferences_->values.contains(name));
      EXPECT_EQ(preferences_->files.value(name), row.stored.value_or(QString()).toUtf8());
    }
  }
}

// The stored list keeps no client id where only the scrambler covers it: the ids go to the
// encrypted store, and a restart with the backend down gets usable records back.
TEST_F(ServerListTest, ClientIdsStayOutOfThePreferencesAndComeBackAfterARestart) {
  QTemporaryDir folder;
  const QString ini = folder.filePath(QStringLiteral("preferences.ini"));
  const QString key = QStringLiteral("cached_servers");
  constexpr char kFirst[] = "0f6f0c3e-1111-4a4a-9b9b-aaaaaaaaaaaa";
  constexpr char kSecond[] = "0f6f0c3e-2222-4a4a-9b9b-bbbbbbbbbbbb";
  Serve({{1, 443, "DE", true, kFirst}, {2, 443, "FR", true, kSecond}, {3}});
  {
    auto preferences = std::make_shared<SettingsPreferencesStore>(ini);
    ServerList list(owner_, api_, preferences, store_, clock_);
    const Servers servers = Await(list.getServers());
    EXPECT_EQ(servers[0]->uuid, QLatin1String(kFirst));
    ASSERT_TRUE(WaitUntil([&] { return preferences->readFile(key).has_value(); }));
    const Json stored = parseJson(SecurityKey::decodeBytes(*preferences->readFile(key)));
    ASSERT_EQ(stored.size(), 3u);
    for (const Json& entry : stored) {
      EXPECT_EQ(entry.size(), 33u);
      EXPECT_EQ(entry["uuid"], "");
    }
  }
  // In a file of its own beside the preferences, not in them.
  QFile file(folder.filePath(QStringLiteral("preferences.cached_servers")));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString onDisk = QString::fromUtf8(SecurityKey::decodeBytes(file.readAll()));
  EXPECT_TRUE(onDisk.contains(QLatin1String("pk1")));
  EXPECT_FALSE(onDisk.contains(QLatin1String(kFirst)));
  EXPECT_FALSE(SettingsPreferencesStore(ini).value(key).isValid());
  EXPECT_EQ(store_->values.value(QStringLiteral("cached_server_uuids")),
            QString::fromLatin1(R"({"1":"%1","2":"%2"})").arg(kFirst, kSecond));

  // The next start of the application, with the backend down.
  BackendDown();
  auto preferences = std::make_shared<SettingsPreferencesStore>(ini);
  ServerList restarted(owner_, api_, preferences, store_, clock_);
  const Servers restored = Await(restarted.getServers());
  EXPECT_EQ(Ids(restored), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(restored[0]->uuid, QLatin1String(kFirst));
  EXPECT_EQ(restored[1]->uuid, QLatin1String(kSecond));
  EXPECT_EQ(restored[2]->uuid, QString());
  EXPECT_EQ(restored[0]->publicKey, QStringLiteral("pk1"));

  // Without its client ids (the encrypted store cannot be read) the list is not used.
  store_->failingKeys.insert(QStringLiteral("cached_server_uuids"));
  ServerList withoutIds(owner_, api_, preferences, store_, clock_);
  EXPECT_TRUE(ApiErrorOf(withoutIds.getServers()));
}

// A list stored by an earlier version, client ids inside, still restores with them; the next
// fetch stores it without.
TEST_F(ServerListTest, AnEarlierListWithClientIdsIsRewrittenWithout) {
  constexpr char kId[] = "0f6f0c3e-3333-4a4a-9b9b-cccccccccccc";
  StoreList(ListJson({{1, 443, "DE", true, kId}}));
  BackendDown();
  const Servers restored = Await(List().getServers());
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0]->uuid, QLatin1String(kId));

  Serve({{1, 443, "DE", true, kId}});
  clock_->advance(seconds(30));
  const QString before = StoredJson();
  EXPECT_EQ(Await(List().getServers())[0]->uuid, QLatin1String(kId));
  ASSERT_TRUE(WaitUntil([&] { return StoredJson() != before; }));
  EXPECT_FALSE(StoredJson().contains(QLatin1String(kId)));
}

// Every connect fetches the list afresh: one the file holds already is not written again (each
// write syncs the file to the disk), one that changed is; the client ids are stored either way.
TEST_F(ServerListTest, TheStoredListIsWrittenOnlyWhenItChanged) {
  constexpr char kId[] = "0f6f0c3e-4444-4a4a-9b9b-dddddddddddd";
  Serve({{1}, {2}});
  Await(List()._fetchServersFresh());
  ASSERT_TRUE(WaitUntil([&] { return Stored(); }));
  EXPECT_EQ(preferences_->fileWrites, 1);

  // The store compares the file last: once it has read it, its writing is over.
  const int reads = preferences_->fileReads;
  Await(List()._fetchServersFresh());
  ASSERT_TRUE(WaitUntil([&] { return preferences_->fileReads > reads; }));
  EXPECT_EQ(preferences_->fileWrites, 1);

  Serve({{1, 443, "DE", true, kId}, {3}});
  Await(List()._fetchServersFresh());
  ASSERT_TRUE(WaitUntil([&] { return StoredJson().contains(QLatin1String("pk3")); }));
  EXPECT_EQ(preferences_->fileWrites, 2);
  EXPECT_EQ(store_->values.value(QStringLiteral("cached_server_uuids")),
            QString::fromLatin1(R"({"1":"%1"})").arg(kId));
}

// The file beside the preferences: read back as written, replaced whole by a shorter one (no
// tail of the longer left behind), no temporary left in the folder; a path that cannot be a
// file fails the read and the write instead of passing for an empty list.
TEST_F(ServerListTest, TheStoredListFileIsReplacedWhole) {
  QTemporaryDir folder;
  SettingsPreferencesStore preferences(folder.filePath(QStringLiteral("preferences.ini")));
  const QString name = QString::fromLatin1(kStoredList);
  EXPECT_EQ(preferences.readFile(name), std::nullopt);
  const QByteArray longer(3 << 20, 'a');
  preferences.writeFile(name, longer);
  EXPECT_EQ(preferences.readFile(name), longer);
  preferences.writeFile(name, "short");
  EXPECT_EQ(preferences.readFile(name), QByteArray("short"));
  EXPECT_EQ(preferences.filePath(name),
            folder.filePath(QStringLiteral("preferences.cached_servers")));
  EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
            QStringList{QStringLiteral("preferences.cached_servers")});

  const QString other = QStringLiteral("a_folder");
  ASSERT_TRUE(QDir().mkpath(preferences.filePath(other)));
  EXPECT_THROW(preferences.readFile(other), std::runtime_error);
  EXPECT_THROW(preferences.writeFile(other, "text"), std::runtime_error);
}

// A list an earlier version kept in the preferences (a real INI file): the next start restores
// it with the backend down and moves it to its file, the preferences keep no copy, and the
// start after that reads the file.
TEST_F(ServerListTest, AListInAnEarlierVersionsPreferencesMovesToItsFile) {
  QTemporaryDir folder;
  const QString ini = folder.filePath(QStringLiteral("preferences.ini"));
  const QString name = QString::fromLatin1(kStoredList);
  {
    QSettings earlier(ini, QSettings::IniFormat);
    earlier.setValue(name,
                     SecurityKey::encodeWithKey(QString::fromStdString(ListJson({{4}, {5}}))));
  }
  BackendDown();
  {
    auto preferences = std::make_shared<SettingsPreferencesStore>(ini);
    ServerList list(owner_, api_, preferences, store_, clock_);
    EXPECT_EQ(Ids(Await(list.getServers())), (std::vector<std::int64_t>{4, 5}));
    EXPECT_FALSE(preferences->value(name).isValid());
  }
  EXPECT_FALSE(QSettings(ini, QSettings::IniFormat).contains(name));
  QFile file(folder.filePath(QStringLiteral("preferences.cached_servers")));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(file.readAll().startsWith("ENC1:"));

  auto preferences = std::make_shared<SettingsPreferencesStore>(ini);
  ServerList restarted(owner_, api_, preferences, store_, clock_);
  EXPECT_EQ(Ids(Await(restarted.getServers())), (std::vector<std::int64_t>{4, 5}));
}

// A stored list that cannot be read counts as none (the backend's error reaches the caller),
// and one that cannot be written is logged: neither fails the fetch or the start.
TEST_F(ServerListTest, AStoredListThatCannotBeReadOrWrittenIsOnlyLogged) {
  StoreList(ListJson({{4}}));
  preferences_->failingFiles.insert(QString::fromLatin1(kStoredList));
  BackendDown();
  {
    LogCapture console;
    EXPECT_TRUE(ApiErrorOf(List().getServers()));
    EXPECT_TRUE(console.all().contains(QStringLiteral("Failed to restore cached servers: ")))
        << console.all().toStdString();
  }
  Serve({{7}});
  owner_.logs.clear();
  EXPECT_EQ(Ids(Await(List()._fetchServersFresh())), (std::vector<std::int64_t>{7}));
  ASSERT_TRUE(WaitUntil([&] { return !owner_.logs.isEmpty(); }));
  EXPECT_TRUE(
      owner_.logs[0].startsWith(QStringLiteral("VpnProvider.cacheServers.background failed: ")))
      << owner_.logs[0].toStdString();
}

// Start-up: the stored list answers at once and the backend is asked behind it; with nothing
// stored the backend's list is waited for; a failure of both is the error state.
TEST_F(ServerListTest, LoadServerTable) {
  using IdList = std::vector<std::int64_t>;
  struct Row {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::int64_t> savedId;
    bool backendUp;
    bool storedServerFails;  // the encrypted store's `server` cannot be read
    bool connected;
    // Outcome: at once, then once the background refresh has ended.
    QStringList states;
    std::int64_t currentId;  // 0: none
    IdList cacheAfter;
    QStringList logs;  // their beginnings
  };
  const QString getServersFailed = QStringLiteral("VpnProvider.getServers failed: ");
  const Row rows[] = {
      {"the saved session's server",
       ListJson({{4}, {5}}),
       5,
       true,
       false,
       false,
       {"loadingServer", "idle"},
       5,
       {7, 5, 4},
       {}},
      {"a saved server no longer stored: the first",
       ListJson({{4}, {5}}),
       9,
       true,
       false,
       true,
       {"loadingServer", "connected"},
       4,
       {7, 5, 4},
       {}},
      {"backend down behind the stored list",
       ListJson({{4}, {5}}),
       std::nullopt,
       false,
       false,
       false,
       {"loadingServer", "idle"},
       4,
       {4, 5},
       {getServersFailed}},
      {"the background refresh fails",
       ListJson({{4}, {5}}),
       5,
       true,
       true,
       false,
       {"loadingServer", "idle"},
       5,
       {4, 5},
       {QStringLiteral("VpnProvider.loadServer.backgroundRefresh failed: ")}},
      {"nothing stored: the backend's first",
       std::nullopt,
       std::nullopt,
       true,
       false,
       false,
       {"loadingServer", "idle"},
       7,
       {7, 5, 4},
       {}},
      {"nothing stored, backend down",
       std::nullopt,
       std::nullopt,
       false,
       false,
       false,
       {"loadingServer", "error"},
       0,
       {},
       {getServersFailed, QStringLiteral("VpnProvider.loadServer failed: ")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    preferences_->values.clear();
    preferences_->files.clear();
    store_->values.clear();
    store_->failingKeys.clear();
    if (row.stored) StoreList(*row.stored);
    if (row.storedServerFails) store_->failingKeys.insert(QStringLiteral("server"));
    owner_ = RecordingServerListOwner();
    owner_.savedServerId = row.savedId;
    owner_.connected = row.connected;
    list_.reset();
    if (row.backendUp) {
      Serve({{7}, {5}, {4}});
    } else {
      BackendDown();
    }

    Await(List().loadServer());
    EXPECT_EQ(owner_.states, row.states);
    EXPECT_EQ(owner_.current ? owner_.current->id : 0, row.currentId);
    const auto cacheIds = [&] {
      const auto cache = List().serverCache();
      return cache ? Ids(*cache) : IdList();
    };
    EXPECT_TRUE(WaitUntil(
        [&] {
          return cacheIds() == row.cacheAfter && owner_.logs.size() == row.logs.size() &&
                 (!row.backendUp || row.storedServerFails ||
                  store_->values.contains(QStringLiteral("server")));
        },
        seconds(5)));
    Pause(milliseconds(50));
    EXPECT_EQ(cacheIds(), row.cacheAfter);
    EXPECT_EQ(owner_.current ? owner_.current->id : 0, row.currentId);
    ASSERT_EQ(owner_.logs.size(), row.logs.size()) << owner_.logs.join('\n').toStdString();
    for (qsizetype index = 0; index < row.logs.size(); ++index) {
      EXPECT_TRUE(owner_.logs[index].startsWith(row.logs[index]))
          << owner_.logs[index].toStdString();
    }
    if (row.currentId == 0) {
      EXPECT_EQ(owner_.errorText, QString::fromUtf8(kBackendDown));
    }
  }
}

// Before a connect the server's fresh record becomes current and is saved; with the backend
// down the given record goes on unchanged.
TEST_F(ServerListTest, RefreshBeforeConnect) {
  auto given = std::make_shared<VpnServer>();
  given->id = 2;
  given->host = QStringLiteral("198.51.100.2");
  {
    LogCapture console;
    BackendDown();
    EXPECT_EQ(Await(List()._refreshServerForConnection(given)), given);
    EXPECT_FALSE(owner_.current);
    ASSERT_FALSE(owner_.logs.isEmpty());
    EXPECT_TRUE(owner_.logs.last().startsWith(
        QStringLiteral("VpnProvider._refreshServerForConnection failed: ")));
  }
  LogCapture console;
  Serve({{1}, {2}});
  const auto fresh = Await(List()._refreshServerForConnection(given));
  ASSERT_NE(fresh, given);
  EXPECT_EQ(fresh->host, QStringLiteral("127.0.0.1"));
  EXPECT_EQ(owner_.current, fresh);
  EXPECT_TRUE(console.lines.contains(QStringLiteral(
      "Fresh server profile loaded before connect: id=2, host=127.0.0.1, publicKey=pk2, "
      "shortId=s2, sni=sni.example")))
      << console.all().toStdString();
  const auto saved = Await(api_->getServer());
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, *fresh);

  // A failed save is logged; the record still goes on.
  store_->failingKeys.insert(QStringLiteral("server"));
  EXPECT_EQ(Await(List()._refreshServerForConnection(given))->id, 2);
  EXPECT_TRUE(owner_.logs.last().startsWith(
      QStringLiteral("VpnProvider._refreshServerForConnection.saveServer failed: ")));
}

// The start goes on with the fresh record while the keyring still writes it (a slow keyring
// held every connect); the write ends on its own, also when the list has gone meanwhile.
TEST_F(ServerListTest, TheStartDoesNotWaitForTheFreshRecordsWrite) {
  auto given = std::make_shared<VpnServer>();
  given->id = 2;
  Serve({{1}, {2}});
  const QString key = QStringLiteral("server");
  store_->writeDelay = milliseconds(200);
  for (const bool listGoes : {false, true}) {
    SCOPED_TRACE(listGoes ? "the list goes during the write" : "the list stays");
    store_->values.remove(key);
    LogCapture console;
    const auto fresh = Await(List()._refreshServerForConnection(given));
    ASSERT_NE(fresh, given);
    EXPECT_EQ(owner_.current, fresh);
    // Returned before the write could end: it waits on the event loop, which has not run since.
    EXPECT_FALSE(store_->values.contains(key));
    if (listGoes) list_.reset();
    ASSERT_TRUE(WaitUntil([&] { return store_->values.contains(key); }));
    store_->writeDelay = milliseconds(0);
    const auto saved = Await(api_->getServer());
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, *fresh);
    store_->writeDelay = milliseconds(200);
  }
}

// The latency test writes into the shared records: the cache, the plan built from the list and
// the current server see the same figure.
TEST_F(ServerListTest, ALatencyIsSeenByTheCacheThePlanAndTheCurrentServer) {
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  const int closed = ClosedPort();
  Serve({{1, closed}, {2, listener.serverPort()}, {3, closed}});
  Await(List().loadFastestServer());
  ASSERT_TRUE(owner_.current);
  EXPECT_EQ(owner_.current->id, 2);
  const Servers cached = Await(List().getServers());
  EXPECT_EQ(cached[1], owner_.current);
  EXPECT_LT(cached[1]->latency, kUnreachableLatency);
  EXPECT_EQ(cached[0]->latency, kUnreachableLatency);

  ConnectionPlan plan(std::make_shared<MemoryPreferencesStore>(), [] { return ServerSelection{}; });
  ServerList& list = List();
  const std::vector<WindowsProfile> profiles =
      Await(plan.planForStart(owner_.current, [&list] { return list.getServers(); }));
  ASSERT_FALSE(profiles.empty());
  EXPECT_EQ(profiles[0].server, owner_.current);
  // A later test is seen through the plan's entries too.
  Await(ServerLatency::testLatency(cached));
  EXPECT_EQ(profiles[0].server->latency, cached[1]->latency);
  EXPECT_EQ(Fetches(), 1u);
}

TEST_F(ServerListTest, FastestServerTable) {
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  const int closed = ClosedPort();
  const int open = listener.serverPort();
  struct Row {
    const char* name;
    ServerSelection selection;
    std::int64_t currentId;  // 0: none
    const char* error;
  };
  const Row rows[] = {
      {"automatic: the fastest of all", {}, 2, nullptr},
      {"manual, a country in other case and blanks",
       {ServerSelectionMode::manual, QStringLiteral(" fr "), 9},
       3,
       nullptr},
      {"manual, blank country: all servers",
       {ServerSelectionMode::manual, QStringLiteral(" "), std::nullopt},
       2,
       nullptr},
      {"manual, a country without servers",
       {ServerSelectionMode::manual, QStringLiteral("IT"), std::nullopt},
       0,
       "No servers are available in the selected country"},
      {"every server unreachable still picks the first",
       {ServerSelectionMode::manual, QStringLiteral("NL"), std::nullopt},
       4,
       nullptr},
  };
  Serve({{1, closed, "DE"}, {2, open, "DE"}, {3, closed, " Fr"}, {4, closed, "NL"}});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    owner_ = RecordingServerListOwner();
    owner_.selection = row.selection;
    Await(List().loadFastestServer());
    EXPECT_EQ(owner_.current ? owner_.current->id : 0, row.currentId);
    EXPECT_EQ(owner_.errorText,
              row.error ? std::optional<QString>(QString::fromUtf8(row.error)) : std::nullopt);
    EXPECT_EQ(owner_.notifications, row.error ? 1 : 0);
  }
  Serve({});
  list_.reset();
  owner_ = RecordingServerListOwner();
  Await(List().loadFastestServer());
  EXPECT_EQ(owner_.errorText, QStringLiteral("No servers available"));
}

// The picker's choice, each row from the same backend list: in DE one server that does not
// answer and one reachable (written " de "), one in FR that does not answer, one unavailable.
TEST_F(ServerListTest, SelectionTable) {
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  const int closed = ClosedPort();
  const int open = listener.serverPort();
  struct Row {
    const char* name;
    std::vector<ServerSpec> servers;
    bool connected;
    std::int64_t currentId;  // 0: none
    bool busy;
    std::optional<QString> country;
    std::int64_t pickedId;  // 0: none
    bool automatic;
    bool startConnects;
    // Outcome.
    bool result;
    std::optional<QString> error;
    QStringList calls;
    ServerSelection selection;
    std::int64_t finalId;
  };
  const ServerSelection before{ServerSelectionMode::manual, QStringLiteral("XX"), 77};
  const std::vector<ServerSpec> list = {
      {5, closed, "DE"}, {6, open, " de "}, {7, closed, "FR"}, {8, open, "DE", false}};
  const std::vector<ServerSpec> unreachable = {{5, closed, "DE"}, {7, closed, "FR"}};
  const Row rows[] = {
      {"automatic, every server unreachable",
       unreachable,
       false,
       0,
       false,
       std::nullopt,
       0,
       true,
       true,
       false,
       QStringLiteral("No reachable VPN server is currently available."),
       {},
       before,
       0},
      {"automatic: the fastest, started",
       list,
       false,
       0,
       false,
       std::nullopt,
       0,
       true,
       true,
       true,
       std::nullopt,
       {"start:6"},
       {},
       6},
      {"a country in other case and blanks",
       list,
       false,
       0,
       false,
       QStringLiteral("  De "),
       0,
       false,
       true,
       true,
       std::nullopt,
       {"start:6"},
       {ServerSelectionMode::manual, QStringLiteral("De"), std::nullopt},
       6},
      {"a country whose servers do not answer",
       list,
       false,
       0,
       false,
       QStringLiteral("fr"),
       0,
       false,
       true,
       false,
       QStringLiteral("No reachable server is available in fr."),
       {},
       before,
       0},
      {"a country without servers",
       list,
       false,
       0,
       false,
       QStringLiteral("IT "),
       0,
       false,
       true,
       false,
       QStringLiteral("No servers are available in IT."),
       {},
       before,
       0},
      {"neither country nor server",
       list,
       false,
       0,
       false,
       QStringLiteral("  "),
       0,
       false,
       true,
       false,
       QStringLiteral("Please select a country or server."),
       {},
       before,
       0},
      {"a pinned server gone",
       list,
       false,
       0,
       false,
       std::nullopt,
       8,
       false,
       true,
       false,
       QStringLiteral("The selected VPN server is no longer available."),
       {},
       before,
       0},
      {"the same pinned server while running: nothing restarted",
       list,
       true,
       5,
       false,
       std::nullopt,
       5,
       false,
       true,
       true,
       std::nullopt,
       {},
       {ServerSelectionMode::manual, QStringLiteral("DE"), 5},
       5},
      {"another server while running: stopped, then started",
       list,
       true,
       5,
       false,
       std::nullopt,
       6,
       false,
       true,
       true,
       std::nullopt,
       {"stop keepWatchdog=false userRequested=true", "start:6"},
       {ServerSelectionMode::manual, QStringLiteral("de"), 6},
       6},
      {"a start that fails without a text of its own",
       list,
       false,
       0,
       false,
       std::nullopt,
       6,
       false,
       false,
       false,
       QStringLiteral(
           "Unable to start the connection right now. Please wait a moment and try again."),
       {"start:6"},
       {ServerSelectionMode::manual, QStringLiteral("de"), 6},
       6},
      {"busy",
       list,
       false,
       0,
       true,
       std::nullopt,
       6,
       false,
       true,
       false,
       QStringLiteral(
           "Please wait for the current VPN operation to finish before switching servers."),
       {},
       before,
       0},
      {"no server available",
       {{8, open, "DE", false}},
       false,
       0,
       false,
       std::nullopt,
       0,
       true,
       true,
       false,
       QStringLiteral("No VPN server is currently available."),
       {},
       before,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Serve(row.servers);
    backend_.ClearRequests();
    owner_ = RecordingServerListOwner();
    owner_.selection = before;
    owner_.connected = row.connected;
    owner_.busy = row.busy;
    owner_.startConnects = row.startConnects;
    if (row.currentId != 0) {
      owner_.current = std::make_shared<VpnServer>();
      owner_.current->id = row.currentId;
    }
    std::shared_ptr<VpnServer> picked;
    if (row.pickedId != 0) {
      picked = std::make_shared<VpnServer>();
      picked->id = row.pickedId;
    }
    User user;
    user.id = 42;

    EXPECT_EQ(
        Await(List().applyServerSelectionAndConnect(row.country, picked, row.automatic, user)),
        row.result);
    EXPECT_EQ(owner_.errorText, row.error);
    EXPECT_EQ(owner_.calls, row.calls);
    EXPECT_EQ(owner_.selection.mode, row.selection.mode);
    EXPECT_EQ(owner_.selection.selectedCountry, row.selection.selectedCountry);
    EXPECT_EQ(owner_.selection.manualPinnedServerId, row.selection.manualPinnedServerId);
    EXPECT_FALSE(owner_.switching);
    if (row.finalId != 0) {
      ASSERT_TRUE(owner_.current);
      EXPECT_EQ(owner_.current->id, row.finalId);
      EXPECT_EQ(owner_.current->host, QStringLiteral("127.0.0.1"));
      ASSERT_TRUE(owner_.user);
      EXPECT_EQ(owner_.user->id, 42);
      const auto saved = Await(api_->getServer());
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->id, row.finalId);
    }
    // Busy asks nothing; every other row fetches past the cache.
    EXPECT_EQ(Fetches(), row.busy ? 0u : 1u);
    if (row.busy) {
      EXPECT_EQ(owner_.notifications, 0);
    }
    store_->values.clear();
  }
}

// A holder that goes while its fetch runs: the fetch ends on its own and touches nothing.
TEST_F(ServerListTest, AHolderGoneDuringTheFetchIsNotTouched) {
  Serve({{1}}, milliseconds(300));
  ServerList& list = List();
  auto load = Flight<bool>::start([&list]() -> QCoro::Task<bool> {
    QCoro::Task<void> task = list.loadServer();
    co_await std::move(task);
    co_return true;
  });
  auto shared = Flight<Servers>::start(List().getServers());
  Pause(milliseconds(50));
  list_.reset();
  EXPECT_TRUE(WaitUntil([&] { return load->done() && shared->done(); }));
  EXPECT_EQ(owner_.states, QStringList{QStringLiteral("loadingServer")});
  EXPECT_FALSE(owner_.current);
  // The shared fetch's caller still gets its list.
  EXPECT_EQ(Ids(Await(shared->result())), (std::vector<std::int64_t>{1}));
}

std::shared_ptr<VpnServer> At(int port, std::int64_t id) {
  auto server = std::make_shared<VpnServer>();
  server->id = id;
  server->host = QStringLiteral("127.0.0.1");
  server->port = port;
  // Never pinged: the server's own port is.
  server->xhttpPort = port;
  return server;
}

// A listener, a closed port and a host that does not answer, many of the last two: the
// reachable one first, both failures 9999, the whole test at its 2 s limit.
TEST(ServerLatencyTest, ReachableFirstFailuresAtTheLimit) {
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  SilentListener silent;
  const int closed = ClosedPort();
  Servers servers = {At(closed, 1), At(silent.Port(), 2), At(listener.serverPort(), 3)};
  for (int extra = 0; extra < 50; ++extra) {
    servers.push_back(At(silent.Port(), 100 + extra));
    servers.push_back(At(closed, 200 + extra));
  }
  auto badPort = At(listener.serverPort(), 4);
  badPort->port = 65536 + listener.serverPort();
  servers.push_back(badPort);

  QElapsedTimer timer;
  timer.start();
  const Servers sorted = Await(ServerLatency::testLatency(servers));
  const qint64 elapsed = timer.elapsed();
  std::cout << "latency test of " << servers.size() << " servers: " << elapsed
            << " ms (limit 2000 ms)\n";
  EXPECT_GE(elapsed, 1990);
  EXPECT_LT(elapsed, 2400);
  ASSERT_EQ(sorted.size(), servers.size());
  EXPECT_EQ(sorted[0]->id, 3);
  EXPECT_GE(sorted[0]->latency, 0);
  EXPECT_LT(sorted[0]->latency, 1000);
  for (std::size_t index = 1; index < sorted.size(); ++index) {
    EXPECT_EQ(sorted[index]->latency, kUnreachableLatency) << sorted[index]->id;
  }
  // The records given are the ones measured.
  EXPECT_EQ(servers[2]->latency, sorted[0]->latency);
}

// A long list of addresses is measured in shares side by side: each server gets its own result,
// whichever share it fell in, beside a server given by name and one by IPv6 address. Every
// connect is answered at once, so the test ends with the last of them, long before its limit.
TEST(ServerLatencyTest, ALongListGetsEveryResultInItsPlace) {
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  QTcpServer listener6;
  const bool ipv6 = listener6.listen(QHostAddress::LocalHostIPv6);
  const int closed = ClosedPort();
  Servers servers;
  std::set<std::int64_t> reachable;
  for (int index = 0; index < 3000; ++index) {
    auto server = At(closed, index);
    if (index % 499 == 13) {
      server->port = listener.serverPort();
      reachable.insert(index);
    }
    servers.push_back(server);
  }
  auto named = At(listener.serverPort(), 5000);
  named->host = QStringLiteral("localhost");
  servers.push_back(named);
  reachable.insert(5000);
  if (ipv6) {
    auto six = At(listener6.serverPort(), 6000);
    six->host = QStringLiteral("::1");
    servers.push_back(six);
    reachable.insert(6000);
  }

  QElapsedTimer timer;
  timer.start();
  const Servers sorted = Await(ServerLatency::testLatency(servers));
  EXPECT_LT(timer.elapsed(), 1900);
  ASSERT_EQ(sorted.size(), servers.size());
  for (std::size_t place = 0; place < sorted.size(); ++place) {
    const VpnServer& server = *sorted[place];
    if (reachable.count(server.id) > 0) {
      EXPECT_LT(place, reachable.size()) << server.id;
      EXPECT_GE(server.latency, 0) << server.id;
      EXPECT_LT(server.latency, 1000) << server.id;
    } else {
      EXPECT_EQ(server.latency, kUnreachableLatency) << server.id;
    }
  }
}

// A ping that connects after the limit changes nothing: its test has been read.
TEST(ServerLatencyTest, ALateConnectIsIgnored) {
  SilentListener silent;
  const auto server = At(silent.Port(), 1);
  const Servers sorted = Await(ServerLatency::testLatency({server}));
  ASSERT_EQ(sorted[0]->latency, kUnreachableLatency);
  // Room in the queue: the client's next SYN retry (about 3 s after its start) gets through.
  ASSERT_EQ(silent.Drain(), 1);
  int late = 0;
  EXPECT_TRUE(WaitUntil([&] { return (late += silent.Drain()) == 1; }, seconds(5)));
  Pause(milliseconds(200));
  EXPECT_EQ(server->latency, kUnreachableLatency);
}

TEST(ServerLatencyTest, PingTable) {
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  struct Row {
    const char* name;
    QString host;
    std::int64_t port;
    bool reached;
  };
  const Row rows[] = {
      {"a listener", QStringLiteral("127.0.0.1"), listener.serverPort(), true},
      {"a host name", QStringLiteral("localhost"), listener.serverPort(), true},
      {"a closed port", QStringLiteral("127.0.0.1"), ClosedPort(), false},
      {"a port past 65535", QStringLiteral("127.0.0.1"), 65536 + listener.serverPort(), false},
      {"a negative port", QStringLiteral("127.0.0.1"), -1, false},
      {"an empty host", QString(), listener.serverPort(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::int64_t milliseconds = Await(ServerLatency::tcpPing(row.host, row.port));
    if (row.reached) {
      EXPECT_GE(milliseconds, 0);
      EXPECT_LT(milliseconds, 1000);
    } else {
      EXPECT_EQ(milliseconds, -1);
    }
  }
}

}  // namespace
}  // namespace tovi::app
