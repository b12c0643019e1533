/*
 * Reads and writes server records by looping over one table, kFields, which ties each JSON key to
 * a conversion rule, a member and a fallback text. A whole object is read by looking up each key
 * of the table. VpnServerMembers reads the same record piece by piece: begin, then select followed
 * by read or readText for each member, then finish. Both ways use the same conversions and take
 * their texts from a TextPool, so equal texts share one copy.
 */
#include "model/vpn_server.h"
#include "model/vpn_server_reading.h"

#include <exception>
#include <utility>
#include <variant>

#include "exceptions/type_error.h"
#include "model/json_rules.h"

namespace tovi::app {
namespace {

// The member's type alone could not choose the conversion: number and latency both fill an
// integer, available and textFlag both fill a bool.
enum class Rule { number, text, latency, available, textFlag };

using TextMember = QString VpnServer::*;
using NumberMember = std::int64_t VpnServer::*;
using FlagMember = bool VpnServer::*;

// The rule and the member's type must agree: ReadField fetches the member with std::get, which
// throws std::bad_variant_access when, say, Rule::text is paired with a bool member.
struct Field {
  const char* key;
  Rule rule;
  std::variant<TextMember, NumberMember, FlagMember> member;
  // Read by Rule::text alone; the other rules have their own result for null.
  const char* fallback = "";
};

// The keys in the order they are written; one of them has a capital letter.
const Field kFields[] = {
    {"id", Rule::number, &VpnServer::id},
    {"name", Rule::text, &VpnServer::name},
    {"host", Rule::text, &VpnServer::host},
    {"port", Rule::number, &VpnServer::port},
    {"type", Rule::text, &VpnServer::type},
    {"cert_domain", Rule::text, &VpnServer::certDomain},
    {"fingerprint", Rule::text, &VpnServer::fingerprint},
    {"public_key", Rule::text, &VpnServer::publicKey},
    {"short_id", Rule::text, &VpnServer::shortId},
    {"country", Rule::text, &VpnServer::country},
    {"flag", Rule::text, &VpnServer::flag},
    {"latency", Rule::latency, &VpnServer::latency},
    {"server_Payment_type", Rule::text, &VpnServer::serverPaymentType},
    {"traffic_used", Rule::number, &VpnServer::trafficUsed},
    {"traffic_limit", Rule::number, &VpnServer::trafficLimit},
    {"available", Rule::available, &VpnServer::available},
    {"sni", Rule::text, &VpnServer::sni},
    {"uuid", Rule::text, &VpnServer::uuid},
    {"ptype", Rule::text, &VpnServer::ptype},
    {"security", Rule::text, &VpnServer::security},
    {"flow", Rule::text, &VpnServer::flow},
    {"encryption", Rule::text, &VpnServer::encryption},
    {"allow_fragment_fallback", Rule::textFlag, &VpnServer::allowFragmentFallback},
    {"xhttp_enabled", Rule::textFlag, &VpnServer::xhttpEnabled},
    {"xhttp_host", Rule::text, &VpnServer::xhttpHost},
    {"xhttp_port", Rule::number, &VpnServer::xhttpPort},
    {"xhttp_path", Rule::text, &VpnServer::xhttpPath, "/xhttp"},
    {"xhttp_mode", Rule::text, &VpnServer::xhttpMode, "auto"},
    {"xhttp_security", Rule::text, &VpnServer::xhttpSecurity},
    {"xhttp_sni", Rule::text, &VpnServer::xhttpSni},
    {"xhttp_alpn", Rule::text, &VpnServer::xhttpAlpn},
    {"xhttp_pin", Rule::text, &VpnServer::xhttpPin},
    {"xhttp_fingerprint", Rule::text, &VpnServer::xhttpFingerprint},
};
// failures_ is indexed by position in this table and kNoField equals the count, so a different
// size would break both.
static_assert(std::size(kFields) == VpnServerMembers::kFieldCount);

// Going through the text form lets a number and a numeric text take the same path; null and text
// that does not parse both give 0.
std::int64_t Number(const Json& value) {
  if (value.is_null()) return 0;
  return rules::parseWholeNumber(textForm(value)).value_or(0);
}

// Stricter than Number: null gives 0, but another value that is not a whole number throws instead
// of falling back to 0. The key serves the message only.
std::int64_t Latency(const Json& value, const char* key) {
  if (value.is_null()) return 0;
  if (!rules::isWholeNumber(value)) {
    throw TypeError(std::string("type '") + value.type_name() +
                    "' is not a subtype of type 'int?' (key " + key + ")");
  }
  return value.get<std::int64_t>();
}

// The numbers 1 and 1.0 count as true; 2, null and any text, even "true", count as false.
bool Available(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return value.is_number() && value.get<double>() == 1;
}

// Accepts "true" in any case and "1"; other texts are false. Null is settled before the text form
// is taken.
bool TextFlag(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return false;
  const QString text = textForm(value);
  return text.toLower() == QLatin1String("true") || text == QLatin1String("1");
}

// The field read from value, null when the key is absent.
void ReadField(VpnServer& server, const Field& field, const Json& value, TextPool& pool) {
  switch (field.rule) {
    case Rule::number:
      server.*std::get<NumberMember>(field.member) = Number(value);
      break;
    case Rule::latency:
      server.*std::get<NumberMember>(field.member) = Latency(value, field.key);
      break;
    case Rule::text:
      // The fallback replaces null only: a missing xhttp_path becomes "/xhttp", while an empty
      // text in the record is not replaced.
      server.*std::get<TextMember>(field.member) =
          pool.take(value.is_null() ? QString::fromUtf8(field.fallback) : textForm(value));
      break;
    case Rule::available:
      server.*std::get<FlagMember>(field.member) = Available(value);
      break;
    case Rule::textFlag:
      server.*std::get<FlagMember>(field.member) = TextFlag(value);
      break;
  }
}

}  // namespace

QString TextPool::take(QString text) {
  // Copies of a QString share one buffer, so returning the stored text lets the caller's equal one
  // be freed.
  const auto found = texts_.constFind(text);
  if (found != texts_.constEnd()) return *found;
  texts_.insert(text);
  return text;
}

VpnServer VpnServer::fromJson(const Json& object) {
  // This pool lives for one call, so texts are shared within this record only.
  TextPool pool;
  return vpnServerFromJson(object, pool);
}

VpnServer vpnServerFromJson(const Json& object, TextPool& pool) {
  VpnServer server;
  for (const Field& field : kFields) ReadField(server, field, rules::at(object, field.key), pool);
  return server;
}

// Reading an object without keys gives the defaults from the same table, and begin can then copy
// them instead of running the rules for each record.
VpnServerMembers::VpnServerMembers(TextPool& pool)
    : pool_(pool), empty_(vpnServerFromJson(Json::object(), pool)) {}

// Needed before each record: finish moves server_ out and leaves the old failures in place.
void VpnServerMembers::begin() {
  server_ = empty_;
  for (std::exception_ptr& failure : failures_) failure = nullptr;
  field_ = kNoField;
}

bool VpnServerMembers::select(std::string_view key) {
  // The members mostly come in the order records are written: the search starts after the last.
  const std::size_t count = std::size(kFields);
  // After "id" at index 0 the search starts at 1 and finds "name" in one step. After the last
  // field, index 32, the start is 33 and the modulus wraps it to 0. A full lap also reaches the
  // last field again, so a repeated key is found.
  const std::size_t start = field_ == kNoField ? 0 : field_ + 1;
  for (std::size_t step = 0; step < count; ++step) {
    const std::size_t index = (start + step) % count;
    if (key == kFields[index].key) {
      field_ = index;
      return true;
    }
  }
  // With nothing selected, read and readText return at once, which skips the value of an unknown
  // key.
  field_ = kNoField;
  return false;
}

void VpnServerMembers::read(const Json& value) {
  if (field_ == kNoField) return;
  // A later value under the same key replaces the earlier one, and so does its failure.
  failures_[field_] = nullptr;
  try {
    ReadField(server_, kFields[field_], value, pool_);
  } catch (const TypeError&) {
    // Kept instead of thrown, because a later value under the same key may still replace it and
    // finish has to report the first failure in table order, not in arrival order. Exceptions of
    // other types pass through.
    failures_[field_] = std::current_exception();
  }
}

void VpnServerMembers::readText(std::string& utf8) {
  if (field_ == kNoField) return;
  const Field& field = kFields[field_];
  // Text given for a number or flag, such as "443" for the port, needs that field's conversion, so
  // it goes through read.
  if (field.rule != Rule::text) {
    read(Json(std::move(utf8)));
    return;
  }
  failures_[field_] = nullptr;
  // Decodes the bytes directly without building a Json value; a string is not null, so no fallback
  // applies.
  server_.*std::get<TextMember>(field.member) =
      pool_.take(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
}

VpnServer VpnServerMembers::finish() {
  // The first broken rule in the order of the fields, as the whole object's reading meets it.
  for (const std::exception_ptr& failure : failures_) {
    if (failure) std::rethrow_exception(failure);
  }
  return std::move(server_);
}

Json VpnServer::toJson() const {
  Json object = Json::object();
  // The keys differ, so each is appended without the ordered map's search for it (a stored
  // list writes 33 keys for every server).
  Json::object_t& members = object.get_ref<Json::object_t&>();
  members.reserve(std::size(kFields));
  for (const Field& field : kFields) {
    // The visit hands over the member pointer with its real type, which selects the matching
    // toJsonValue; the field's rule and fallback play no part in writing.
    std::visit(
        [&](auto member) {
          members.Json::object_t::Container::emplace_back(field.key,
                                                          rules::toJsonValue(this->*member));
        },
        field.member);
  }
  return object;
}

}  // namespace tovi::app
