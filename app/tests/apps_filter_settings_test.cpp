// The per-application settings: what each stored form reads back as (with the migration of the
// plain forms), the exact stored text of a save and its read-back after a restart on a real INI
// file, the restart of a running tunnel, failed reads and writes, and one pair per start.
#include <QCoroTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "await_task.h"
#include "log_capture.h"
#include "memory_preferences_store.h"
#include "qt_print.h"
#include "services/apps_filter_settings.h"
#include "services/settings_preferences_store.h"
#include "utils/security_key.h"

namespace tovi::app {

// Readable failures.
void PrintTo(const AppsFilter& rules, std::ostream* out) {
  *out << rules.appsFilterMode.toStdString() << " ["
       << rules.selectedApps.join(QStringLiteral("; ")).toStdString() << ']';
}

namespace {

using std::chrono::milliseconds;
using testing::Await;
using testing::LogCapture;
using testing::MemoryPreferencesStore;
using LoadStatus = AppsFilterSettings::LoadStatus;

// The tests put raw values under these two keys and read them back, so they must stay the same as
// the keys the settings use. With another name every load would look like the "absent" case and
// yield "allow" with no programs.
const QString kModeKey = QStringLiteral("apps_filter_mode");
const QString kProgramsKey = QStringLiteral("selected_apps");

// Builds the scrambled form a save stores. The text is taken as UTF-8 so that paths such as
// D:\Ünï\x.exe survive. The tests compare its result with stored values for equality, which works
// only while the same text and key give the same output.
QString Enc(const char* utf8) {
  return SecurityKey::encodeWithKey(QString::fromUtf8(utf8));
}

// The connection state holder as the settings see it. The restart takes a while, as a real stop
// and start do, and sees the store as it is at that moment.
class RecordingHost : public AppsFilterHost {
 public:
  // Shares the store with the settings under test, so the host can look at what has been written
  // by the time a restart begins.
  explicit RecordingHost(std::shared_ptr<PreferencesStore> store) : store_(std::move(store)) {}

  bool _isTunnelRunning() const override { return running; }

  // Takes the rules by value: the coroutine keeps its own copy across the wait, even if the
  // settings that passed them are destroyed. The call and the stored mode are recorded before the
  // wait, so both are there to check when the stop fails.
  QCoro::Task<void> _restartTunnel(AppsFilter rules) override {
    restarts.push_back(rules);
    storedAtRestart = store_->value(kModeKey);
    QTimer timer;
    timer.setSingleShot(true);
    // The timer must be running before it is awaited, since QCoro does not suspend on an inactive
    // one. These 50 ms are the window in which a test can destroy the settings.
    timer.start(milliseconds(50));
    co_await timer;
    // Thrown after the wait, so the failure reaches the caller through the awaited task. The count
    // below then stays at 0 while the restart itself is already listed.
    if (stopFailure) throw std::runtime_error(*stopFailure);
    restartsEnded += 1;
  }

  void notifyListeners() override { notifications += 1; }

  bool running = false;
  // Empty means the restart succeeds; otherwise it holds the text of the exception.
  std::optional<std::string> stopFailure;
  std::vector<AppsFilter> restarts;
  int restartsEnded = 0;
  int notifications = 0;
  // The stored mode alone, as of the latest restart; an invalid value until the first one.
  QVariant storedAtRestart;

 private:
  std::shared_ptr<PreferencesStore> store_;
};

// A store whose reads or writes fail on demand.
class FailingStore : public MemoryPreferencesStore {
 public:
  // The flag is looked at on each call, so a test can load once with success and then let the same
  // store fail. Tests that use the values map directly go round the flags.
  QVariant value(const QString& key) const override {
    if (failReads) throw std::runtime_error("The preferences could not be read");
    return MemoryPreferencesStore::value(key);
  }
  void setValue(const QString& key, const QVariant& value) override {
    // Throws before the map is touched, so a failed write leaves the previous value in place.
    if (failWrites) throw std::runtime_error("The preferences could not be written");
    MemoryPreferencesStore::setValue(key, value);
  }

  bool failReads = false;
  bool failWrites = false;
};

struct StoredCase {
  const char* name;
  QVariant mode;      // invalid: not stored
  QVariant programs;  // invalid: not stored
  // Plain ASCII: the test reads it as Latin-1 for the comparison and as UTF-8 for the stored text,
  // and both must give the same word.
  const char* expectedMode;
  QStringList expectedPrograms;
  // True when the load must write both keys in scrambled form, including one that was absent.
  // False demands that the store is exactly as before, with no key added.
  bool rewritten;
  LoadStatus status = LoadStatus::loaded;
  // Text that must occur somewhere in the log; null skips the check.
  const char* logLine = nullptr;
};

// The upper-case extension is deliberate: the program must pass the .exe filter and keep its
// spelling.
const QString kApp = QStringLiteral(R"(C:\Program Files\App\App.EXE)");

// Plain forms that can be understood are rewritten; scrambled ones are not, even if their list
// needs cleaning. In "legacy list of texts" the first of four entries is trimmed, notes.txt and
// the blank are dropped, and the last repeats the first, which leaves one program. Duplicates are
// matched with regard to case, so C:\App.exe and c:\app.EXE both stay. An unreadable value falls
// back to its default without spoiling the other one.
std::vector<StoredCase> StoredCases() {
  // An invalid variant, which the test takes as "do not insert the key". The null QString of the
  // last case is different: a variant holding it is valid, so that key is stored with empty text.
  const QVariant none;
  return {
      {"absent", none, none, "allow", {}, false},
      {"plain allow", QStringLiteral("allow"), none, "allow", {}, true},
      {"plain block, upper case with blanks",
       QStringLiteral("  BLOCK "),
       none,
       "disallow",
       {},
       true},
      {"plain Disallow", QStringLiteral("Disallow"), none, "disallow", {}, true},
      {"scrambled disallow", Enc("disallow"), none, "disallow", {}, false},
      {"scrambled block", Enc(" Block "), none, "disallow", {}, false},
      {"scrambled other word", Enc("everything"), none, "allow", {}, false},
      {"plain other word", QStringLiteral("everything"), none, "allow", {}, false},
      {"blank mode", QStringLiteral("   "), none, "allow", {}, false},
      {"mode not text", QVariant(5), none, "allow", {}, false},
      {"corrupt scrambled mode",
       QStringLiteral("ENC1:@@@@"),
       none,
       "allow",
       {},
       false,
       LoadStatus::valueUnreadable,
       "Failed to decode apps filter mode: The stored value is not valid Base64."},
      {"legacy list of texts",
       none,
       QStringList{QStringLiteral("  C:\\Program Files\\App\\App.EXE "),
                   QStringLiteral(R"(C:\notes.txt)"), QStringLiteral("   "),
                   QStringLiteral(R"(C:\Program Files\App\App.EXE)")},
       "allow",
       {kApp},
       true},
      {"legacy variant list",
       Enc("disallow"),
       QVariantList{QStringLiteral(R"(C:\a.exe)"), 7, QStringLiteral(R"(C:\b.exe.bak)")},
       "disallow",
       {QStringLiteral(R"(C:\a.exe)")},
       true},
      {"legacy plain JSON text",
       Enc("disallow"),
       QStringLiteral(R"([" C:\\a.exe","C:\\b.com"])"),
       "disallow",
       {QStringLiteral(R"(C:\a.exe)")},
       true},
      {"scrambled list, mixed-case duplicates",
       Enc("allow"),
       Enc(R"(["C:\\App.exe","c:\\app.EXE","C:\\App.exe"," C:\\App.exe"])"),
       "allow",
       {QStringLiteral(R"(C:\App.exe)"), QStringLiteral(R"(c:\app.EXE)")},
       false},
      {"scrambled list with blanks, other types and other extensions",
       none,
       Enc(R"(["  ", 5, null, ["C:\\x.exe"], "C:\\y.dll", "C:\\exe", " D:\\Ünï\\x.exe "])"),
       "allow",
       {QStringLiteral(R"(D:\Ünï\x.exe)")},
       false},
      {"scrambled JSON that is no list", none, Enc(R"({"a":"C:\\x.exe"})"), "allow", {}, false},
      {"programs neither scrambled nor JSON",
       Enc("disallow"),
       QStringLiteral(R"(C:\a.exe)"),
       "disallow",
       {},
       false,
       LoadStatus::valueUnreadable,
       "Failed to load selected apps: The stored value is not encoded."},
      {"scrambled text that is not JSON",
       none,
       Enc("C:\\a.exe"),
       "allow",
       {},
       false,
       LoadStatus::valueUnreadable,
       "Failed to load selected apps: [json.exception.parse_error"},
      {"unreadable programs beside a plain mode are replaced",
       QStringLiteral("block"),
       QStringLiteral("garbage"),
       "disallow",
       {},
       true,
       LoadStatus::valueUnreadable,
       "Failed to load selected apps: "},
      {"empty programs text", none, QString(), "allow", {}, false},
  };
}

TEST(AppsFilterSettingsTest, StoredFormsReadBackAsModeAndList) {
  for (const StoredCase& c : StoredCases()) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<MemoryPreferencesStore>();
    if (c.mode.isValid()) store->values.insert(kModeKey, c.mode);
    if (c.programs.isValid()) store->values.insert(kProgramsKey, c.programs);
    // A copy taken before the load; later writes to the store do not reach it.
    const QMap<QString, QVariant> before = store->values;
    RecordingHost host(store);
    AppsFilterSettings settings(store, host);
    // Must exist before the load, whose log lines are checked below.
    LogCapture log;

    const AppsFilterSettings::LoadResult result = settings.loadSettings();

    const AppsFilter expected{QString::fromLatin1(c.expectedMode), c.expectedPrograms};
    EXPECT_EQ(settings.appsFilter(), expected);
    EXPECT_EQ(result.settings, expected);
    EXPECT_EQ(result.status, c.status);
    // Holds for the unreadable values too: the store answered, so a save may replace them. Only a
    // store that fails to answer makes a save unsafe, as the failed read test shows.
    EXPECT_TRUE(result.safeToSave());
    EXPECT_EQ(result.failure.isEmpty(), c.status == LoadStatus::loaded)
        << result.failure.toStdString();
    // The expected JSON is put together by hand, without the settings' own code: backslashes
    // doubled, texts quoted, commas without blanks. For kApp it gives ["C:\\Program
    // Files\\App\\App.EXE"], and for no programs it gives [].
    if (c.rewritten) {
      QStringList json;
      for (const QString& program : c.expectedPrograms) {
        json << QLatin1Char('"') +
                    QString(program).replace(QLatin1Char('\\'), QStringLiteral("\\\\")) +
                    QLatin1Char('"');
      }
      EXPECT_EQ(store->values.value(kModeKey), QVariant(Enc(c.expectedMode)));
      EXPECT_EQ(store->values.value(kProgramsKey),
                QVariant(SecurityKey::encodeWithKey(QLatin1Char('[') + json.join(QLatin1Char(',')) +
                                                    QLatin1Char(']'))));
    } else {
      EXPECT_EQ(store->values, before);
    }
    if (c.logLine) {
      // Searches the whole log for a part of a line, so a case can give just the start of a
      // message, as with the JSON parser's error. The mode check below needs a complete line.
      EXPECT_TRUE(log.all().contains(QString::fromUtf8(c.logLine))) << log.all().toStdString();
    }
    EXPECT_TRUE(log.lines.contains(QStringLiteral("Apps Filter Mode: ") + expected.appsFilterMode));
    // Loading does not notify, not even when it migrates the stored values.
    EXPECT_EQ(host.notifications, 0);
  }
}

// The save's exact stored texts; then, as after a restart of the application, a new store on
// the same file reads the same values and writes nothing. Plain values that an earlier version
// left in the file are migrated in place.
TEST(AppsFilterSettingsTest, SaveStoresScrambledTextsThatReadBackAfterARestart) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString ini = folder.filePath(QStringLiteral("preferences.ini"));
  {
    // The inner block matters: QSettings writes its pending changes when it is destroyed, so the
    // plain values are in the file before the store opens it.
    QSettings legacy(ini, QSettings::IniFormat);
    legacy.setValue(kModeKey, QStringLiteral("block"));
    legacy.setValue(kProgramsKey, QStringList{QStringLiteral(R"(C:\old.exe)"),
                                              QStringLiteral(R"(C:\older.exe)")});
  }
  {
    // This block too ends before the file is read, so that the store is released and its saved
    // values can be found on disk.
    auto store = std::make_shared<SettingsPreferencesStore>(ini);
    RecordingHost host(store);
    AppsFilterSettings settings(store, host);
    EXPECT_EQ(settings.loadSettings().status, LoadStatus::loaded);
    EXPECT_EQ(settings.appsFilter(),
              (AppsFilter{QStringLiteral("disallow"),
                          {QStringLiteral(R"(C:\old.exe)"), QStringLiteral(R"(C:\older.exe)")}}));
    EXPECT_EQ(store->value(kProgramsKey).toString(), Enc(R"(["C:\\old.exe","C:\\older.exe"])"));

    // Six entries go in and three come out: the first is trimmed, the second tool.exe is a
    // duplicate, and notes.txt and the null text are dropped.
    Await(settings.updateSettings(
        QStringLiteral(" ALLOW "),
        {QStringLiteral(" C:\\Program Files\\App\\App.EXE "),
         QStringLiteral(R"(C:\Tools\tool.exe)"), QStringLiteral(R"(C:\Tools\tool.exe)"),
         QStringLiteral(R"(C:\notes.txt)"), QString(), QStringLiteral(R"(D:\Ünïcode\prog.exe)")}));

    const QString mode = store->value(kModeKey).toString();
    const QString programs = store->value(kProgramsKey).toString();
    EXPECT_EQ(mode, Enc("allow"));
    // Compared after decoding, so that a mismatch prints readable paths. It also shows that the
    // non-ASCII letter is stored as itself and not as a JSON escape.
    EXPECT_EQ(
        SecurityKey::decodeWithKey(programs),
        QString::fromUtf8(
            R"(["C:\\Program Files\\App\\App.EXE","C:\\Tools\\tool.exe","D:\\Ünïcode\\prog.exe"])"));
    EXPECT_TRUE(programs.startsWith(QStringLiteral("ENC1:")));
  }
  QFile file(ini);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray saved = file.readAll();
  file.close();
  // Looks at the raw bytes: neither the migrated paths nor the newly saved ones may stand in the
  // file as plain text.
  EXPECT_FALSE(saved.contains("old.exe"));
  EXPECT_FALSE(saved.contains("App.EXE"));

  auto store = std::make_shared<SettingsPreferencesStore>(ini);
  RecordingHost host(store);
  AppsFilterSettings settings(store, host);
  const AppsFilterSettings::LoadResult result = settings.loadSettings();
  EXPECT_EQ(result.status, LoadStatus::loaded);
  EXPECT_EQ(settings.appsFilter(), (AppsFilter{QStringLiteral("allow"),
                                               {kApp, QStringLiteral(R"(C:\Tools\tool.exe)"),
                                                QStringLiteral(R"(D:\Ünïcode\prog.exe)")}}));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The same bytes after the second load: values already in scrambled form are not written again.
  EXPECT_EQ(file.readAll(), saved);
}

struct UpdateCase {
  const char* name;
  bool running;
  const char* mode;
  QStringList programs;
  // Whether the update counts as a change once its input is normalized. Order, blanks around a
  // text and repeats do not count, so {b, a, a + " "} equals the stored {a, b}. Letter case does:
  // C:\B.EXE is not C:\b.exe.
  bool changed;
};

// Stored before each case: "allow" with two programs.
TEST(AppsFilterSettingsTest, AChangeRestartsARunningTunnelOnceWithTheNewPair) {
  const QString a = QStringLiteral(R"(C:\a.exe)");
  const QString b = QStringLiteral(R"(C:\b.exe)");
  const std::vector<UpdateCase> cases = {
      {"mode changed while running", true, "Block", {a, b}, true},
      {"list changed while running", true, "allow", {a}, true},
      {"same list with another case while running", true, "allow", {a, b.toUpper()}, true},
      {"mode changed while idle", false, "disallow", {a, b}, true},
      {"same values, reordered and untrimmed, while running",
       true,
       " ALLOW ",
       {b, a, a + " "},
       false},
      {"same values while idle", false, "allow", {a, b}, false},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<MemoryPreferencesStore>();
    store->values.insert(kModeKey, Enc("allow"));
    store->values.insert(kProgramsKey, Enc(R"(["C:\\a.exe","C:\\b.exe"])"));
    RecordingHost host(store);
    host.running = c.running;
    AppsFilterSettings settings(store, host);
    ASSERT_EQ(settings.loadSettings().status, LoadStatus::loaded);
    // Emptied after the load, so that whatever is found later was written by the update and is not
    // left over from the setup.
    store->values.clear();

    Await(settings.updateSettings(QString::fromLatin1(c.mode), c.programs));

    // "Block" becomes "disallow" here, so the expected pair is what the settings should hold and
    // not the raw input.
    const AppsFilter expected{AppsFilterSettings::normalizedMode(QString::fromLatin1(c.mode)),
                              AppsFilterSettings::normalizedPrograms(c.programs)};
    EXPECT_EQ(settings.appsFilter(), expected);
    // Written also when nothing changed.
    EXPECT_EQ(store->values.value(kModeKey),
              QVariant(SecurityKey::encodeWithKey(expected.appsFilterMode)));
    EXPECT_TRUE(store->values.contains(kProgramsKey));
    // A restart needs both a change and a running tunnel, while the notification needs only the
    // change. "Mode changed while idle" therefore expects 0 restarts and 1 notification.
    const bool restart = c.changed && c.running;
    // An ASSERT, because front() below must not be called on an empty list.
    ASSERT_EQ(host.restarts.size(), restart ? 1U : 0U);
    EXPECT_EQ(host.notifications, c.changed ? 1 : 0);
    if (restart) {
      EXPECT_EQ(host.restarts.front(), expected);
      // Stored before the restart, and the call ends after it.
      EXPECT_EQ(host.storedAtRestart,
                QVariant(SecurityKey::encodeWithKey(expected.appsFilterMode)));
      EXPECT_EQ(host.restartsEnded, 1);
    }
  }
}

// A failed stop passes on, after the preferences were written and the values set.
TEST(AppsFilterSettingsTest, AFailedStopPassesOnAfterTheSave) {
  auto store = std::make_shared<MemoryPreferencesStore>();
  RecordingHost host(store);
  host.running = true;
  host.stopFailure = "The VPN could not be stopped.";
  AppsFilterSettings settings(store, host);

  // The exception travels from the host's restart through the update's task, and Await throws it
  // here.
  EXPECT_THROW(Await(settings.updateSettings(QStringLiteral("disallow"), {kApp})),
               std::runtime_error);
  EXPECT_EQ(settings.appsFilter(), (AppsFilter{QStringLiteral("disallow"), {kApp}}));
  EXPECT_EQ(store->values.value(kModeKey), QVariant(Enc("disallow")));
  EXPECT_EQ(host.restarts.size(), 1U);
  // The notification follows a completed restart, so a failed one leaves the count at 0.
  EXPECT_EQ(host.notifications, 0);
}

// The settings are gone while the restart runs: it ends without touching them.
TEST(AppsFilterSettingsTest, SettingsGoneDuringTheRestart) {
  auto store = std::make_shared<MemoryPreferencesStore>();
  RecordingHost host(store);
  host.running = true;
  auto settings = std::make_unique<AppsFilterSettings>(store, host);
  // A QCoro task starts running at the call, so the update is already waiting in the host's timer
  // when the next line destroys the settings. The store and the host outlive it.
  QCoro::Task<void> update = settings->updateSettings(QStringLiteral("disallow"), {kApp});
  settings.reset();
  Await(std::move(update));
  // The restart still runs to its end. A normal change would notify once, but after the wait the
  // update must not use the destroyed settings, so the count stays at 0.
  EXPECT_EQ(host.restartsEnded, 1);
  EXPECT_EQ(host.notifications, 0);
}

// A store that cannot be read leaves the settings in memory and in the store as they were, and
// says so: the settings page must not save the defaults it would show over the user's list.
TEST(AppsFilterSettingsTest, AFailedReadSaysSoAndKeepsTheSettings) {
  auto store = std::make_shared<FailingStore>();
  store->values.insert(kModeKey, Enc("disallow"));
  store->values.insert(kProgramsKey, Enc(R"(["C:\\Program Files\\App\\App.EXE"])"));
  const QMap<QString, QVariant> before = store->values;
  RecordingHost host(store);
  AppsFilterSettings settings(store, host);
  // A successful load first, with values other than the defaults. Otherwise keeping the settings
  // could not be told apart from resetting them.
  ASSERT_EQ(settings.loadSettings().status, LoadStatus::loaded);
  const AppsFilter loaded = settings.appsFilter();
  ASSERT_EQ(loaded, (AppsFilter{QStringLiteral("disallow"), {kApp}}));

  store->failReads = true;
  LogCapture log;
  const AppsFilterSettings::LoadResult result = settings.loadSettings();
  EXPECT_EQ(result.status, LoadStatus::storeFailed);
  EXPECT_FALSE(result.safeToSave());
  EXPECT_EQ(result.failure, QStringLiteral("The preferences could not be read"));
  // The result carries the pair still in memory, not the defaults, together with the status that
  // forbids saving.
  EXPECT_EQ(result.settings, loaded);
  EXPECT_EQ(settings.appsFilter(), loaded);
  EXPECT_EQ(store->values, before);
  EXPECT_TRUE(log.lines.contains(
      QStringLiteral("VpnProvider.loadSettings failed: The preferences could not be read")));
}

// Writes that fail: the migration is tried again at the next read; a save passes the failure on
// and keeps the values it had.
TEST(AppsFilterSettingsTest, FailedWrites) {
  auto store = std::make_shared<FailingStore>();
  // Placed straight into the map, as setValue would refuse once failWrites is set.
  store->values.insert(kModeKey, QStringLiteral("block"));
  store->failWrites = true;
  RecordingHost host(store);
  host.running = true;
  AppsFilterSettings settings(store, host);
  LogCapture log;

  const AppsFilterSettings::LoadResult result = settings.loadSettings();
  // Still "loaded": the stored value was readable, and only writing its new form failed. Memory
  // has "disallow" while the store keeps the plain "block".
  EXPECT_EQ(result.status, LoadStatus::loaded);
  EXPECT_EQ(settings.appsFilterMode(), QStringLiteral("disallow"));
  EXPECT_EQ(store->values.value(kModeKey), QVariant(QStringLiteral("block")));
  EXPECT_TRUE(log.lines.contains(QStringLiteral(
      "VpnProvider.loadSettings.migration failed: The preferences could not be written")));

  EXPECT_THROW(Await(settings.updateSettings(QStringLiteral("allow"), {kApp})), std::runtime_error);
  // The write comes before the values are set and before the restart. When it throws, memory keeps
  // the old pair, and even a running tunnel is neither restarted nor announced.
  EXPECT_EQ(settings.appsFilter(), (AppsFilter{QStringLiteral("disallow"), {}}));
  EXPECT_TRUE(host.restarts.empty());
  EXPECT_EQ(host.notifications, 0);

  // The plain "block" is still stored, so this load meets it again and can now complete the
  // migration.
  store->failWrites = false;
  EXPECT_EQ(settings.loadSettings().status, LoadStatus::loaded);
  EXPECT_EQ(store->values.value(kModeKey), QVariant(Enc("disallow")));
}

// A start takes the pair once and sends it with every attempt: a save between two attempts (the
// tunnel is not running yet, so nothing restarts) cannot pair the new mode with the old list.
TEST(AppsFilterSettingsTest, EveryAttemptOfAStartSendsThePairOfOneSave) {
  auto store = std::make_shared<MemoryPreferencesStore>();
  RecordingHost host(store);
  AppsFilterSettings settings(store, host);
  Await(settings.updateSettings(QStringLiteral("allow"), {kApp}));
  const AppsFilter atStart = settings.appsFilter();

  // The start's attempts, as the connection start makes them.
  std::vector<std::pair<QString, QStringList>> sent;
  // A copy taken once, before the loop. Asking the settings again in each attempt would make the
  // second one send "disallow" with C:\b.exe.
  const AppsFilter rules = settings.appsFilter();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    sent.emplace_back(rules.appsFilterMode, rules.selectedApps);
    if (attempt == 1) {
      // Saved after the first attempt was sent. The second must still carry "allow" with kApp,
      // both from the first save.
      Await(settings.updateSettings(QStringLiteral("disallow"), {QStringLiteral(R"(C:\b.exe)")}));
    }
  }

  ASSERT_EQ(sent.size(), 2U);
  for (const auto& [mode, programs] : sent) {
    EXPECT_EQ(mode, atStart.appsFilterMode);
    EXPECT_EQ(programs, atStart.selectedApps);
  }
  // The host reports no running tunnel throughout, so neither save restarts anything although both
  // change the values.
  EXPECT_TRUE(host.restarts.empty());
}

}  // namespace
}  // namespace tovi::app
