// The saved session state in the per-user preferences: whether the tunnel runs, its start, its
// server and the server's address. The address is stored scrambled ("ENC1:"); the scrambler is
// obfuscation, not protection. The server list reads the server id back at start-up; the other
// three values are written and removed only.
#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

#include "services/preferences_store.h"

namespace tovi::app {

class VpnSessionStore {
 public:
  struct Session {
    bool running = false;
    // Milliseconds since the epoch; none leaves the stored value as it is.
    std::optional<qint64> startTimeMs;
    // None leaves the stored value as it is.
    std::optional<std::int64_t> serverId;
    QString vpnIp;
  };

  explicit VpnSessionStore(std::shared_ptr<PreferencesStore> preferences);

  // _saveState.
  void save(const Session& session);
  // _clearState: removes the four keys.
  void clear();
  // A session saved as running: left by a run of the application that ended while connected.
  bool savedRunning() const;
  // The saved session's server; none when it is missing or not a whole number.
  std::optional<std::int64_t> savedServerId() const;

 private:
  std::shared_ptr<PreferencesStore> preferences_;
};

}  // namespace tovi::app
