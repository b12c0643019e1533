// The first step of the application's start-up that can fail: the trust bundle among the assets
// of the data folder beside the host. Without it no backend call could be trusted, and no screen
// is built; the host must then end instead of waiting for a window that never comes while it
// holds the single-instance socket.
#pragma once

#include <QString>

namespace tovi::host {

// Adds the bundle's certificates to the process's trust; on failure writes the error's text to
// the native log and returns false, and the host ends with exit code 1.
bool InstallTrustStore(const QString& dataFolder) noexcept;

}  // namespace tovi::host
