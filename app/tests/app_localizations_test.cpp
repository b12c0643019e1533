// The text tables: the four languages by code, the same keys and places in each, the rows whose
// wording is fixed in every language, the spelling rules of the non-English texts (Latin names,
// endings, digits, Persian non-joiners), the error for any other code, and the values joined into
// a text.
#include "l10n/app_localizations.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <stdexcept>

namespace tovi::app {
namespace {

const QStringList kCodes = {QStringLiteral("ar"), QStringLiteral("en"), QStringLiteral("fa"),
                            QStringLiteral("ru")};
const QStringList kTranslations = {QStringLiteral("ar"), QStringLiteral("fa"),
                                   QStringLiteral("ru")};

constexpr QChar kNonJoiner(0x200C);
constexpr QChar kLeftToRightMark(0x200E);
// The Persian letters that never join the letter after them.
const QString kNonJoiningLetters = QString::fromUtf8("اآأإدذرزژوؤ");

const AppLocalizations& tableOf(const QString& code) {
  return lookupAppLocalizations(code);
}

const AppLocalizations& english() {
  return tableOf(QStringLiteral("en"));
}

std::string where(const QString& code, const QString& key) {
  return (code + QLatin1Char(' ') + key).toStdString();
}

QSet<QString> placesOf(const QString& text) {
  static const QRegularExpression place(QStringLiteral("\\{[A-Za-z]+\\}"));
  QSet<QString> places;
  for (const auto& match : place.globalMatch(text)) places.insert(match.captured());
  return places;
}

// The words of a text: runs of letters, marks and non-joiners.
QStringList wordsOf(const QString& text) {
  static const QRegularExpression gap(QStringLiteral("[^\\p{L}\\p{M}\\x{200C}]+"));
  return text.split(gap, Qt::SkipEmptyParts);
}

// The rows whose texts every language must show exactly as written here; the Persian ones with
// their non-joiners.
struct GivenRow {
  const char* key;
  const char* arabic;
  const char* persian;
  const char* russian;
};
constexpr GivenRow kGivenRows[] = {
    {"ok", "موافق", "باشه", "OK"},
    {"active", "فعال", "فعال", "Активен"},
    {"fastestInCountry", "الأسرع في {country}", "سریع\u200cترین در {country}",
     "Самый быстрый в {country}"},
    {"preparingApp", "جارٍ تجهيز tovi-connect", "در حال آماده\u200cسازی tovi-connect",
     "Подготовка tovi-connect"},
    {"vpnCannotStartError", "لا يمكن تشغيل VPN الآن", "VPN در حال حاضر نمی\u200cتواند شروع شود",
     "VPN сейчас не может быть запущен"},
    {"openTelegramError", "تعذر فتح Telegram.", "امکان باز کردن Telegram وجود ندارد.",
     "Не удалось открыть Telegram."},
    {"browseFailedError", "فشل التصفح: ", "مرور فایل ناموفق بود: ", "Ошибка выбора файла: "},
    {"windowsSettingsLoadError", "خطأ في تحميل إعدادات Windows:", "خطای بارگذاری تنظیمات ویندوز:",
     "Ошибка загрузки настроек Windows:"},
    {"notAvailable", "غير متاح", "ناموجود", "Н/Д"},
    {"getKey", "احصل على المفتاح", "دریافت کلید", "Получить ключ"},
    {"startingVpnForKeyMessage",
     "سيتم تشغيل VPN لمدة {minutes} دقيقة للحصول على مفتاحك — تبقى {sessions} جلسة مجانية اليوم.",
     "VPN برای {minutes} دقیقه روشن می\u200cشود تا کلید خود را دریافت کنید — {sessions} جلسه "
     "رایگان امروز باقی مانده است.",
     "VPN запустится на {minutes} мин, чтобы вы могли получить ключ — осталось {sessions} "
     "бесплатных сеансов на сегодня."},
    {"freeTrafficEndedError", "لقد انتهت بياناتك المجانية. يرجى الاشتراك للمتابعة.",
     "ترافیک رایگان شما به پایان رسید. برای ادامه اشتراک تهیه کنید.",
     "Ваш бесплатный трафик закончился. Оформите подписку, чтобы продолжить."},
    {"subscriptionExpiredError", "انتهت صلاحية اشتراكك. يرجى التجديد للمتابعة.",
     "اشتراک شما منقضی شده است. برای ادامه آن را تمدید کنید.",
     "Срок действия вашей подписки истёк. Продлите её, чтобы продолжить."},
    {"freeSessionsUsedError", "لقد استخدمت جلساتك المجانية لهذا اليوم. يرجى الاشتراك للمتابعة.",
     "جلسات رایگان امروز شما به پایان رسید. برای ادامه اشتراک تهیه کنید.",
     "Вы использовали бесплатные сеансы на сегодня. Оформите подписку, чтобы продолжить."},
};

// Names that every language writes in Latin letters; Persian writes Windows in its own script.
constexpr const char* kLatinNames[] = {"tovi-connect", "VPN", "Windows", "Telegram", ".exe"};
constexpr char kPersianWindows[] = "ویندوز";

// Persian words that start with می / نمی or end with ها / های / تر / ترین as part of the word
// itself, or that standard spelling writes joined (بهتر, بیشتر, کمتر and their ترین forms).
const QSet<QString> kJoinedPersianWords = {
    QString::fromUtf8("میز"),     QString::fromUtf8("میزان"),   QString::fromUtf8("میان"),
    QString::fromUtf8("میانگین"), QString::fromUtf8("میلادی"),  QString::fromUtf8("میلیون"),
    QString::fromUtf8("میزبان"),  QString::fromUtf8("تنها"),    QString::fromUtf8("رها"),
    QString::fromUtf8("بها"),     QString::fromUtf8("انتها"),   QString::fromUtf8("بهتر"),
    QString::fromUtf8("بهترین"),  QString::fromUtf8("بیشتر"),   QString::fromUtf8("بیشترین"),
    QString::fromUtf8("کمتر"),    QString::fromUtf8("کمترین"),  QString::fromUtf8("دفتر"),
    QString::fromUtf8("فیلتر"),   QString::fromUtf8("بستر"),    QString::fromUtf8("متر"),
    QString::fromUtf8("پارامتر"), QString::fromUtf8("کامپیوتر")};

// True for a Persian word whose verb prefix, plural or comparative suffix is joined to it without
// the non-joiner. A suffix after a letter that never joins the next one (alef, dal, zal, reh,
// zain, jeh, waw) needs none: "سرورها" is spelled right.
bool lacksNonJoiner(const QString& word) {
  static const QRegularExpression prefix(QString::fromUtf8("^ن?می\\p{L}"));
  static const QRegularExpression suffix(
      QString::fromUtf8("[^\\P{L}اآأإدذرزژوؤ](ها|های|تر|ترین)$"));
  if (kJoinedPersianWords.contains(word)) return false;
  return prefix.match(word).hasMatch() || suffix.match(word).hasMatch();
}

// Compounds that Persian writes with a non-joiner, as they look without one.
constexpr const char* kCompoundsWithoutNonJoiner[] = {
    "آمادهسازی", "نمیتواند",    "میشود", "سریعترین", "راهاندازی",
    "انتخابشده", "اختصاصیافته", "بهطور", "برنامهای", "سابقهای"};

// Texts shown in English in every language; they are built by the screens that own them and
// never come from the tables.
constexpr const char* kFixedEnglishTexts[] = {
    "tovi-connect",
    "The page could not be loaded",
    "Unable to finish loading the VPN status. Please try again.",
    "Try again",
    "English",
    "العربية",
    "Русский",
    "فارسی",
    "Connecting…",
    "Switching server…",
    "Disconnecting…",
    "Please wait while we connect you securely.",
    "Please wait while we prepare the new server.",
    "Please wait while we disconnect safely.",
    "Cancel connection",
    "Cancelling…",
    "Cancel VPN connection",
    "Cancelling VPN connection",
    "Connected",
    "Disconnected",
    "Loading server...",
    "Preparing VPN...",
    "Connecting to server...",
    "Disconnecting...",
    "Reconnect required",
    "Connection error",
    "No VPN server is currently available. Please try again.",
    "ABC123",
    "C:\\Program Files\\App\\App.exe",
    "Welcome back",
    "The VPN will start for 10 minutes to let you get the code.",
    "Diagnostic Logs",
    "Admin tools for exporting the application log files from this device.",
    "Save Logs",
    "Share Logs",
    "No log files are available.",
    "Unable to share logs: ",
    "No log files were saved.",
    "Unable to save logs: ",
    "N/A",
    " ms"};

TEST(AppLocalizationsTest, EachLanguageHasItsTable) {
  for (const QString& code : kCodes) {
    EXPECT_EQ(tableOf(code).code(), code);
    EXPECT_TRUE(AppLocalizations::isSupported(code));
  }
  EXPECT_EQ(&tableOf(QStringLiteral("fa")), &tableOf(QStringLiteral("fa")));
}

TEST(AppLocalizationsTest, AllTablesHoldTheSameKeysAndPlaces) {
  ASSERT_FALSE(english().keys().isEmpty());
  for (const QString& code : kCodes) {
    const AppLocalizations& table = tableOf(code);
    ASSERT_EQ(table.keys(), english().keys()) << code.toStdString();
    for (const QString& key : english().keys()) {
      EXPECT_FALSE(table.text(key).trimmed().isEmpty()) << where(code, key);
      EXPECT_EQ(placesOf(table.text(key)), placesOf(english().text(key))) << where(code, key);
    }
    EXPECT_EQ(table.texts().size(), english().keys().size());
  }
}

TEST(AppLocalizationsTest, GivenRowsAreExactInEveryLanguage) {
  for (const GivenRow& row : kGivenRows) {
    const QString key = QString::fromLatin1(row.key);
    EXPECT_EQ(tableOf(QStringLiteral("ar")).text(key), QString::fromUtf8(row.arabic)) << row.key;
    EXPECT_EQ(tableOf(QStringLiteral("fa")).text(key), QString::fromUtf8(row.persian)) << row.key;
    EXPECT_EQ(tableOf(QStringLiteral("ru")).text(key), QString::fromUtf8(row.russian)) << row.key;
  }
  EXPECT_EQ(english().text("ok"), tableOf(QStringLiteral("ru")).text("ok"));
}

TEST(AppLocalizationsTest, NamesStayInLatinLetters) {
  for (const QString& code : kTranslations) {
    const AppLocalizations& table = tableOf(code);
    const bool persian = code == QLatin1String("fa");
    int productKeys = 0;
    for (const QString& key : english().keys()) {
      const QString source = english().text(key);
      const QString text = table.text(key);
      if (text.contains(QLatin1String("tovi-connect"))) ++productKeys;
      QString rest = text;
      rest.remove(QRegularExpression(QStringLiteral("\\{[A-Za-z]+\\}")));
      for (const char* name : kLatinNames) {
        const QLatin1String latin(name);
        const bool native = persian && latin == QLatin1String("Windows");
        EXPECT_EQ(text.count(latin), native ? 0 : source.count(latin)) << where(code, key) << name;
        if (native && source.contains(latin)) {
          EXPECT_TRUE(text.contains(QString::fromUtf8(kPersianWindows))) << key.toStdString();
        }
        rest.remove(latin);
      }
      // Only Russian borrows "OK"; any other Latin letter is an untranslated word or a Latin
      // look-alike inside a Cyrillic one.
      if (code == QLatin1String("ru")) rest.remove(QLatin1String("OK"));
      EXPECT_FALSE(rest.contains(QRegularExpression(QStringLiteral("[A-Za-z]"))))
          << where(code, key) << ": " << text.toStdString();
    }
    EXPECT_EQ(productKeys, 3) << code.toStdString();
  }
}

TEST(AppLocalizationsTest, EndingsFollowTheEnglish) {
  // A colon, a colon and blank, a full stop or an ellipsis where the English has one, since the
  // screens join the failure text or nothing directly after it.
  static const QRegularExpression ending(QStringLiteral("[\\s.:…]*$"));
  for (const QString& key : english().keys()) {
    const QString expected = ending.match(english().text(key)).captured();
    for (const QString& code : kTranslations) {
      const QString text = tableOf(code).text(key);
      EXPECT_EQ(ending.match(text).captured().toStdString(), expected.toStdString())
          << where(code, key);
      EXPECT_FALSE(text.front().isSpace()) << where(code, key);
    }
  }
}

TEST(AppLocalizationsTest, DigitsAreAscii) {
  for (const QString& code : kCodes) {
    for (const QString& key : english().keys()) {
      for (const QChar c : tableOf(code).text(key)) {
        EXPECT_TRUE(!c.isDigit() || (c >= QLatin1Char('0') && c <= QLatin1Char('9')))
            << where(code, key) << " U+" << std::hex << int(c.unicode());
      }
    }
  }
}

TEST(AppLocalizationsTest, TheWordCheckFindsMissingNonJoiners) {
  const std::pair<const char*, bool> cases[] = {
      {"میشود", true},           {"نمیتواند", true},      {"سرورها", false},
      {"فایلها", true},          {"کشورهای", false},      {"برنامههای", true},
      {"سریعترین", true},        {"سادهتر", true},        {"می\u200cشود", false},
      {"نمی\u200cتواند", false}, {"سرور\u200cها", false}, {"سریع\u200cترین", false},
      {"میزان", false},          {"بهترین", false},       {"تنها", false},
      {"ترافیک", false},         {"مدیر", false},         {"آماده\u200cسازی", false}};
  for (const auto& [word, lacking] : cases) {
    EXPECT_EQ(lacksNonJoiner(QString::fromUtf8(word)), lacking) << word;
  }
}

TEST(AppLocalizationsTest, PersianWordsCarryTheirNonJoiners) {
  const AppLocalizations& persian = tableOf(QStringLiteral("fa"));
  for (const QString& key : persian.keys()) {
    const QString text = persian.text(key);
    for (const QString& word : wordsOf(text)) {
      EXPECT_FALSE(lacksNonJoiner(word)) << key.toStdString() << ": " << word.toStdString();
    }
    for (const char* compound : kCompoundsWithoutNonJoiner) {
      EXPECT_FALSE(text.contains(QString::fromUtf8(compound)))
          << key.toStdString() << ": " << compound;
    }
  }
}

TEST(AppLocalizationsTest, NonJoinersSitInsidePersianWordsOnly) {
  for (const QString& code : kCodes) {
    const bool persian = code == QLatin1String("fa");
    for (const QString& key : english().keys()) {
      const QString text = tableOf(code).text(key);
      for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == kNonJoiner) {
          // Between two letters: never doubled, at a word's edge or beside a blank, and never
          // after a letter that does not join the next one anyway.
          EXPECT_TRUE(persian && i > 0 && i + 1 < text.size() && text[i - 1].isLetter() &&
                      text[i + 1].isLetter() && !kNonJoiningLetters.contains(text[i - 1]))
              << where(code, key) << " at " << i;
        } else if (text[i] == kLeftToRightMark) {
          // Only before ".exe" in a right-to-left text, so its dot stays on the name's left.
          EXPECT_TRUE(code != QLatin1String("en") && code != QLatin1String("ru") &&
                      QStringView(text).sliced(i + 1).startsWith(QLatin1String(".exe")))
              << where(code, key) << " at " << i;
        } else {
          // No other invisible mark (joiner, direction mark, byte-order mark) hides in a text.
          EXPECT_NE(text[i].category(), QChar::Other_Format)
              << where(code, key) << " U+" << std::hex << int(text[i].unicode());
        }
      }
    }
  }
}

TEST(AppLocalizationsTest, PersianAndArabicKeepTheirOwnLetters) {
  // Persian yeh and keheh against the Arabic yeh, alef maksura, kaf and teh marbuta.
  const QString persianOnly = QString::fromUtf8("یک");
  const QString arabicOnly = QString::fromUtf8("يىكة");
  for (const QString& key : english().keys()) {
    for (const QChar c : tableOf(QStringLiteral("fa")).text(key)) {
      EXPECT_FALSE(arabicOnly.contains(c)) << "fa " << key.toStdString();
    }
    for (const QChar c : tableOf(QStringLiteral("ar")).text(key)) {
      EXPECT_FALSE(persianOnly.contains(c)) << "ar " << key.toStdString();
    }
  }
}

TEST(AppLocalizationsTest, DataFilesSpellTheNonJoinerAsAnEscape) {
  // The data must show a reviewer where each non-joiner stands, so the files hold "\u200c"
  // and never the invisible character itself.
  const AppLocalizations& persian = tableOf(QStringLiteral("fa"));
  qsizetype inTexts = 0;
  for (const QString& key : persian.keys()) inTexts += persian.text(key).count(kNonJoiner);
  ASSERT_GT(inTexts, 0);
  for (const QString& code : kCodes) {
    QFile file(QStringLiteral(":/l10n/") + code + QStringLiteral(".json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << code.toStdString();
    const QByteArray data = file.readAll();
    EXPECT_FALSE(data.contains("\xE2\x80\x8C")) << code.toStdString();
    if (code == QLatin1String("fa")) {
      EXPECT_EQ(data.count("\\u200c"), inTexts);
    }
  }
}

TEST(AppLocalizationsTest, FixedEnglishTextsStayOutOfTheTables) {
  QSet<QString> texts;
  for (const QString& code : kCodes) {
    for (const QString& key : english().keys()) texts.insert(tableOf(code).text(key));
  }
  for (const char* fixed : kFixedEnglishTexts) {
    EXPECT_FALSE(texts.contains(QString::fromUtf8(fixed))) << fixed;
  }
}

TEST(AppLocalizationsTest, OtherCodesAreRefusedByName) {
  for (const char* code : {"de", "", "EN", "fa_IR", "english"}) {
    EXPECT_FALSE(AppLocalizations::isSupported(QString::fromLatin1(code)));
    try {
      lookupAppLocalizations(QString::fromLatin1(code));
      ADD_FAILURE() << code << " was looked up";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(std::string("\"") + code + "\""), std::string::npos)
          << error.what();
    }
  }
}

TEST(AppLocalizationsTest, ValuesGoInPlaceUnchanged) {
  const AppLocalizations& russian = tableOf(QStringLiteral("ru"));
  EXPECT_EQ(russian.text("fastestInCountry", {{"country", "Deutschland"}}),
            QString::fromUtf8("Самый быстрый в Deutschland"));
  EXPECT_EQ(english().text("startingVpnForKeyMessage", {{"minutes", "10"}, {"sessions", "2"}}),
            QString::fromUtf8("Starting VPN for 10 min to get your key — 2 free session(s) left "
                              "today."));
  // A value is not searched for places itself.
  EXPECT_EQ(
      english().text("startingVpnForKeyMessage", {{"minutes", "{sessions}"}, {"sessions", "1"}}),
      QString::fromUtf8("Starting VPN for {sessions} min to get your key — 1 free "
                        "session(s) left today."));
  EXPECT_EQ(tableOf(QStringLiteral("fa"))
                .text("startingVpnForKeyMessage", {{"minutes", "10"}, {"sessions", "2"}}),
            QString::fromUtf8("VPN برای 10 دقیقه روشن می\u200cشود تا کلید خود را دریافت کنید — 2 "
                              "جلسه رایگان امروز باقی مانده است."));
  EXPECT_EQ(tableOf(QStringLiteral("ar")).text("fastestInCountry", {{"country", "Germany"}}),
            QString::fromUtf8("الأسرع في Germany"));
}

// The server-count badge by language and count: every plural category each language's rule gives
// for these counts, and the count written into it.
TEST(AppLocalizationsTest, CountedTextsFollowEachLanguagesPluralRule) {
  struct Row {
    const char* code;
    qint64 count;
    const char* category;
    const char* text;
  };
  const Row rows[] = {
      {"en", 0, "other", "0 Servers"},     {"en", 1, "one", "1 Server"},
      {"en", 2, "other", "2 Servers"},     {"en", 3, "other", "3 Servers"},
      {"en", 11, "other", "11 Servers"},   {"en", 21, "other", "21 Servers"},
      {"en", 100, "other", "100 Servers"}, {"en", 101, "other", "101 Servers"},
      {"fa", 0, "one", "0 سرور"},          {"fa", 1, "one", "1 سرور"},
      {"fa", 2, "other", "2 سرور"},        {"fa", 3, "other", "3 سرور"},
      {"fa", 11, "other", "11 سرور"},      {"fa", 21, "other", "21 سرور"},
      {"fa", 100, "other", "100 سرور"},    {"fa", 101, "other", "101 سرور"},
      {"ru", 0, "many", "0 серверов"},     {"ru", 1, "one", "1 сервер"},
      {"ru", 2, "few", "2 сервера"},       {"ru", 3, "few", "3 сервера"},
      {"ru", 11, "many", "11 серверов"},   {"ru", 21, "one", "21 сервер"},
      {"ru", 100, "many", "100 серверов"}, {"ru", 101, "one", "101 сервер"},
      {"ar", 0, "zero", "0 خادم"},         {"ar", 1, "one", "1 خادم"},
      {"ar", 2, "two", "2 خادمان"},        {"ar", 3, "few", "3 خوادم"},
      {"ar", 11, "many", "11 خادمًا"},      {"ar", 21, "many", "21 خادمًا"},
      {"ar", 100, "other", "100 خادم"},    {"ar", 101, "other", "101 خادم"},
  };
  for (const Row& row : rows) {
    const AppLocalizations& table = tableOf(QString::fromLatin1(row.code));
    EXPECT_EQ(table.pluralCategory(row.count), QLatin1String(row.category))
        << row.code << " " << row.count;
    EXPECT_EQ(table.plural(QStringLiteral("serverCount"), row.count), QString::fromUtf8(row.text))
        << row.code << " " << row.count;
  }
  // Russian 12 to 14 and 111 to 114 are "many", 22 to 24 "few"; Arabic 103 "few", 111 "many".
  EXPECT_EQ(tableOf(QStringLiteral("ru")).pluralCategory(12), QLatin1String("many"));
  EXPECT_EQ(tableOf(QStringLiteral("ru")).pluralCategory(114), QLatin1String("many"));
  EXPECT_EQ(tableOf(QStringLiteral("ru")).pluralCategory(24), QLatin1String("few"));
  EXPECT_EQ(tableOf(QStringLiteral("ar")).pluralCategory(103), QLatin1String("few"));
  EXPECT_EQ(tableOf(QStringLiteral("ar")).pluralCategory(111), QLatin1String("many"));
  for (const QString& code : kCodes) {
    EXPECT_EQ(tableOf(code).pluralKeys(), english().pluralKeys()) << code.toStdString();
  }
  EXPECT_THROW(english().plural(QStringLiteral("servers"), 2), std::out_of_range);
}

TEST(AppLocalizationsTest, AKeyNoTableHoldsIsAnError) {
  EXPECT_THROW(english().text("noSuchText"), std::out_of_range);
}

}  // namespace
}  // namespace tovi::app
