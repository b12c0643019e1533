/*
 * Keeps the per-application tunnel rules, a mode and a list of programs, in memory and in the
 * preferences store. Loading reads both stored values, accepts scrambled as well as older plain
 * forms, normalizes them into `current_` and writes plain ones back scrambled. Updating normalizes
 * the input, stores it first and only then replaces `current_`, so a store that throws leaves the
 * memory as it was. A real change restarts a running tunnel through the host before the screens
 * are notified. Both paths share the same normalizers, so `current_` gets comparable values from
 * either.
 */
#include "services/apps_filter_settings.h"

#include <QMetaType>

#include <exception>
#include <optional>
#include <utility>

#include "exceptions/format_error.h"
#include "utils/app_logger.h"
#include "utils/json_value.h"
#include "utils/security_key.h"

namespace tovi::app {
namespace {

// Reading and writing share these two keys; renaming one orphans the values already stored under
// it.
constexpr char kModeKey[] = "apps_filter_mode";
constexpr char kProgramsKey[] = "selected_apps";
// Earlier versions' word for "disallow".
constexpr char kBlock[] = "block";
constexpr char kProgramSuffix[] = ".exe";

constexpr char kModeDecodeFailed[] = "Failed to decode apps filter mode: ";
constexpr char kProgramsLoadFailed[] = "Failed to load selected apps: ";
constexpr char kModeLine[] = "Apps Filter Mode: ";
constexpr char kProgramsLine[] = "Selected apps: ";

QString Key(const char* key) {
  return QString::fromLatin1(key);
}

bool IsText(const QVariant& value) {
  return value.typeId() == QMetaType::QString;
}

bool IsList(const QVariant& value) {
  return value.typeId() == QMetaType::QStringList || value.typeId() == QMetaType::QVariantList;
}

// Rethrowing is the only way to get back the type behind an `exception_ptr`; anything not derived
// from `std::exception` gets a fixed text.
QString FailureText(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& failure) {
    return QString::fromUtf8(failure.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

void LogFailure(const char* operation, const QString& failure) {
  AppLogger::log(QStringLiteral("VpnProvider.") + QString::fromLatin1(operation) +
                 QStringLiteral(" failed: ") + failure);
}

// The list's string items; anything else cannot be a program path.
QStringList JsonTexts(const Json& value) {
  QStringList texts;
  if (!value.is_array()) return texts;
  for (const Json& item : value) {
    if (item.is_string()) texts << toQString(item.get<std::string>());
  }
  return texts;
}

// The same members, in any order.
bool SameSet(const QStringList& before, const QStringList& after) {
  if (before.size() != after.size()) return false;
  for (const QString& program : before) {
    if (!after.contains(program)) return false;
  }
  return true;
}

}  // namespace

// The outcome of reading one value. The defaults stand for "nothing stored", so an early return of
// an untouched result means allow, no migration and no failure.
struct AppsFilterSettings::StoredMode {
  QString mode = QString::fromLatin1(AppsFilter::kAllow);
  // A plain value of an earlier version: both preferences are written back scrambled.
  bool migrate = false;
  std::optional<QString> failure;
};

struct AppsFilterSettings::StoredPrograms {
  QStringList programs;
  bool migrate = false;
  std::optional<QString> failure;
};

AppsFilterSettings::AppsFilterSettings(std::shared_ptr<PreferencesStore> preferences,
                                       AppsFilterHost& host)
    : preferences_(std::move(preferences)), host_(host) {}

// Both values are read before either is interpreted, so a store failure cannot leave a half-loaded
// pair. A value that cannot be decoded falls back to its default, and the status then tells the
// caller that the result is not what was stored.
AppsFilterSettings::LoadResult AppsFilterSettings::loadSettings() {
  QVariant storedMode;
  QVariant storedPrograms;
  try {
    storedMode = preferences_->value(Key(kModeKey));
    storedPrograms = preferences_->value(Key(kProgramsKey));
  } catch (...) {
    // Nothing is replaced: the settings in memory (and in the store) may still be the user's.
    const QString failure = FailureText(std::current_exception());
    LogFailure("loadSettings", failure);
    return {LoadStatus::storeFailed, current_, failure};
  }

  const StoredMode mode = readMode(storedMode);
  const StoredPrograms programs = readPrograms(storedPrograms);
  current_ = AppsFilter{mode.mode, programs.programs};
  // One plain value is enough to rewrite both. A failed rewrite does not fail the load, since the
  // settings were already understood.
  if (mode.migrate || programs.migrate) {
    try {
      write(current_);
    } catch (...) {
      // The plain values stay and are migrated at the next read.
      LogFailure("loadSettings.migration", FailureText(std::current_exception()));
    }
  }
  AppLogger::log(QString::fromLatin1(kModeLine) + current_.appsFilterMode);
  AppLogger::log(QString::fromLatin1(kProgramsLine) + QLatin1Char('{') +
                 current_.selectedApps.join(QStringLiteral(", ")) + QLatin1Char('}'));

  LoadResult result{LoadStatus::loaded, current_, QString()};
  // If both values are unreadable, only the mode's failure is returned; the programs' one is still
  // in the log.
  const std::optional<QString>& failure = mode.failure ? mode.failure : programs.failure;
  if (failure) {
    result.status = LoadStatus::valueUnreadable;
    result.failure = *failure;
  }
  return result;
}

// Saving happens even when nothing changed, but the restart and the notification do not.
// Reordering the programs is no change: [a.exe, b.exe] to [b.exe, a.exe] is stored and ends there.
QCoro::Task<void> AppsFilterSettings::updateSettings(QString mode, QStringList programs) {
  const AppsFilter next{normalizedMode(mode), normalizedPrograms(programs)};
  const bool changed = next.appsFilterMode != current_.appsFilterMode ||
                       !SameSet(current_.selectedApps, next.selectedApps);
  write(next);
  current_ = next;
  if (!changed) co_return;
  if (host_._isTunnelRunning()) {
    // The restart suspends this coroutine, and the settings object may be destroyed meanwhile. The
    // weak pointer lives in the coroutine frame, so it can be tested without touching the object;
    // `host_` is a member and must not be reached once it has expired.
    const std::weak_ptr<bool> alive = alive_;
    QCoro::Task<void> restart = host_._restartTunnel(next);
    co_await std::move(restart);
    if (alive.expired()) co_return;
  }
  host_.notifyListeners();
}

// Any unknown or empty word becomes allow, so this never fails. " Block " is trimmed and lowered
// to "block" and gives disallow.
QString AppsFilterSettings::normalizedMode(const QString& mode) {
  const QString word = mode.trimmed().toLower();
  if (word == QLatin1String(AppsFilter::kDisallow) || word == QLatin1String(kBlock)) {
    return QString::fromLatin1(AppsFilter::kDisallow);
  }
  return QString::fromLatin1(AppsFilter::kAllow);
}

// Keeps the first occurrence of each path, in the order given. Duplicates are compared
// case-sensitively, so "A.exe" and "a.exe" both stay.
QStringList AppsFilterSettings::normalizedPrograms(const QStringList& programs) {
  QStringList result;
  for (const QString& program : programs) {
    const QString trimmed = program.trimmed();
    if (isProgramValue(trimmed) && !result.contains(trimmed)) result << trimmed;
  }
  return result;
}

// The suffix test ignores case and surrounding spaces: "C:/Tools/App.EXE " passes, "app.lnk" and
// an empty text do not. Whether the file exists is not checked.
bool AppsFilterSettings::isProgramValue(const QString& value) {
  const QString trimmed = value.trimmed();
  return !trimmed.isEmpty() && trimmed.toLower().endsWith(QLatin1String(kProgramSuffix));
}

AppsFilterSettings::StoredMode AppsFilterSettings::readMode(const QVariant& stored) {
  StoredMode result;
  if (!IsText(stored)) return result;
  const QString text = stored.toString().trimmed();
  if (text.isEmpty()) return result;
  const QString word = text.toLower();
  // The known words are tested before decoding, because a plain value is recognised only by being
  // exactly one of them. "Block" yields disallow with `migrate` set; other text goes on to the
  // decoder.
  if (word == QLatin1String(AppsFilter::kAllow) || word == QLatin1String(AppsFilter::kDisallow) ||
      word == QLatin1String(kBlock)) {
    result.mode = normalizedMode(word);
    result.migrate = true;
    return result;
  }
  QString decoded;
  try {
    decoded = SecurityKey::decodeWithKey(text);
  } catch (const FormatError& error) {
    // A text without the prefix comes back as it is (and names no mode); only a scrambled
    // text that cannot be unscrambled comes back empty.
    decoded = SecurityKey::decodeNullable(text);
    if (decoded.isEmpty()) {
      result.failure = QString::fromUtf8(error.what());
      AppLogger::log(QString::fromLatin1(kModeDecodeFailed) + *result.failure);
      return result;
    }
  }
  result.mode = normalizedMode(decoded);
  return result;
}

// Three stored forms are accepted: a native list, scrambled JSON text and plain JSON text. The
// first and last ask for migration. Valid JSON that is not an array gives an empty list without a
// failure.
AppsFilterSettings::StoredPrograms AppsFilterSettings::readPrograms(const QVariant& stored) {
  StoredPrograms result;
  if (IsList(stored)) {
    result.programs = normalizedPrograms(stored.toStringList());
    result.migrate = true;
    return result;
  }
  if (!IsText(stored)) return result;
  const QString text = stored.toString();
  if (text.isEmpty()) return result;
  Json parsed;
  try {
    // Decoding and parsing share one try, so text that decodes to something other than JSON also
    // falls through to the plain attempt.
    parsed = parseJson(SecurityKey::decodeWithKey(text));
  } catch (const std::exception& scrambledFailure) {
    try {
      parsed = parseJson(text);
      result.migrate = true;
    } catch (const std::exception&) {
      // The first attempt's error is the one reported, since scrambled text is the form `write`
      // produces.
      result.failure = QString::fromUtf8(scrambledFailure.what());
      AppLogger::log(QString::fromLatin1(kProgramsLoadFailed) + *result.failure);
      return result;
    }
  }
  result.programs = normalizedPrograms(JsonTexts(parsed));
  return result;
}

// Stores the mode as scrambled text and the programs as a scrambled JSON array, the forms
// `readMode` and `readPrograms` decode without asking for migration. Exceptions pass to the
// caller: `loadSettings` logs them, `updateSettings` lets them through.
void AppsFilterSettings::write(const AppsFilter& settings) {
  Json list = Json::array();
  for (const QString& program : settings.selectedApps) list.push_back(toStdString(program));
  preferences_->setValue(Key(kModeKey), SecurityKey::encodeWithKey(settings.appsFilterMode));
  preferences_->setValue(Key(kProgramsKey),
                         SecurityKey::encodeWithKey(QString::fromUtf8(encodeJson(list))));
}

}  // namespace tovi::app
