/*
 * Stores route rows as a JSON object holding one "routes" array, and turns that text back into
 * rows. A single member visitor drives both directions, so encoding and decoding share the same
 * keys. Reading answers an empty list for a missing file or damaged content, while writing reports
 * an error code. A write takes the complete list each time, as nothing is appended or kept in
 * memory between calls.
 */
#include "tovi/service/bypass_route_record.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tovi/common/compact_json.h"
#include "tovi/common/runtime_folder.h"

namespace tovi::service {

namespace {

constexpr const char* kRoutesKey = "routes";

// Every member, so that the row handed back for deletion is the one that was created.
template <typename Row, typename Visit>
void ForEachMember(Row& row, Visit visit) {
  visit("age", row.age);
  visit("autoconfigureAddress", row.autoconfigureAddress);
  visit("destination", row.destination);
  visit("immortal", row.immortal);
  visit("interfaceIndex", row.interfaceIndex);
  visit("interfaceLuid", row.interfaceLuid);
  visit("loopback", row.loopback);
  visit("metric", row.metric);
  visit("nextHop", row.nextHop);
  visit("origin", row.origin);
  visit("preferredLifetime", row.preferredLifetime);
  visit("prefixLength", row.prefixLength);
  visit("protocol", row.protocol);
  visit("publish", row.publish);
  visit("sitePrefixLength", row.sitePrefixLength);
  visit("validLifetime", row.validLifetime);
}

// Handles the members JSON can hold directly; the non-template overload below is preferred for
// addresses.
template <typename Member>
nlohmann::json Encoded(const Member& member) {
  return member;
}

// The family and the sixteen bytes in hexadecimal.
nlohmann::json Encoded(const os::IpAddress& address) {
  std::string hex;
  for (const std::uint8_t byte : address.bytes) {
    // Two digits and the terminating null. The zero padding matters: byte 10 becomes "0a", and
    // decoding counts on two digits for each byte.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return {{"bytes", hex}, {"family", address.family}};
}

template <typename Member>
void Decode(const nlohmann::json& value, Member& member) {
  value.get_to(member);
}

void Decode(const nlohmann::json& value, os::IpAddress& address) {
  // A missing key or a wrong type throws here, and Read() turns that into an empty list.
  value.at("family").get_to(address.family);
  const std::string hex = value.at("bytes").get<std::string>();
  // Sixteen bytes need exactly 32 digits; text of another length is refused as a whole instead of
  // being cut or padded.
  if (hex.size() != address.bytes.size() * 2) throw std::invalid_argument("address bytes");
  for (std::size_t i = 0; i < address.bytes.size(); ++i) {
    // For i = 1 this takes the digits at positions 2 and 3, so "0a" there gives 10.
    address.bytes[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
  }
}

nlohmann::json Encoded(const os::RouteRow& row) {
  nlohmann::json out = nlohmann::json::object();
  ForEachMember(row, [&](const char* key, const auto& member) { out[key] = Encoded(member); });
  return out;
}

os::RouteRow Decoded(const nlohmann::json& value) {
  os::RouteRow row;
  // A record lacking one member throws rather than leaving a default in a row that is later handed
  // to the system for deletion.
  ForEachMember(row, [&](const char* key, auto& member) { Decode(value.at(key), member); });
  return row;
}

}  // namespace

std::vector<os::RouteRow> BypassRouteRecord::Read() const {
  try {
    std::ifstream file(NativeLogDirectory(fileSystem_) / kBypassRouteRecordFileName,
                       std::ios::binary);
    if (!file) return {};
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    const nlohmann::json record = nlohmann::json::parse(text);
    std::vector<os::RouteRow> rows;
    // One bad row discards the whole list, because the exception leaves before any rows are
    // returned.
    for (const nlohmann::json& value : record.at(kRoutesKey)) rows.push_back(Decoded(value));
    return rows;
  } catch (const std::exception&) {
    // A record that cannot be read names no route that could be removed safely.
    return {};
  }
}

os::WinError BypassRouteRecord::Write(const std::vector<os::RouteRow>& rows) {
  std::filesystem::path path;
  try {
    path = NativeLogDirectory(fileSystem_) / kBypassRouteRecordFileName;
  } catch (const std::exception&) {
    return os::kErrorPathNotFound;
  }
  if (rows.empty()) {
    std::error_code error;
    // Removing a file that is not there sets no error, so emptying an absent record succeeds.
    std::filesystem::remove(path, error);
    return error ? os::kErrorAccessDenied : os::kErrorSuccess;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const os::RouteRow& row : rows) list.push_back(Encoded(row));
  const nlohmann::json record = {{kRoutesKey, list}};
  return WritePrivateRuntimeFile(path, DumpCompactJson(record), fileSystem_);
}

}  // namespace tovi::service
