// How the server to start is chosen: automatically from every server, or by hand (a pinned
// server, or a country).
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace tovi::app {

enum class ServerSelectionMode { automatic, manual };

// The selection the connection plan reads at the moment it is built.
struct ServerSelection {
  ServerSelectionMode mode = ServerSelectionMode::automatic;
  // The country chosen in manual mode; none or blank means the selected server's country.
  std::optional<QString> selectedCountry;
  std::optional<std::int64_t> manualPinnedServerId;
};

}  // namespace tovi::app
