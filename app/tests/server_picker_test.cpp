// The server picker's rules as tables: the flag code from a server's flag and country fields
// (every rule, and paths made only from matched letters), the grouping and ordering of the
// sheet, its initial choice from the selection mode, what each tap chooses, when OK may be
// pressed and what it hands on, the rows of the open cards, and the server card's texts over the
// real connection holder.
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "api_test_helpers.h"
#include "fake_backend.h"
#include "l10n/app_localizations.h"
#include "memory_preferences_store.h"
#include "memory_secure_store.h"
#include "providers/vpn_provider.h"
#include "qt_print.h"
#include "signed_in_backend.h"
#include "tovi/channel/channel_messenger.h"
#include "ui/server_picker/country_flag_resolver.h"
#include "ui/server_picker/server_picker_model.h"
#include "ui/server_picker/server_picker_state.h"
#include "ui/server_picker/server_selector_controller.h"
#include "ui/shared/screen_access_gate.h"
#include "ui/shared/snack_bar_service.h"
#include "utils/json_value.h"
#include "vpn_test_parts.h"

namespace tovi::app {
namespace {

using Servers = ServerPickerState::Servers;

// The group name the tests hand in for servers whose trimmed country is empty. A fixed English
// word keeps the expected orders independent of the translations; one test below passes translated
// words instead.
const QString kOther = QStringLiteral("Other");

// Builds a listed, available server with just the fields the picker reads. The default latency of
// 0 counts as unknown, so such a server's row reads "Specific server" and not "0 ms".
std::shared_ptr<VpnServer> Server(std::int64_t id, const QString& name, const QString& country,
                                  const QString& flag = QString(), std::int64_t latency = 0) {
  auto server = std::make_shared<VpnServer>();
  server->id = id;
  server->name = name;
  server->country = country;
  server->flag = flag;
  server->latency = latency;
  server->available = true;
  return server;
}

// Reduces the groups to their names in sheet order, so one comparison checks both how servers were
// grouped and how the groups were sorted.
QStringList Names(const std::vector<ServerPickerState::Group>& groups) {
  QStringList names;
  for (const auto& group : groups) names << group.name;
  return names;
}

// ---- the flag code ----

struct FlagCase {
  // UTF-8 bytes as the server would send them; the test decodes them with fromUtf8, so non-ASCII
  // cases reach the resolver as real characters.
  const char* flag;
  const char* country;
  // No value means that no rule may apply, which is a different expectation from an empty code.
  std::optional<const char*> code;
};

class CountryCodeTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(CountryCodeTest, GivesTheCodeOfTheFirstRuleThatApplies) {
  const FlagCase& c = GetParam();
  const std::optional<QString> code =
      CountryFlagResolver::countryCode(QString::fromUtf8(c.flag), QString::fromUtf8(c.country));
  // The two outcomes are compared separately so that a code given where none was expected can be
  // printed.
  if (c.code) {
    EXPECT_EQ(code, QString::fromUtf8(*c.code)) << c.flag << " / " << c.country;
  } else {
    // Dereferencing the code here is fine: the message after a gtest assertion is evaluated only
    // on failure, and this one fails only when the code has a value.
    EXPECT_EQ(code, std::nullopt) << c.flag << " / " << c.country << " gave "
                                  << code->toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, CountryCodeTest,
    ::testing::Values(
        // 1. Two regional indicators, whatever the country says; blanks around them.
        FlagCase{"\U0001F1E9\U0001F1EA", "", "de"},
        FlagCase{" \U0001F1EF\U0001F1F5 ", "Germany", "jp"},
        FlagCase{"\U0001F1E6\U0001F1FF", "", "az"},
        // One indicator, three, or one beside a letter: not rule 1; the country decides.
        FlagCase{"\U0001F1E9", "France", "fr"},
        FlagCase{"\U0001F1E9\U0001F1EA\U0001F1EB", "France", "fr"},
        FlagCase{"\U0001F1E9e", "", std::nullopt},
        // 2. The asset's name, with or without its folder, in any case.
        FlagCase{"assets/flags/DE.png", "", "de"}, FlagCase{"de.png", "", "de"},
        FlagCase{"ASSETS/FLAGS/nl.PNG", "", "nl"}, FlagCase{"gb-sct.png", "", "gb-sct"},
        FlagCase{"assets/flags/GB-ENG.png", "France", "gb-eng"},
        // Not the asset's shape: the country decides.
        FlagCase{"flags/de.png", "Italy", "it"}, FlagCase{"deu.png", "Italy", "it"},
        FlagCase{"de-en.png", "Italy", "it"}, FlagCase{"de.jpg", "Italy", "it"},
        // 3. Two letters in the flag, then in the country; uk is gb.
        FlagCase{"UK", "", "gb"}, FlagCase{"uk", "", "gb"}, FlagCase{"Fr", "Germany", "fr"},
        FlagCase{"", " SE ", "se"}, FlagCase{"GBR", "United Kingdom", "gb"},
        FlagCase{"GBR", "", std::nullopt}, FlagCase{"", "Uk", "gb"},
        // 4. The country's name, trimmed, in any case.
        FlagCase{"", "  Germany  ", "de"}, FlagCase{"", "UNITED ARAB EMIRATES", "ae"},
        FlagCase{"", "T\u00fcrkiye", "tr"}, FlagCase{"", "usa", "us"},
        FlagCase{"", "Hong Kong", "hk"}, FlagCase{"", "Deutschland", std::nullopt},
        FlagCase{"", "", std::nullopt},
        // Letters that only look like ASCII give nothing: the code is made of ASCII letters.
        FlagCase{"\u017Fe.png", "", std::nullopt}, FlagCase{"\u212Aa", "", std::nullopt},
        FlagCase{"\uFF24\uFF25", "", std::nullopt}));

// Outside text never reaches a path: only a code of the asset's shape makes one.
TEST(CountryFlagPathTest, IsMadeOnlyFromACodeOfTheAssetsShape) {
  // The two accepted shapes: two lower-case letters, and the same with a hyphenated part for a
  // region's flag.
  EXPECT_EQ(CountryFlagResolver::assetPath("de"), "assets/flags/de.png");
  EXPECT_EQ(CountryFlagResolver::assetPath("gb-sct"), "assets/flags/gb-sct.png");
  // Near misses of those shapes. "DE" is refused although countryCode reads it in any case,
  // because a path is made from the lower-case code that countryCode returns. "de-a/c" is as long
  // as "gb-sct", so a check of length and hyphen alone would let its slash through.
  for (const char* unsafe : {"", "d", "DE", "../de", "de/..", "..", "de.png", "d\u00e9", "de-",
                             "de-abcd", "a/b", "de-a/c"}) {
    EXPECT_EQ(CountryFlagResolver::assetPath(QString::fromUtf8(unsafe)), QString()) << unsafe;
  }
  // Built from a QChar because the table above holds C strings: a NUL there would end the text and
  // leave a plain "d". Comparing with QString() asks for an empty path, since Qt treats null and
  // empty strings as equal.
  EXPECT_EQ(CountryFlagResolver::assetPath(QStringLiteral("d") + QChar(0)), QString());
  // The country is empty here, so no later rule can supply a code and the result depends on the
  // flag text alone.
  for (const char* flag : {"../../etc/passwd.png", "assets/flags/../../x.png", "/de.png",
                           "assets/flags//de.png", "de.png/..", "..\\de.png"}) {
    EXPECT_EQ(CountryFlagResolver::countryCode(QString::fromUtf8(flag), QString()), std::nullopt)
        << flag;
  }
}

// ---- the sheet's groups ----

TEST(ServerPickerGroupingTest, GroupsByExactTrimmedCountryOrderedByLowerCaseCodePoints) {
  // Servers 1 and 2 share a group once blanks are trimmed, while 3 stays apart because grouping
  // heeds case. Servers 4 and 5 have no country after trimming and go to the "Other" group.
  const Servers servers = {Server(1, "b", "Germany"),
                           Server(2, "A", " Germany "),
                           Server(3, "x", "germany"),
                           Server(4, "y", ""),
                           Server(5, "z", "  "),
                           Server(6, "c", "\u00c5land"),
                           Server(7, "d", "Zambia"),
                           Server(8, "e", "austria"),
                           Server(9, "f", "\U0001D400-land"),
                           Server(10, "g", "\uFF21-land")};
  // "Germany" and "germany" tie in lower case and keep the order in which they were first listed.
  // U+00C5 lowers to U+00E5, which lies above "z" (U+007A), so that country comes after Zambia and
  // not beside "austria" as a dictionary would place it.
  const auto groups = ServerPickerState::groupServers(servers, kOther);
  // Lower case, then code point by code point: "other" sorts among the countries by its word;
  // U+1D400 (a surrogate pair) sorts after U+FF21 by code point, not by UTF-16 unit.
  EXPECT_EQ(Names(groups), (QStringList{"austria", "Germany", "germany", "Other", "Zambia",
                                        "\u00c5land", "\uFF21-land", "\U0001D400-land"}));
  // An assertion that stops the test, because the next lines index into this group.
  ASSERT_EQ(groups[1].servers.size(), 2u);
  EXPECT_EQ(groups[1].servers[0]->id, 2);  // "A" before "b"
  EXPECT_EQ(groups[1].servers[1]->id, 1);
  // The empty country and the one made of blanks ended up together.
  EXPECT_EQ(groups[3].servers.size(), 2u);
}

TEST(ServerPickerGroupingTest, OtherIsTheLanguagesWordAndSortsByIt) {
  // The same three servers are grouped under three words for "Other", so the word is the only
  // thing that can move the group.
  const Servers servers = {Server(1, "a", "Zambia"), Server(2, "b", ""), Server(3, "c", "Iran")};
  // Arabic and Cyrillic letters have higher code points than Latin ones, so with these words the
  // group lands after Zambia. The English word falls between Iran and Zambia, which shows that the
  // group has no fixed place at either end.
  const QString arabic = lookupAppLocalizations("ar").text("otherCountry");
  EXPECT_EQ(Names(ServerPickerState::groupServers(servers, arabic)),
            (QStringList{"Iran", "Zambia", arabic}));
  const QString russian = lookupAppLocalizations("ru").text("otherCountry");
  EXPECT_EQ(Names(ServerPickerState::groupServers(servers, russian)),
            (QStringList{"Iran", "Zambia", russian}));
  EXPECT_EQ(Names(ServerPickerState::groupServers(servers, kOther)),
            (QStringList{"Iran", "Other", "Zambia"}));
}

TEST(ServerPickerGroupingTest, NamesTiedInLowerCaseKeepTheListedOrder) {
  // The first three names are all "node" in lower case, so the sort has to be stable to keep 1, 2,
  // 3. Server 4 is listed last but must come first, which proves that a sort took place at all.
  const Servers servers = {Server(1, "Node", "de"), Server(2, "node", "de"),
                           Server(3, "NODE", "de"), Server(4, "a", "de")};
  const auto groups = ServerPickerState::groupServers(servers, kOther);
  std::vector<std::int64_t> ids;
  for (const auto& server : groups[0].servers) ids.push_back(server->id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{4, 1, 2, 3}));
}

TEST(ServerPickerGroupingTest, TheGroupsFlagIsTheFirstNonBlankOfTheListedOrder) {
  // Sorted by name the first German server would be 3, with "de.png". In listed order server 1 has
  // only blanks, so server 2 supplies the flag. Expecting the two indicators therefore tells the
  // listed order from the sorted one.
  const Servers servers = {Server(1, "z", "de", "  "),
                           Server(2, "y", "de", " \U0001F1E9\U0001F1EA "),
                           Server(3, "a", "de", "de.png"), Server(4, "a", "fr")};
  const auto groups = ServerPickerState::groupServers(servers, kOther);
  // The blanks around the flag are gone as well: the group holds the trimmed text.
  EXPECT_EQ(groups[0].flagText, "\U0001F1E9\U0001F1EA");
  // A group in which no server has a flag gets empty text, which leaves the country's name to
  // decide the code.
  EXPECT_EQ(groups[1].flagText, "");
}

// ---- the initial choice ----

struct InitialCase {
  const char* name;
  ServerSelectionMode mode;
  // nullptr: none.
  const char* storedCountry;
  // A pin is an id and may outlive its server: the table has one that is listed (3) and one that
  // isn't (99).
  std::optional<std::int64_t> pinned;
  bool automatic;
  // The expected country keeps the stored spelling, such as "GERMANY" or even two blanks; it isn't
  // replaced by the name of the matching group.
  std::optional<QString> country;
  std::optional<std::int64_t> server;
  // Names of the cards expected to be open, in the order of the sheet.
  QStringList open;
  bool ok;
};

// The fixture holds nothing; it only carries the table row to the test body.
class InitialChoiceTest : public ::testing::TestWithParam<InitialCase> {};

TEST_P(InitialChoiceTest, FollowsTheSelectionMode) {
  const InitialCase& c = GetParam();
  // Two groups differ only in case, so a stored country can match more than one card.
  const Servers servers = {Server(1, "a", "Germany"), Server(2, "b", "germany"),
                           Server(3, "c", "France")};
  ServerSelection selection;
  selection.mode = c.mode;
  // A null pointer leaves the field without a value, which the table treats differently from a
  // stored text of blanks.
  if (c.storedCountry) selection.selectedCountry = QString::fromUtf8(c.storedCountry);
  selection.manualPinnedServerId = c.pinned;
  const ServerPickerState state(servers, selection, kOther);
  EXPECT_EQ(state.automatic(), c.automatic) << c.name;
  EXPECT_EQ(state.selectedCountry(), c.country) << c.name;
  // A manual choice starts with its country expanded, in the stored spelling, whether or not a
  // card of that name exists. An automatic one starts with none.
  EXPECT_EQ(state.expandedCountry(), c.automatic ? std::nullopt : c.country) << c.name;
  // Compared through an optional id, so "no server" and "another server" both show up as
  // differences and a missing server is never dereferenced.
  EXPECT_EQ(state.selectedServer() ? std::optional(state.selectedServer()->id) : std::nullopt,
            c.server)
      << c.name;
  QStringList open;
  // Every group is asked, so a card that is open but shouldn't be fails the case just like one
  // that is wrongly closed.
  for (const auto& group : state.groups()) {
    if (state.isOpen(group.name)) open << group.name;
  }
  EXPECT_EQ(open, c.open) << c.name;
  EXPECT_EQ(state.okEnabled(), c.ok) << c.name;
}

// OK is enabled by the automatic choice, by a country that isn't blank, or by a listed server. Pin
// 99 finds no server, yet "France" still enables OK; pin 1 without a country enables it by the
// server alone; a country of two blanks and no pin does not. Automatic mode ignores a leftover
// country and pin altogether.
INSTANTIATE_TEST_SUITE_P(
    Modes, InitialChoiceTest,
    ::testing::Values(InitialCase{"automatic, even with a country and pin left over",
                                  ServerSelectionMode::automatic,
                                  "France",
                                  3,
                                  true,
                                  std::nullopt,
                                  std::nullopt,
                                  {},
                                  true},
                      InitialCase{
                          "manual country: chosen and every card of that name opened, any case",
                          ServerSelectionMode::manual,
                          "GERMANY",
                          std::nullopt,
                          false,
                          QStringLiteral("GERMANY"),
                          std::nullopt,
                          {"Germany", "germany"},
                          true},
                      InitialCase{"manual pinned server that is listed",
                                  ServerSelectionMode::manual,
                                  "France",
                                  3,
                                  false,
                                  QStringLiteral("France"),
                                  3,
                                  {"France"},
                                  true},
                      InitialCase{"manual pinned server no longer listed: its country, no server",
                                  ServerSelectionMode::manual,
                                  "France",
                                  99,
                                  false,
                                  QStringLiteral("France"),
                                  std::nullopt,
                                  {"France"},
                                  true},
                      InitialCase{"manual without a stored country: OK waits for a choice",
                                  ServerSelectionMode::manual,
                                  nullptr,
                                  std::nullopt,
                                  false,
                                  std::nullopt,
                                  std::nullopt,
                                  {},
                                  false},
                      InitialCase{"manual with a blank country: OK waits for a choice",
                                  ServerSelectionMode::manual,
                                  "  ",
                                  std::nullopt,
                                  false,
                                  QStringLiteral("  "),
                                  std::nullopt,
                                  {},
                                  false},
                      InitialCase{"manual with no country but a listed pin",
                                  ServerSelectionMode::manual,
                                  nullptr,
                                  1,
                                  false,
                                  std::nullopt,
                                  1,
                                  {},
                                  true}));

// ---- the taps and OK ----

struct TapCase {
  // Printed with each failed check, since a step list alone wouldn't show which rule broke.
  const char* name;
  // Steps on the state: "auto", "country:<N>", "server:<id>", "open:<N>", "close:<N>".
  QStringList taps;
  bool automatic;
  std::optional<QString> country;
  std::optional<std::int64_t> server;
  // Kept apart from the chosen country because the two part ways: closing a card clears the
  // expanded country but leaves the choice.
  std::optional<QString> expanded;
  bool ok;
};

class TapTest : public ::testing::TestWithParam<TapCase> {};

TEST_P(TapTest, ChoosesAndEnablesOk) {
  const TapCase& c = GetParam();
  // The ids run from 1 in list order, so the "server" step below can find a server at index id
  // minus one.
  const Servers servers = {Server(1, "a", "Germany"), Server(2, "b", "France"), Server(3, "c", "")};
  // A manual selection with nothing stored starts with no choice and OK disabled, so what each row
  // expects comes from its taps alone.
  ServerPickerState state(servers, {ServerSelectionMode::manual, std::nullopt, std::nullopt},
                          kOther);
  for (const QString& tap : c.taps) {
    // The text before the first colon is the step and the rest is its argument: "server:2" gives
    // "server" and "2". "auto" has no colon, so its argument is empty.
    const QString what = tap.section(':', 0, 0);
    const QString arg = tap.section(':', 1);
    if (what == "auto") state.chooseAutomatic();
    if (what == "country") state.chooseCountry(arg);
    if (what == "open") state.setOpen(arg, true);
    if (what == "close") state.setOpen(arg, false);
    if (what == "server") {
      const auto server = servers[static_cast<std::size_t>(arg.toInt() - 1)];
      // A server is chosen together with the name of its card, so this repeats the grouping rule:
      // the trimmed country, or the word for "Other" when nothing is left. Server 3 is chosen
      // under "Other".
      const QString country = server->country.trimmed();
      state.chooseServer(country.isEmpty() ? kOther : country, server);
    }
  }
  EXPECT_EQ(state.automatic(), c.automatic) << c.name;
  EXPECT_EQ(state.selectedCountry(), c.country) << c.name;
  EXPECT_EQ(state.selectedServer() ? std::optional(state.selectedServer()->id) : std::nullopt,
            c.server)
      << c.name;
  EXPECT_EQ(state.expandedCountry(), c.expanded) << c.name;
  EXPECT_EQ(state.okEnabled(), c.ok) << c.name;
  // The result is read even in the row where OK is disabled; there it must be manual with neither
  // a country nor a server.
  const ServerPickerResult result = state.result();
  EXPECT_EQ(result.automatic, c.automatic) << c.name;
  // An automatic result carries no leftovers: after "open:France", "server:2", "auto" both the
  // country and the server must be gone.
  if (c.automatic) {
    EXPECT_EQ(result.country, std::nullopt) << c.name;
    EXPECT_EQ(result.server, nullptr) << c.name;
  } else {
    EXPECT_EQ(result.country, c.country) << c.name;
    EXPECT_EQ(result.server ? std::optional(result.server->id) : std::nullopt, c.server) << c.name;
  }
}

// Opening a card is itself a choice: it selects that country's fastest server and drops a server
// chosen before. In "open:France", "open:Germany", "close:France" the second step moves choice and
// expanded country to Germany, so closing France finds another country expanded and clears
// nothing. Choosing a server doesn't expand its card, which is why "auto", "server:1" ends with
// Germany chosen and no expanded country.
INSTANTIATE_TEST_SUITE_P(
    Taps, TapTest,
    ::testing::Values(
        TapCase{"nothing chosen", {}, false, std::nullopt, std::nullopt, std::nullopt, false},
        TapCase{"opening a card chooses its fastest server",
                {"open:France"},
                false,
                "France",
                std::nullopt,
                "France",
                true},
        TapCase{"a server of the card",
                {"open:France", "server:2"},
                false,
                "France",
                2,
                "France",
                true},
        TapCase{"back to the country's fastest",
                {"open:France", "server:2", "country:France"},
                false,
                "France",
                std::nullopt,
                "France",
                true},
        TapCase{"closing keeps the choice",
                {"open:France", "server:2", "close:France"},
                false,
                "France",
                2,
                std::nullopt,
                true},
        TapCase{"closing another card leaves the open one's mark",
                {"open:France", "open:Germany", "close:France"},
                false,
                "Germany",
                std::nullopt,
                "Germany",
                true},
        TapCase{"fastest server clears every other choice",
                {"open:France", "server:2", "auto"},
                true,
                std::nullopt,
                std::nullopt,
                std::nullopt,
                true},
        TapCase{"a server after fastest",
                {"auto", "server:1"},
                false,
                "Germany",
                1,
                std::nullopt,
                true},
        TapCase{"a server without a country belongs to Other",
                {"server:3"},
                false,
                "Other",
                3,
                std::nullopt,
                true}));

TEST(ServerPickerChoiceTest, ACountryOrServerCountsAsChosenIgnoringCase) {
  // The first country has blanks and a capital, the second neither, so they form two cards that
  // match the same choice when case is ignored.
  const Servers servers = {Server(1, "a", " Germany "), Server(2, "b", "germany")};
  ServerPickerState state(servers, {ServerSelectionMode::manual, "GERMANY", std::nullopt}, kOther);
  // The stored "GERMANY" equals neither card's name exactly, yet both count as chosen.
  EXPECT_TRUE(state.countryChosen("Germany"));
  EXPECT_TRUE(state.countryChosen("germany"));
  state.chooseServer("Germany", servers[0]);
  // countryChosen stands for "the fastest of this country", so it turns false as soon as a
  // particular server is chosen there.
  EXPECT_FALSE(state.countryChosen("Germany"));
  // The server was chosen under "Germany" but is also found when asked for "germany"; for another
  // country the answer is null.
  EXPECT_EQ(state.chosenServerIn("germany"), servers[0]);
  EXPECT_EQ(state.chosenServerIn("France"), nullptr);
}

TEST(ServerPickerChoiceTest, OpenStatesAreFixedAtTheStartAndChangedOnlyByTheUser) {
  const Servers servers = {Server(1, "a", "Germany"), Server(2, "b", "France")};
  ServerPickerState state(servers, {ServerSelectionMode::manual, "France", std::nullopt}, kOther);
  // The open state comes from the stored country, before any tap.
  EXPECT_TRUE(state.isOpen("France"));
  // "Fastest server" forgets the expanded country, but the open card stays open.
  state.chooseAutomatic();
  EXPECT_TRUE(state.isOpen("France"));
  // Opening one card doesn't close another, so several can be open although only one country is
  // remembered as expanded.
  state.setOpen("Germany", true);
  EXPECT_TRUE(state.isOpen("France"));
  EXPECT_TRUE(state.isOpen("Germany"));
  state.setOpen("France", false);
  EXPECT_FALSE(state.isOpen("France"));
  // Germany was opened later and is the expanded country; closing France mustn't clear it.
  EXPECT_EQ(state.expandedCountry(), "Germany");
}

// ---- the sheet's rows ----

struct RowView {
  // The row's kind tells apart rows whose other fields may look alike, such as the automatic row
  // and a country's fastest row.
  ServerPickerModel::Kind kind;
  QString title;
  QString subtitle;
  // Marks the row that is the choice itself, which for a country is its fastest row.
  bool selected;
  // Marks the card that holds the choice: with France's fastest selected, it is France's country
  // row that is highlighted.
  bool highlighted;
  // True on the row that closes a card. A closed card is a single row, so its country row is also
  // the last one.
  bool last;
};

// Reads the model through its roles, as a view would, into plain values. The result is a snapshot:
// after a tap the rows have to be read again, because both the contents and the indexes may have
// changed.
std::vector<RowView> Rows(const ServerPickerModel& model) {
  std::vector<RowView> rows;
  for (int row = 0; row < model.rowCount(); ++row) {
    const QModelIndex index = model.index(row);
    rows.push_back(RowView{static_cast<ServerPickerModel::Kind>(
                               model.data(index, ServerPickerModel::KindRole).toInt()),
                           model.data(index, ServerPickerModel::TitleRole).toString(),
                           model.data(index, ServerPickerModel::SubtitleRole).toString(),
                           model.data(index, ServerPickerModel::SelectedRole).toBool(),
                           model.data(index, ServerPickerModel::HighlightedRole).toBool(),
                           model.data(index, ServerPickerModel::LastInGroupRole).toBool()});
  }
  return rows;
}

TEST(ServerPickerModelTest, OpenCardsListTheirFastestRowThenTheirServers) {
  using Kind = ServerPickerModel::Kind;
  // The latencies cover the three texts at once: 42 and 1 are shown as numbers, while 0 (Paris)
  // and 9999 (Lyon) give "Specific server".
  const Servers servers = {Server(1, "Berlin", "Germany", "", 42), Server(2, "Paris", "France"),
                           Server(3, "Lyon", "France", "", 9999),
                           Server(4, "Nice", "France", "", 1)};
  const AppLocalizations& en = lookupAppLocalizations("en");
  // The stored country opens France from the start, while Germany stays closed.
  ServerPickerModel model(
      ServerPickerState(servers, {ServerSelectionMode::manual, "France", std::nullopt}, kOther),
      en);
  const std::vector<RowView> rows = Rows(model);
  // One automatic row, then France with its fastest row and three servers, then the closed
  // Germany: 1 + 1 + 1 + 3 + 1 = 7. The test stops here on any other count, since it indexes the
  // rows below.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].kind, Kind::Automatic);
  EXPECT_EQ(rows[0].title, "Fastest server");
  EXPECT_FALSE(rows[0].selected);
  EXPECT_EQ(rows[1].kind, Kind::Country);
  EXPECT_EQ(rows[1].title, "France");
  EXPECT_EQ(rows[1].subtitle, "Fastest server in this country");
  // The country row is highlighted while the selection mark sits on the fastest row beneath it.
  EXPECT_TRUE(rows[1].highlighted);
  EXPECT_EQ(model.data(model.index(1), ServerPickerModel::BadgeRole).toString(), "3 Servers");
  EXPECT_EQ(rows[2].kind, Kind::CountryFastest);
  EXPECT_EQ(rows[2].title, "Fastest in France");
  EXPECT_TRUE(rows[2].selected);
  // Servers are sorted by name inside the card (Lyon, Nice, Paris), not by latency: Nice has 1 ms
  // and still comes second.
  EXPECT_EQ(rows[3].title, "Lyon");
  EXPECT_EQ(rows[3].subtitle, "Specific server");
  EXPECT_EQ(rows[4].title, "Nice");
  EXPECT_EQ(rows[4].subtitle, "1 ms");
  EXPECT_EQ(rows[5].title, "Paris");
  EXPECT_TRUE(rows[5].last);
  EXPECT_FALSE(rows[4].last);
  EXPECT_EQ(rows[6].title, "Germany");
  EXPECT_TRUE(rows[6].last);
  EXPECT_FALSE(rows[6].highlighted);

  // A server: the card's subtitle names it, the country row is no longer chosen.
  model.activate(5);
  // The subtitle of the country row follows the choice, from "Fastest server in this country" to
  // the server's name.
  EXPECT_EQ(Rows(model)[1].subtitle, "Paris");
  EXPECT_FALSE(Rows(model)[2].selected);
  EXPECT_TRUE(Rows(model)[5].selected);
  // Closing France, opening Germany: Germany's fastest is chosen.
  model.activate(1);
  // Activating the row of an open card closes it and removes its four inner rows: 7 - 4 = 3. The
  // count is checked before the next tap because Germany's index depends on it.
  ASSERT_EQ(model.rowCount(), 3);
  // Germany has moved up from row 6 to row 2 now that France is closed.
  model.activate(2);
  const std::vector<RowView> after = Rows(model);
  // Germany's card adds its fastest row and one server: 3 + 2 = 5.
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[2].title, "Germany");
  EXPECT_TRUE(after[2].highlighted);
  EXPECT_EQ(after[4].subtitle, "42 ms");
  // Paris was still chosen while France was closed; opening Germany replaces it with Germany's
  // fastest server, and the highlight leaves France.
  EXPECT_TRUE(after[3].selected);
  EXPECT_FALSE(after[1].highlighted);
}

TEST(ServerPickerModelTest, OkEndsOnceWithTheChoiceAndNotWhileDisabled) {
  const Servers servers = {Server(1, "a", "Germany")};
  ServerPickerModel model(
      ServerPickerState(servers, {ServerSelectionMode::manual, std::nullopt, std::nullopt}, kOther),
      lookupAppLocalizations("en"));
  // Counts the signal itself, because a second emission would be invisible in the stored result.
  int ended = 0;
  QObject::connect(&model, &ServerPickerModel::ended, [&] { ++ended; });
  // Nothing is chosen yet, so OK is disabled and this call must neither end the sheet nor store a
  // result.
  model.accept();
  EXPECT_FALSE(model.finished());
  // Row 0 is the automatic row, which enables OK.
  model.activate(0);
  model.accept();
  // A dismissal arriving after OK must not emit again or take back the result.
  model.dismiss();
  EXPECT_EQ(ended, 1);
  // Stops the test if there is no result, because the next line dereferences it.
  ASSERT_TRUE(model.result().has_value());
  EXPECT_TRUE(model.result()->automatic);
  model.activate(1);  // after the end, taps change nothing
  // Had the tap still worked, Germany's card would have opened and given 4 rows: automatic,
  // country, fastest and one server.
  EXPECT_EQ(model.rowCount(), 2);
}

TEST(ServerPickerModelTest, LatencyIsShownOnlyFrom1To9998Ms) {
  const AppLocalizations& en = lookupAppLocalizations("en");
  const AppLocalizations& fa = lookupAppLocalizations("fa");
  // Both edges are tested with their neighbours: 0 and 1 below, 9998 and 9999 above. Negative
  // values and those past 9999 are treated like unknown ones, too.
  const std::vector<std::pair<std::int64_t, QString>> cases = {
      {-1, "Specific server"},   {0, "Specific server"}, {1, "1 ms"},
      {250, "250 ms"},           {9998, "9998 ms"},      {9999, "Specific server"},
      {10000, "Specific server"}};
  for (const auto& [latency, text] : cases) {
    EXPECT_EQ(ServerPickerModel::latencyText(en, latency), text) << latency;
  }
  // A Persian text could be expected to carry Persian digits and a translated unit; the latency
  // keeps its plain form in each of these languages.
  EXPECT_EQ(ServerPickerModel::latencyText(fa, 250), "250 ms");  // ASCII digits
}

// ---- the server card's texts, over the real connection holder ----

struct CardCase {
  const char* name;
  ServerSelectionMode mode;
  // The stored country of the selection, which can differ from the current server's or be blank.
  std::optional<QString> country;
  // The test's current server has id 5, so a pin of 5 refers to it.
  std::optional<std::int64_t> pinned;
  // The current server's name and country; none: no current server.
  std::optional<std::pair<QString, QString>> current;
  QString title;
  QString subtitle;
  // The country handed on for the flag. It isn't trimmed, unlike the texts on the card: "France "
  // stays as it is.
  QString flagCountry;
};

class ServerCardTest : public ::testing::TestWithParam<CardCase> {};

TEST_P(ServerCardTest, SaysWhatIsCurrentAndHowItIsChosen) {
  const CardCase& c = GetParam();
  channel::ChannelMessenger messenger;
  VpnProvider vpn(testing::VpnTestParts(messenger));
  // The state is put straight into the connection holder, before the card is attached, so the card
  // has to read what is already there and can't rely on a later change signal.
  if (c.current) vpn._setCurrentServer(Server(5, c.current->first, c.current->second, "de.png"));
  vpn._setSelection(c.mode, c.country, c.pinned);
  ServerSelectorController card;
  card.setVpn(&vpn);
  EXPECT_EQ(card.title(), c.title) << c.name;
  EXPECT_EQ(card.subtitle(), c.subtitle) << c.name;
  EXPECT_EQ(card.country(), c.flagCountry) << c.name;
  // The flag text comes from the current server alone; with no current server it is empty and the
  // country is what remains to find a flag.
  EXPECT_EQ(card.flag(), c.current ? "de.png" : "") << c.name;
}

// The title is the current server's trimmed name, or "Fastest server" when there is none or it is
// blank. Manual mode without a pin says "Fastest in" with the stored country, falls back to the
// server's country when the stored one is missing or blank, and to "Fastest server" when neither
// is known. With a pin the subtitle is the country alone; without a current server it is empty,
// even though "France" is stored and still used for the flag.
INSTANTIATE_TEST_SUITE_P(
    Modes, ServerCardTest,
    ::testing::Values(
        CardCase{"automatic", ServerSelectionMode::automatic, std::nullopt, std::nullopt,
                 std::pair{QString(" Berlin 1 "), QString("Germany")}, "Berlin 1", "Fastest server",
                 "Germany"},
        CardCase{"no current server", ServerSelectionMode::automatic, std::nullopt, std::nullopt,
                 std::nullopt, "Fastest server", "Fastest server", ""},
        CardCase{"blank name", ServerSelectionMode::automatic, std::nullopt, std::nullopt,
                 std::pair{QString("  "), QString("Germany")}, "Fastest server", "Fastest server",
                 "Germany"},
        CardCase{"manual country", ServerSelectionMode::manual, "France", std::nullopt,
                 std::pair{QString("Paris"), QString("France ")}, "Paris", "Fastest in France",
                 "France "},
        CardCase{"manual without a stored country: the server's", ServerSelectionMode::manual,
                 std::nullopt, std::nullopt, std::pair{QString("Paris"), QString("France")},
                 "Paris", "Fastest in France", "France"},
        CardCase{"manual country, no current server", ServerSelectionMode::manual, "Japan",
                 std::nullopt, std::nullopt, "Fastest server", "Fastest in Japan", "Japan"},
        CardCase{"manual, nothing known", ServerSelectionMode::manual, std::nullopt, std::nullopt,
                 std::nullopt, "Fastest server", "Fastest server", ""},
        CardCase{"manual, a blank stored country: the server's", ServerSelectionMode::manual, " ",
                 std::nullopt, std::pair{QString("Paris"), QString("France")}, "Paris",
                 "Fastest in France", "France"},
        CardCase{"manual, a blank stored country and a server without one",
                 ServerSelectionMode::manual, "", std::nullopt,
                 std::pair{QString("Backup"), QString(" ")}, "Backup", "Fastest server", " "},
        CardCase{"pinned", ServerSelectionMode::manual, "France", 5,
                 std::pair{QString("Paris"), QString("France")}, "Paris", "France", "France"},
        CardCase{"pinned, no current server", ServerSelectionMode::manual, "France", 5,
                 std::nullopt, "Fastest server", "", "France"}));

TEST(ServerCardButtonTest, IsDisabledWhileBusyOrStarting) {
  channel::ChannelMessenger messenger;
  VpnProvider vpn(testing::VpnTestParts(messenger));
  ServerSelectorController card;
  // A card without a connection holder has nothing to act on, so its button is disabled.
  EXPECT_FALSE(card.buttonEnabled());
  card.setVpn(&vpn);
  EXPECT_TRUE(card.buttonEnabled());
  int changes = 0;
  // Connected after setVpn, so the button becoming enabled there isn't counted.
  QObject::connect(&card, &ServerSelectorController::buttonEnabledChanged, [&] { ++changes; });
  vpn._setStartInProgress(true);
  EXPECT_FALSE(card.buttonEnabled());
  vpn._setStartInProgress(false);
  vpn._setState(VpnViewState::connecting);
  EXPECT_FALSE(card.buttonEnabled());
  // Reaching the connected state enables the button again, so the switching step that follows
  // starts from enabled and is tested by itself.
  vpn._setState(VpnViewState::connected);
  vpn._setSwitchingServer(true);
  EXPECT_FALSE(card.buttonEnabled());
  vpn._setSwitchingServer(false);
  EXPECT_TRUE(card.buttonEnabled());
  // Three causes, each turning the button off and on again: starting, connecting, switching. Fewer
  // signals would leave a bound view stale, and more would mean signals without a change.
  EXPECT_EQ(changes, 6);
}

// ---- the road from the button to the connection manager, and its failures ----

constexpr TimeScale kFast{0.05};
// Shared by the fake replies and the request counts, so a check for "nothing was asked" looks at
// the same path that the replies are set for.
constexpr char kServersPath[] = "/api/vpn/servers";
constexpr char kAccessPath[] = "/api/device/access-status";

struct FlowCase {
  const char* name;
  // The backend's server list reply (status, body); the access status reply.
  int serversStatus;
  // The JSON body is read by the real API service, so parsing is part of each case.
  std::string serversBody;
  int accessStatus;
  std::string accessBody;
  // Whether the card is given its access gate. Without one it must stop after the sheet and not
  // start unchecked.
  bool withGate;
  // The snack bar the card shows at the end; empty: none.
  QString snack;
  // The sheet was shown; the access was asked; the connection manager was asked.
  bool sheet;
  // Counted over POST and GET requests to the access path.
  bool asked;
  // Seen from the connection manager's switching signal, not from a successful connection.
  bool applied;
};

// The body of a server list reply with one server. It is written with the record's own toJson, so
// the field names match what the reader expects.
std::string ServersBody(bool available) {
  VpnServer server;
  server.id = 1;
  server.name = QStringLiteral("Closed");
  server.host = QStringLiteral("127.0.0.1");
  // A closed port on the loopback host makes reaching the server fail without any outside network,
  // so an applied choice ends in an error the test can foresee.
  server.port = testing::ClosedPort();
  server.country = QStringLiteral("Germany");
  // With false the list loads correctly but offers nothing to choose, so the sheet never appears.
  server.available = available;
  return encodeJson(Json{{"servers", Json::array({server.toJson()})}}).toStdString();
}

class ServerCardFlowTest : public ::testing::TestWithParam<FlowCase> {
 protected:
  ServerCardFlowTest() {
    // Every wait in these parts is shortened by the scale; the stores and the API service are then
    // replaced before the provider takes the parts over.
    VpnProvider::Parts parts = testing::VpnTestParts(messenger_, kFast);
    parts.preferences = std::make_shared<testing::MemoryPreferencesStore>();
    parts.secureStore = std::make_shared<testing::MemorySecureStore>();
    parts.apiService = session_.Api();
    // Internet is always reported as present, so no case stops at the offline check and each
    // failure comes from the reply set for it.
    parts.hasInternet = []() -> QCoro::Task<bool> { co_return true; };
    vpn_ = std::make_unique<VpnProvider>(std::move(parts));
    // Built after the provider, because it takes the provider's access pass. Its API service is
    // made by a callback that reads the session, so the session has to outlive the gate.
    gate_ = std::make_unique<ScreenAccessGate>(std::make_shared<VpnAccessGate>(
        vpn_->accessPass(), []() -> QCoro::Task<QString> { co_return QStringLiteral("dev"); },
        [](std::shared_ptr<ScreenContext>) {},
        [this] { return std::make_unique<ApiService>(session_.auth, session_.online, kFast); },
        kFast));
    // The card gets its provider and snack bars here, but not the gate: each test decides on that.
    card_.setVpn(vpn_.get());
    card_.setSnackBars(&snackBars_);
  }

  // Members are destroyed in reverse order, so the card goes first, before the snack bars, gate
  // and provider it points to, and the session and messenger go last. Keep this order when adding
  // members.
  testing::SignedInBackend session_{kFast};
  channel::ChannelMessenger messenger_;
  std::unique_ptr<VpnProvider> vpn_;
  std::unique_ptr<ScreenAccessGate> gate_;
  SnackBarService snackBars_{kFast};
  ServerSelectorController card_;
};

// Each case chooses "Fastest server" and presses OK when the sheet shows. The one server is
// unreachable, so an applied choice ends in the connection manager's own error text.
TEST_P(ServerCardFlowTest, ShowsEachFailureAndGoesNoFurther) {
  const FlowCase& c = GetParam();
  // The access reply is set for both methods, so the case doesn't depend on which of them the gate
  // uses.
  session_.backend.SetReply("GET", kServersPath, tools::FakeReply{c.serversStatus, c.serversBody});
  session_.backend.SetReply("POST", kAccessPath, tools::FakeReply{c.accessStatus, c.accessBody});
  session_.backend.SetReply("GET", kAccessPath, tools::FakeReply{c.accessStatus, c.accessBody});
  if (c.withGate) card_.setAccessGate(gate_.get());
  bool sheet = false;
  // The signal fires when the sheet appears and again when it goes, hence the null check. The
  // handler runs inside the signal, so the choice is made and accepted before the card's flow
  // continues.
  QObject::connect(&card_, &ServerSelectorController::pickerChanged, [&] {
    if (ServerPickerModel* picker = card_.picker()) {
      sheet = true;
      picker->activate(0);
      picker->accept();
    }
  });
  // Counts changes because the flag itself is false again by the time the flow has ended; a check
  // at the end would miss a switch that was tried and failed.
  int switches = 0;
  QObject::connect(vpn_.get(), &VpnProvider::switchingServerChanged, [&] { ++switches; });

  // Runs the whole road to its end, so the checks below see the final state and not one in
  // between.
  testing::Await(card_.selectServer());
  EXPECT_EQ(snackBars_.text(), c.snack) << c.name;
  // The message floats exactly when there is one.
  EXPECT_EQ(snackBars_.floating(), !c.snack.isEmpty()) << c.name;
  EXPECT_EQ(sheet, c.sheet) << c.name;
  const std::size_t asked = session_.backend.Requests("POST", kAccessPath).size() +
                            session_.backend.Requests("GET", kAccessPath).size();
  // Compared as a yes or no, since the number of access requests isn't part of the rule.
  EXPECT_EQ(asked > 0, c.asked) << c.name;
  EXPECT_EQ(switches > 0, c.applied) << c.name;
  // However the road ends, the card has to be usable again: not loading, with no sheet left behind
  // and the button enabled.
  EXPECT_FALSE(card_.loadingServers()) << c.name;
  EXPECT_EQ(card_.picker(), nullptr) << c.name;
  EXPECT_TRUE(card_.buttonEnabled()) << c.name;
}

const std::string kAllowed = R"({"can_start":true,"reason":"ok"})";

// The card goes while its sheet is open: the sheet ends without a result and nothing is asked
// or shown for the card any more.
TEST_F(ServerCardFlowTest, TheCardGoingWhileTheSheetIsOpenEndsTheRoad) {
  session_.backend.SetReply("GET", kServersPath, tools::FakeReply{200, ServersBody(true)});
  session_.backend.SetReply("POST", kAccessPath, tools::FakeReply{200, kAllowed});
  // A card of its own on the heap, so it can be destroyed in the middle of the flow; the fixture's
  // card stays out of this test.
  auto card = std::make_unique<ServerSelectorController>();
  card->setVpn(vpn_.get());
  card->setSnackBars(&snackBars_);
  card->setAccessGate(gate_.get());
  // The task is kept and not awaited yet, because the flow now has to stop at the open sheet while
  // the test goes on.
  QCoro::Task<void> flow = card->selectServer();
  // The list arrives through the event loop, so the sheet shows up only after some waiting. The
  // test can't go on without it.
  ASSERT_TRUE(testing::WaitUntil([&] { return card->picker() != nullptr; }));
  // A QPointer becomes null when its object is destroyed, which lets the test look at the sheet
  // after the card has gone; a raw pointer would dangle.
  QPointer<ServerPickerModel> sheet = card->picker();
  // A valid choice is made but not confirmed. It must not be taken as the answer when the card
  // goes.
  sheet->activate(0);
  card.reset();
  // The flow has to finish even though its card no longer exists; one that waited for the sheet
  // for ever would hang here.
  testing::Await(std::move(flow));
  // The sheet may be deleted a little later by the event loop, so it gets up to a second before
  // the check.
  testing::WaitUntil([&] { return sheet.isNull(); }, std::chrono::seconds(1));
  EXPECT_TRUE(sheet.isNull());
  EXPECT_TRUE(session_.backend.Requests("POST", kAccessPath).empty());
  EXPECT_FALSE(vpn_->switchingServer());
  EXPECT_FALSE(snackBars_.visible());
}

// The rows go further along the road one by one: list, sheet, access check, connection manager. A
// refusal shows the gate's own message, while a failed access request shows the general connect
// error. Without a gate the sheet is shown but nothing is asked. Only the last row reaches the
// connection manager, whose text replaces the card's. U+2068 and U+2069 isolate the inserted
// message, so its writing direction can't disturb the sentence around it.
INSTANTIATE_TEST_SUITE_P(
    Failures, ServerCardFlowTest,
    ::testing::Values(
        FlowCase{"the list fails: the text and the backend's message", 500, "{}", 200, kAllowed,
                 true,
                 "Unable to load VPN servers. \u2068Something went wrong. Please wait and try "
                 "again.\u2069",
                 false, false, false},
        FlowCase{"no available server", 200, ServersBody(false), 200, kAllowed, true,
                 "No VPN servers are currently available.", false, false, false},
        FlowCase{"access refused: the gate's denial, nothing applied", 200, ServersBody(true), 200,
                 R"({"can_start":false,"reason":"no_plan","message":"A plan is needed."})", true,
                 "A plan is needed.", true, true, false},
        FlowCase{"the access request fails", 200, ServersBody(true), 500, "{}", true,
                 "Unable to connect to the selected VPN server.", true, true, false},
        FlowCase{"no gate: no start without the check", 200, ServersBody(true), 200, kAllowed,
                 false, "Unable to connect to the selected VPN server.", true, false, false},
        FlowCase{"applied, but no server answers: the connection manager's text", 200,
                 ServersBody(true), 200, kAllowed, true,
                 "No reachable VPN server is currently available.", true, true, true}));

// The home's account, a map as QML holds it, reaches the connection manager as the record.
TEST(ServerCardUserTest, TheHomesMapBecomesTheRecord) {
  User user;
  user.id = 42;
  user.name = QStringLiteral("Ada");
  user.code = QStringLiteral("ABC123");
  // More than 32 bits can hold, so a narrowing anywhere on the way through JSON and the variant
  // map would break the comparison below.
  user.trafficLimit = 5000000000;
  ServerSelectorController card;
  // Goes through real JSON text to get the same kinds of variants that a parsed map holds, instead
  // of a map written by hand with exact C++ types.
  card.setUserValue(QJsonDocument::fromJson(encodeJson(user.toJson())).object().toVariantMap());
  ASSERT_TRUE(card.user().has_value());
  EXPECT_EQ(*card.user(), user);
  // An invalid variant, which is what QML's undefined arrives as, clears the account instead of
  // leaving the previous one.
  card.setUserValue(QVariant());
  EXPECT_FALSE(card.user().has_value());
}

TEST(ServerCardFlowGuardTest, NothingHappensWhileTheConnectionManagerIsBusy) {
  testing::SignedInBackend session(kFast);
  channel::ChannelMessenger messenger;
  // Built by hand without a gate or snack bars: the flow has to end before it would need either.
  VpnProvider::Parts parts = testing::VpnTestParts(messenger, kFast);
  parts.preferences = std::make_shared<testing::MemoryPreferencesStore>();
  parts.secureStore = std::make_shared<testing::MemorySecureStore>();
  parts.apiService = session.Api();
  VpnProvider vpn(std::move(parts));
  ServerSelectorController card;
  card.setVpn(&vpn);
  // The first of two busy states: a start that is under way while the view state is still
  // unchanged.
  vpn._setStartInProgress(true);
  testing::Await(card.selectServer());
  vpn._setStartInProgress(false);
  // The second busy state comes from the view state alone, after the start flag has been cleared,
  // so each guard is tested without the other.
  vpn._setState(VpnViewState::disconnecting);
  testing::Await(card.selectServer());
  // Checked once after both attempts: the list is the road's first request, so if it was never
  // fetched, neither attempt got past the guard.
  EXPECT_TRUE(session.backend.Requests("GET", kServersPath).empty());
  EXPECT_FALSE(card.loadingServers());
}

}  // namespace
}  // namespace tovi::app
