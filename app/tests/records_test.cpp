// The records' reading rules, defaults and key orders.
#include <gtest/gtest.h>

#include "exceptions/type_error.h"
#include "model/auth_response.h"
#include "model/plan.h"
#include "model/user.h"
#include "model/user_subscription.h"
#include "model/vpn_server.h"

namespace tovi::app {
namespace {

// Reads small JSON texts into the account, plan, subscription and server records and pins, key by
// key, which odd values are converted, which fall back to a default and which throw TypeError. The
// rules differ between records and even between keys of one record, so a reader changed for one
// key should not be shared with another before its cases here are compared. Complete records are
// also written with toJson, read back and compared, and the order of the written keys is held
// against a fixed list. The tests share no state beyond two small helpers.
Json Parse(const char* text) {
  return Json::parse(text);
}

// Lists the keys in the order the object yields them. The expected lists are not alphabetical, so
// they match only while Json keeps insertion order. The names are copied, so the result stays
// valid when the argument is a temporary such as full.toJson().
std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A missing code is an absent value, whereas missing uuid, name and email become empty texts. The
// id itself has no default: the strict cases below show that an empty object throws.
TEST(UserTest, OnlyIdGivesDefaults) {
  const User user = User::fromJson(Parse(R"({"id":7})"));
  EXPECT_EQ(user.id, 7);
  EXPECT_TRUE(user.uuid.isEmpty());
  EXPECT_TRUE(user.name.isEmpty());
  EXPECT_TRUE(user.email.isEmpty());
  EXPECT_FALSE(user.code);
  EXPECT_FALSE(user.active);
  EXPECT_FALSE(user.isAdmin);
  EXPECT_FALSE(user.trafficUsed);
  EXPECT_FALSE(user.planId);
  EXPECT_FALSE(user.subscriptionCanceledAt);
}

// The json member is pasted unquoted after the key, so a row that means JSON text must bring its
// own quotes: "0" is the number zero, "\"0\"" the one-character text.
struct FlagCase {
  const char* json;
  bool active;
};

class UserFlagTest : public ::testing::TestWithParam<FlagCase> {};

// For the number zero the text parsed is {"id":1,"active":0}; the id is there because User refuses
// to be read without one.
TEST_P(UserFlagTest, ZeroIsFalse) {
  const std::string text = std::string(R"({"id":1,"active":)") + GetParam().json + "}";
  EXPECT_EQ(User::fromJson(Json::parse(text)).active, GetParam().active) << GetParam().json;
}

// Only zero in either number form, null and false switch the flag off. The texts "0" and "false"
// count as true, and so does an empty array, because their content is not looked at.
INSTANTIATE_TEST_SUITE_P(Values, UserFlagTest,
                         ::testing::Values(FlagCase{"0", false}, FlagCase{"0.0", false},
                                           FlagCase{"null", false}, FlagCase{"false", false},
                                           FlagCase{"1", true}, FlagCase{"\"0\"", true},
                                           FlagCase{"\"false\"", true}, FlagCase{"true", true},
                                           FlagCase{"[]", true}));

// A numeric code is turned into its text, 1.5 becoming "1.5", but the same leniency is not given
// to name, where 5 throws.
TEST(UserTest, LenientAndStrictKeys) {
  EXPECT_EQ(User::fromJson(Parse(R"({"id":1,"code":12345})")).code, QStringLiteral("12345"));
  EXPECT_EQ(User::fromJson(Parse(R"({"id":1,"code":1.5})")).code, QStringLiteral("1.5"));
  EXPECT_TRUE(User::fromJson(Parse(R"({"id":1,"is_admin":1})")).isAdmin);
  // Each text breaks one rule. The id 7.0 is refused although its value is whole, because the JSON
  // parser keeps it as a floating-point number and not as an integer.
  for (const char* bad :
       {R"({"id":"7"})", R"({})", R"({"id":7.0})", R"({"id":1,"name":5})",
        R"({"id":1,"traffic_used":"5"})", R"({"id":1,"plan_id":1.5})", R"({"id":1,"uuid":true})"}) {
    EXPECT_THROW(User::fromJson(Parse(bad)), TypeError) << bad;
  }
}

TEST(UserTest, RoundTripKeepsEveryFieldAndKeyOrder) {
  // The values "r" and "c" are no dates, yet they must be accepted and come back unchanged: the
  // subscription times are carried as plain text and not parsed.
  const User user = User::fromJson(Parse(R"({"id":3,"uuid":"u-1","code":"C0DE","name":"Ана",
      "email":"a@b.c","active":true,"is_admin":false,"traffic_used":5,"traffic_limit":null,
      "subscription":"active","plan_id":2,"stripe_customer_id":"cus","stripe_subscription_id":"sub",
      "subscription_started_at":"2025-01-01T00:00:00Z","subscription_ends_at":null,
      "subscription_renewed_at":"r","subscription_canceled_at":"c"})"));
  const Json json = user.toJson();
  EXPECT_EQ(User::fromJson(json), user);
  EXPECT_EQ(Keys(json),
            (std::vector<std::string>{"id", "uuid", "code", "name", "email", "active", "is_admin",
                                      "traffic_used", "traffic_limit", "subscription", "plan_id",
                                      "stripe_customer_id", "stripe_subscription_id",
                                      "subscription_started_at", "subscription_ends_at",
                                      "subscription_renewed_at", "subscription_canceled_at"}));
  EXPECT_TRUE(json["traffic_limit"].is_null());
  // The comparison above cannot prove this: a flag written as 1 would also be read back as true.
  EXPECT_TRUE(json["active"].is_boolean());
}

TEST(AuthResponseTest, TokenMustBeTextAndUserAnObject) {
  EXPECT_EQ(AuthResponse::fromJson(Parse(R"({"accessToken":"t","user":{"id":9}})")).user.id, 9);
  // The last text has a well-formed outer object and a bad id inside user; the nested failure must
  // reach the caller as the same TypeError.
  for (const char* bad : {R"({"accessToken":5,"user":{"id":9}})", R"({"user":{"id":9}})",
                          R"({"accessToken":"t","user":[1]})", R"({"accessToken":"t"})",
                          R"({"accessToken":"t","user":{"id":"9"}})"}) {
    EXPECT_THROW(AuthResponse::fromJson(Parse(bad)), TypeError) << bad;
  }
}

// An id of std::nullopt means the plan was read without an exception but its id could not be used,
// unlike User, where a bad id throws.
struct PlanIdCase {
  const char* json;
  std::optional<std::int64_t> id;
};

class PlanIdTest : public ::testing::TestWithParam<PlanIdCase> {};

TEST_P(PlanIdTest, IdIsReadFromItsTextForm) {
  const std::string text = std::string(R"({"id":)") + GetParam().json + "}";
  EXPECT_EQ(Plan::fromJson(Json::parse(text)).id, GetParam().id) << GetParam().json;
}

// The number 12 and the text "12" give the same id. 12.0 has the text form "12.0", which is not a
// whole number, so the id is left absent and not rounded to 12.
INSTANTIATE_TEST_SUITE_P(Values, PlanIdTest,
                         ::testing::Values(PlanIdCase{"12", 12}, PlanIdCase{"\"12\"", 12},
                                           PlanIdCase{"12.0", std::nullopt},
                                           PlanIdCase{"\"x\"", std::nullopt},
                                           PlanIdCase{"null", std::nullopt},
                                           PlanIdCase{"true", std::nullopt}));

// Texts are lenient here and numbers strict: key 5 becomes "5" and a null name becomes empty, but
// a price given as "100" throws. A missing price or device count is 0.
TEST(PlanTest, DefaultsTextFormsAndStrictNumbers) {
  const Plan plan = Plan::fromJson(Parse(R"({"key":5,"name":null,"currency":"USD"})"));
  EXPECT_FALSE(plan.id);
  EXPECT_EQ(plan.key, QStringLiteral("5"));
  // Qt treats a null and an empty QString as equal, so either passes.
  EXPECT_EQ(plan.name, QString());
  EXPECT_EQ(plan.priceCents, 0);
  EXPECT_EQ(plan.devicesNumber, 0);
  EXPECT_THROW(Plan::fromJson(Parse(R"({"price_cents":"100"})")), TypeError);
  EXPECT_THROW(Plan::fromJson(Parse(R"({"traffic_limit":1.5})")), TypeError);

  const Plan full = Plan::fromJson(Parse(R"({"id":1,"key":"m","name":"Monthly","price_cents":499,
      "currency":"USD","interval":"month","stripe_price_id":"p","traffic_limit":1073741824,
      "devices_number":3})"));
  // All keys hold values other than the defaults, so one that toJson left out or misspelled would
  // come back as a default and break the equality.
  EXPECT_EQ(Plan::fromJson(full.toJson()), full);
  EXPECT_EQ(Keys(full.toJson()),
            (std::vector<std::string>{"id", "key", "name", "price_cents", "currency", "interval",
                                      "stripe_price_id", "traffic_limit", "devices_number"}));
}

// The second text shows that user_id is required; the other two carry it, so that only notes or
// price_cents can be the cause of the throw.
TEST(UserSubscriptionTest, RulesAndKeyOrder) {
  EXPECT_THROW(UserSubscription::fromJson(Parse(R"({"id":1,"user_id":2,"notes":5})")), TypeError);
  EXPECT_THROW(UserSubscription::fromJson(Parse(R"({"id":1})")), TypeError);
  EXPECT_THROW(UserSubscription::fromJson(Parse(R"({"id":1,"user_id":2,"price_cents":"1"})")),
               TypeError);
  const UserSubscription entry = UserSubscription::fromJson(
      Parse(R"({"id":1,"user_id":2,"plan_id":3,"plan_name":"Monthly","payment_type":"card",
               "notes":null})"));
  EXPECT_EQ(entry.paymentType, QStringLiteral("card"));
  EXPECT_FALSE(entry.notes);
  const Json json = entry.toJson();
  EXPECT_EQ(UserSubscription::fromJson(json), entry);
  // Six keys were read but fourteen are written: toJson also puts out the fields that had no
  // value. The payment type comes last, wherever it stood in the input.
  EXPECT_EQ(Keys(json), (std::vector<std::string>{
                            "id", "user_id", "plan_id", "plan_name", "subscription", "started_at",
                            "ends_at", "price_cents", "currency", "traffic_limit",
                            "stripe_subscription_id", "stripe_price_id", "notes", "payment_type"}));
}

// The id is given as text and still read as 12, which User would refuse.
TEST(VpnServerTest, OnlyIdGivesDefaults) {
  const VpnServer server = VpnServer::fromJson(Parse(R"({"id":"12"})"));
  EXPECT_EQ(server.id, 12);
  EXPECT_EQ(server.port, 0);
  EXPECT_EQ(server.xhttpPath, QStringLiteral("/xhttp"));
  EXPECT_EQ(server.xhttpMode, QStringLiteral("auto"));
  EXPECT_TRUE(server.host.isEmpty());
  EXPECT_TRUE(server.serverPaymentType.isEmpty());
  EXPECT_FALSE(server.available);
  EXPECT_FALSE(server.allowFragmentFallback);
  EXPECT_FALSE(server.xhttpEnabled);
}

// Each row brings its own predicate because the rows look at different fields. A failure can print
// only the JSON, so that text has to identify the case.
struct ServerCase {
  const char* json;
  std::function<bool(const VpnServer&)> check;
};

class VpnServerLenientTest : public ::testing::TestWithParam<ServerCase> {};

// The rows carry no id, so these reads also show that a server without one does not throw.
TEST_P(VpnServerLenientTest, Reads) {
  EXPECT_TRUE(GetParam().check(VpnServer::fromJson(Json::parse(GetParam().json))))
      << GetParam().json;
}

// Three rules meet here. The port goes by its text form: "443" is read, 443.0 is not and gives 0.
// The available flag goes by value: true, 1 and 1.0 count, 2 and the text "1" do not. The
// xhttp_enabled flag goes by text, ignoring case: "TRUE", 1 and "1" count, but 1.0 does not. For
// xhttp_path, null brings the default while an empty text is kept.
INSTANTIATE_TEST_SUITE_P(
    Values, VpnServerLenientTest,
    ::testing::Values(
        ServerCase{R"({"port":443.0})", [](const VpnServer& s) { return s.port == 0; }},
        ServerCase{R"({"port":"443"})", [](const VpnServer& s) { return s.port == 443; }},
        ServerCase{R"({"port":"x"})", [](const VpnServer& s) { return s.port == 0; }},
        ServerCase{R"({"port":true})", [](const VpnServer& s) { return s.port == 0; }},
        ServerCase{R"({"available":"1"})", [](const VpnServer& s) { return !s.available; }},
        ServerCase{R"({"available":1})", [](const VpnServer& s) { return s.available; }},
        ServerCase{R"({"available":1.0})", [](const VpnServer& s) { return s.available; }},
        ServerCase{R"({"available":2})", [](const VpnServer& s) { return !s.available; }},
        ServerCase{R"({"available":true})", [](const VpnServer& s) { return s.available; }},
        ServerCase{R"({"xhttp_enabled":"TRUE"})",
                   [](const VpnServer& s) { return s.xhttpEnabled; }},
        ServerCase{R"({"xhttp_enabled":1})", [](const VpnServer& s) { return s.xhttpEnabled; }},
        ServerCase{R"({"xhttp_enabled":2})", [](const VpnServer& s) { return !s.xhttpEnabled; }},
        ServerCase{R"({"xhttp_enabled":"1"})", [](const VpnServer& s) { return s.xhttpEnabled; }},
        ServerCase{R"({"xhttp_enabled":1.0})", [](const VpnServer& s) { return !s.xhttpEnabled; }},
        ServerCase{R"({"allow_fragment_fallback":"yes"})",
                   [](const VpnServer& s) { return !s.allowFragmentFallback; }},
        ServerCase{
            R"({"xhttp_path":"","xhttp_mode":""})",
            [](const VpnServer& s) { return s.xhttpPath.isEmpty() && s.xhttpMode.isEmpty(); }},
        ServerCase{R"({"xhttp_path":null})",
                   [](const VpnServer& s) { return s.xhttpPath == QStringLiteral("/xhttp"); }},
        ServerCase{R"({"name":42,"flag":true})",
                   [](const VpnServer& s) {
                     return s.name == QStringLiteral("42") && s.flag == QStringLiteral("true");
                   }},
        ServerCase{R"({"latency":35})", [](const VpnServer& s) { return s.latency == 35; }},
        ServerCase{R"({"latency":null})", [](const VpnServer& s) { return s.latency == 0; }}));

// Stricter than the port: "35" throws where a port of "443" is read, and 3.5 is refused, not
// rounded. Only null falls back to 0, as a row above shows.
TEST(VpnServerTest, LatencyMustBeWhole) {
  EXPECT_THROW(VpnServer::fromJson(Parse(R"({"latency":"35"})")), TypeError);
  EXPECT_THROW(VpnServer::fromJson(Parse(R"({"latency":3.5})")), TypeError);
}

// The fields are set directly and not parsed, so a value lost in writing or in reading shows up as
// a difference. They avoid the defaults for that reason, for example "/p" in place of "/xhttp" and
// "packet-up" in place of "auto". A new field needs a value here, a higher count and a place in
// the key list.
TEST(VpnServerTest, RoundTripOfAllKeys) {
  VpnServer server;
  server.id = 4;
  server.name = QStringLiteral("Frankfurt ✓");
  server.host = QStringLiteral("de.example.net");
  server.port = 443;
  server.type = QStringLiteral("vless");
  server.certDomain = QStringLiteral("cd");
  server.fingerprint = QStringLiteral("chrome");
  server.publicKey = QStringLiteral("pk");
  server.shortId = QStringLiteral("sid");
  server.country = QStringLiteral("Germany");
  server.flag = QStringLiteral("🇩🇪");
  server.latency = 9999;
  server.serverPaymentType = QStringLiteral("premium");
  server.trafficUsed = 10;
  server.trafficLimit = 20;
  server.available = true;
  server.sni = QStringLiteral("sni");
  server.uuid = QStringLiteral("uuid");
  server.ptype = QStringLiteral("tcp");
  server.security = QStringLiteral("reality");
  server.flow = QStringLiteral("flow");
  server.encryption = QStringLiteral("none");
  server.allowFragmentFallback = true;
  server.xhttpEnabled = true;
  server.xhttpHost = QStringLiteral("xh");
  server.xhttpPort = 8443;
  server.xhttpPath = QStringLiteral("/p");
  server.xhttpMode = QStringLiteral("packet-up");
  server.xhttpSecurity = QStringLiteral("tls");
  server.xhttpSni = QStringLiteral("xs");
  server.xhttpAlpn = QStringLiteral("h2");
  server.xhttpPin = QStringLiteral("pin");
  server.xhttpFingerprint = QStringLiteral("firefox");
  const Json json = server.toJson();
  ASSERT_EQ(json.size(), 33u);
  EXPECT_EQ(VpnServer::fromJson(json), server);
  // This second trip goes through encoded text, which the first one skips, so the check mark in
  // the name and the flag emoji must survive encoding and parsing.
  EXPECT_EQ(VpnServer::fromJson(parseJson(encodeJson(json))), server);
  // JSON keys are case-sensitive, so the capital P in server_Payment_type is part of the format
  // and must stay.
  EXPECT_EQ(Keys(json), (std::vector<std::string>{"id",
                                                  "name",
                                                  "host",
                                                  "port",
                                                  "type",
                                                  "cert_domain",
                                                  "fingerprint",
                                                  "public_key",
                                                  "short_id",
                                                  "country",
                                                  "flag",
                                                  "latency",
                                                  "server_Payment_type",
                                                  "traffic_used",
                                                  "traffic_limit",
                                                  "available",
                                                  "sni",
                                                  "uuid",
                                                  "ptype",
                                                  "security",
                                                  "flow",
                                                  "encryption",
                                                  "allow_fragment_fallback",
                                                  "xhttp_enabled",
                                                  "xhttp_host",
                                                  "xhttp_port",
                                                  "xhttp_path",
                                                  "xhttp_mode",
                                                  "xhttp_security",
                                                  "xhttp_sni",
                                                  "xhttp_alpn",
                                                  "xhttp_pin",
                                                  "xhttp_fingerprint"}));
  // Equality cannot show these types, since the reader also takes a port of "443" and an
  // xhttp_enabled of "1"; a writer that put out texts would still pass the round trips.
  EXPECT_TRUE(json["port"].is_number_integer());
  EXPECT_TRUE(json["xhttp_enabled"].is_boolean());
  EXPECT_TRUE(json["name"].is_string());
}

}  // namespace
}  // namespace tovi::app
