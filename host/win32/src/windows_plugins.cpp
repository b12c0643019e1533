#include "tovi/host/win32/windows_plugins.h"

#include <string>

namespace tovi::host::win32 {

void RegisterWindowsPlugins(engine::Engine& engine) {
  // The stand-in engine has no plug-in code: a registrar per name is what a plug-in binds to.
  for (const std::string_view name : kWindowsPluginNames) {
    engine.RegistrarForPlugin(std::string(name));
  }
}

}  // namespace tovi::host::win32
