// The four outside plug-ins, each registered through its own registrar, in a fixed order:
// network-connectivity status, encrypted key-value storage, share sheet, URL opening.
#pragma once

#include <array>
#include <string_view>

#include "tovi/host/engine/view_controller.h"

namespace tovi::host::win32 {

inline constexpr std::array<std::string_view, 4> kWindowsPluginNames = {
    "ConnectivityStatusPlugin", "SecureStoragePlugin", "ShareSheetPlugin", "UrlLauncherPlugin"};

void RegisterWindowsPlugins(engine::Engine& engine);

}  // namespace tovi::host::win32
