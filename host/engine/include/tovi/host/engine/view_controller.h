// The stand-in UI engine's Windows side, in place of the toolkit's desktop library, which cannot
// be had for Windows here: an engine built from a project (asset folder, ICU data, compiled
// application, entry-point arguments), a view controller of a pixel size that owns the engine and
// one child view window, the engine's messenger, plug-in registrars by name, the next-frame
// callback and the font reload. It draws no screens: its view paints the application theme's
// page background, and its first frame follows its start.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovi/host/engine/engine_messenger.h"

namespace tovi::host::engine {

// The engine's asset folder inside the data folder.
inline constexpr wchar_t kAssetFolderName[] = L"app_assets";

struct EngineProject {
  std::wstring assetsPath;
  std::wstring icuDataPath;
  std::wstring aotLibraryPath;
  // Empty: the application's default entry point.
  std::string entrypoint;
  std::vector<std::string> entrypointArguments;
};

class Engine;

// What a plug-in registers against: its name and the engine's messenger.
class PluginRegistrar {
 public:
  PluginRegistrar(std::string name, EngineMessenger& messenger)
      : name_(std::move(name)), messenger_(messenger) {}
  const std::string& Name() const { return name_; }
  EngineMessenger& Messenger() { return messenger_; }

 private:
  std::string name_;
  EngineMessenger& messenger_;
};

class ScriptDriver;

class Engine {
 public:
  Engine(const EngineProject& project);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  EngineMessenger& Messenger() { return messenger_; }
  // One registrar per name, kept for the engine's life.
  PluginRegistrar& RegistrarForPlugin(const std::string& name);
  // Runs once, after the next frame is rendered.
  void SetNextFrameCallback(std::function<void()> callback);
  void ReloadSystemFonts();

 private:
  friend class ViewController;
  friend class EngineView;

  void Started(HWND view, int width, int height);
  // Renders a frame unless the first one is held for a test; then runs the next-frame callback.
  void RenderFrame(bool release);
  void PollScript(HWND view);

  EngineProject project_;
  EngineMessenger messenger_;
  std::map<std::string, std::unique_ptr<PluginRegistrar>> registrars_;
  std::function<void()> nextFrame_;
  bool frameHeld_ = false;
  int frames_ = 0;
  std::unique_ptr<ScriptDriver> script_;
};

class EngineView {
 public:
  explicit EngineView(Engine& engine, int width, int height);
  EngineView(const EngineView&) = delete;
  EngineView& operator=(const EngineView&) = delete;
  ~EngineView();

  HWND NativeWindow() const { return window_; }

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);

  Engine& engine_;
  HWND window_ = nullptr;
};

class ViewController {
 public:
  // Raises std::runtime_error when the project's files are missing.
  ViewController(int width, int height, const EngineProject& project);
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;
  // Destroys the view, then shuts the engine down.
  ~ViewController();

  Engine* engine() { return engine_.get(); }
  EngineView* view() { return view_.get(); }

  // The top-level window's messages, seen before the window's own handling.
  std::optional<LRESULT> HandleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam,
                                                  LPARAM lparam);
  void ForceRedraw();

 private:
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<EngineView> view_;
};

// The DPI of a monitor as the engine scales for it.
UINT EngineDpiForMonitor(HMONITOR monitor);
// After the process's standard streams were reopened on a console.
void ResyncEngineOutputStreams();

}  // namespace tovi::host::engine
