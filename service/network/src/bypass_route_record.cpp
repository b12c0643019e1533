#include "tovi/service/bypass_route_record.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tovi/common/compact_json.h"
#include "tovi/common/runtime_folder.h"

namespace tovi::service {

namespace {

constexpr const char* kRoutesKey = "routes";

std::string HexOf(const os::IpAddress& address) {
  std::string text;
  for (const std::uint8_t byte : address.bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

os::IpAddress AddressOf(const nlohmann::json& value) {
  os::IpAddress address;
  address.family = value.at("family").get<os::AddressFamily>();
  const std::string hex = value.at("bytes").get<std::string>();
  if (hex.size() != address.bytes.size() * 2) throw std::invalid_argument("address bytes");
  for (std::size_t i = 0; i < address.bytes.size(); ++i) {
    address.bytes[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
  }
  return address;
}

nlohmann::json JsonOf(const os::IpAddress& address) {
  return {{"bytes", HexOf(address)}, {"family", address.family}};
}

// Every member, so that the row handed back for deletion is the one that was created.
nlohmann::json JsonOf(const os::RouteRow& row) {
  return {{"age", row.age},
          {"autoconfigureAddress", row.autoconfigureAddress},
          {"destination", JsonOf(row.destination)},
          {"immortal", row.immortal},
          {"interfaceIndex", row.interfaceIndex},
          {"interfaceLuid", row.interfaceLuid},
          {"loopback", row.loopback},
          {"metric", row.metric},
          {"nextHop", JsonOf(row.nextHop)},
          {"origin", row.origin},
          {"preferredLifetime", row.preferredLifetime},
          {"prefixLength", row.prefixLength},
          {"protocol", row.protocol},
          {"publish", row.publish},
          {"sitePrefixLength", row.sitePrefixLength},
          {"validLifetime", row.validLifetime}};
}

os::RouteRow RowOf(const nlohmann::json& value) {
  os::RouteRow row;
  value.at("age").get_to(row.age);
  value.at("autoconfigureAddress").get_to(row.autoconfigureAddress);
  row.destination = AddressOf(value.at("destination"));
  value.at("immortal").get_to(row.immortal);
  value.at("interfaceIndex").get_to(row.interfaceIndex);
  value.at("interfaceLuid").get_to(row.interfaceLuid);
  value.at("loopback").get_to(row.loopback);
  value.at("metric").get_to(row.metric);
  row.nextHop = AddressOf(value.at("nextHop"));
  value.at("origin").get_to(row.origin);
  value.at("preferredLifetime").get_to(row.preferredLifetime);
  value.at("prefixLength").get_to(row.prefixLength);
  value.at("protocol").get_to(row.protocol);
  value.at("publish").get_to(row.publish);
  value.at("sitePrefixLength").get_to(row.sitePrefixLength);
  value.at("validLifetime").get_to(row.validLifetime);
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
    for (const nlohmann::json& value : record.at(kRoutesKey)) rows.push_back(RowOf(value));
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
    std::filesystem::remove(path, error);
    return error ? os::kErrorAccessDenied : os::kErrorSuccess;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const os::RouteRow& row : rows) list.push_back(JsonOf(row));
  const nlohmann::json record = {{kRoutesKey, list}};
  return WritePrivateRuntimeFile(path, DumpCompactJson(record), fileSystem_);
}

}  // namespace tovi::service
