// The application module's start-up, run by the host once the trust store holds the bundle of
// the data folder: the file logger, the error hooks, the application-wide objects, and the root
// of the user interface in the host's window. Everything it makes lives until the host ends.
#pragma once

#include <memory>

#include "startup/app_holders.h"
#include "startup/app_host.h"

namespace tovi::app {

class AnimatedTheme;
class AppBootstrap;
class ErrorHooks;
class QtTranslations;

class AppMain {
 public:
  // The host's window has its root once this returns. An error that escapes the
  // start-up is logged (ZONE_ERROR) and thrown on: the host cannot run without its root.
  // Tests give the holders their stores and backend.
  explicit AppMain(const AppHost& host, AppHolders::Parts holders = {});
  AppMain(const AppMain&) = delete;
  AppMain& operator=(const AppMain&) = delete;
  // After the host's engine is gone.
  ~AppMain();

  AppHolders& holders() { return *holders_; }

 private:
  void start(const AppHost& host, AppHolders::Parts holders);
  void runApp(const AppHost& host);

  std::unique_ptr<ErrorHooks> hooks_;
  std::unique_ptr<AnimatedTheme> theme_;
  std::unique_ptr<AppHolders> holders_;

  std::unique_ptr<QtTranslations> translations_;
  std::unique_ptr<AppBootstrap> bootstrap_;
};

}  // namespace tovi::app
