// The text tables: the four languages by code, the same keys and places in each, the error for
// any other code, and the values joined into a text.
#include "l10n/app_localizations.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <stdexcept>

namespace tovi::app {
namespace {

const QStringList kCodes = {QStringLiteral("ar"), QStringLiteral("en"), QStringLiteral("fa"),
                            QStringLiteral("ru")};

QSet<QString> placesOf(const QString& text) {
  static const QRegularExpression place(QStringLiteral("\\{[A-Za-z]+\\}"));
  QSet<QString> places;
  for (const auto& match : place.globalMatch(text)) places.insert(match.captured());
  return places;
}

TEST(AppLocalizationsTest, EachLanguageHasItsTable) {
  const std::pair<const char*, const char*> oks[] = {
      {"ar", "موافق"}, {"en", "OK"}, {"fa", "باشه"}, {"ru", "OK"}};
  for (const auto& [code, ok] : oks) {
    const AppLocalizations& table = lookupAppLocalizations(QString::fromLatin1(code));
    EXPECT_EQ(table.code(), QLatin1String(code));
    EXPECT_EQ(table.text(QStringLiteral("ok")), QString::fromUtf8(ok)) << code;
    EXPECT_TRUE(AppLocalizations::isSupported(QString::fromLatin1(code)));
  }
  EXPECT_EQ(&lookupAppLocalizations(QStringLiteral("fa")),
            &lookupAppLocalizations(QStringLiteral("fa")));
}

TEST(AppLocalizationsTest, AllTablesHoldTheSameKeysAndPlaces) {
  const AppLocalizations& english = lookupAppLocalizations(QStringLiteral("en"));
  ASSERT_FALSE(english.keys().isEmpty());
  for (const QString& code : kCodes) {
    const AppLocalizations& table = lookupAppLocalizations(code);
    ASSERT_EQ(table.keys(), english.keys()) << code.toStdString();
    for (const QString& key : english.keys()) {
      EXPECT_FALSE(table.text(key).isEmpty()) << code.toStdString() << " " << key.toStdString();
      EXPECT_EQ(placesOf(table.text(key)), placesOf(english.text(key)))
          << code.toStdString() << " " << key.toStdString();
    }
    EXPECT_EQ(table.texts().size(), english.keys().size());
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

TEST(AppLocalizationsTest, PersianKeepsItsZeroWidthNonJoiners) {
  const QString text = lookupAppLocalizations(QStringLiteral("fa")).text("preparingApp");
  EXPECT_EQ(text, QString::fromUtf8("در حال آماده\u200cسازی tovi-connect"));
  EXPECT_FALSE(text.contains(QString::fromUtf8("آمادهسازی")));
}

TEST(AppLocalizationsTest, ValuesGoInPlaceUnchanged) {
  const AppLocalizations& russian = lookupAppLocalizations(QStringLiteral("ru"));
  EXPECT_EQ(russian.text("fastestInCountry", {{"country", "Deutschland"}}),
            QString::fromUtf8("Самый быстрый в Deutschland"));
  const AppLocalizations& english = lookupAppLocalizations(QStringLiteral("en"));
  EXPECT_EQ(english.text("startingVpnForKeyMessage", {{"minutes", "10"}, {"sessions", "2"}}),
            QString::fromUtf8("Starting VPN for 10 min to get your key — 2 free session(s) left "
                              "today."));
  // A value is not searched for places itself.
  EXPECT_EQ(
      english.text("startingVpnForKeyMessage", {{"minutes", "{sessions}"}, {"sessions", "1"}}),
      QString::fromUtf8("Starting VPN for {sessions} min to get your key — 1 free "
                        "session(s) left today."));
  EXPECT_EQ(lookupAppLocalizations(QStringLiteral("fa"))
                .text("startingVpnForKeyMessage", {{"minutes", "10"}, {"sessions", "2"}}),
            QString::fromUtf8("VPN برای 10 دقیقه روشن می\u200cشود تا کلید خود را دریافت کنید — 2 "
                              "جلسه رایگان امروز باقی مانده است."));
}

TEST(AppLocalizationsTest, AKeyNoTableHoldsIsAnError) {
  EXPECT_THROW(lookupAppLocalizations(QStringLiteral("en")).text("noSuchText"), std::out_of_range);
}

}  // namespace
}  // namespace tovi::app
