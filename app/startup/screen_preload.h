// The root's and the home's QML types, loaded on the engine's loader thread from the making of
// this object on: the controls' style with its plug-ins (which load the platform's font database
// there), the module's imports and the documents. Nothing is created from them. The loader thread
// has the engine's thread start each plug-in it loads, so the loading only goes on while that
// thread delivers its posted events: a host makes one as soon as its engine exists and waits in
// finish() while other threads work (the trust bundle's parse), instead of having the root's
// making wait for the same loading later. Kept until the root is made; without one, the root's
// making loads the types itself.
#pragma once

#include <memory>
#include <vector>

class QQmlComponent;
class QQmlEngine;

namespace tovi::app {

class ScreenPreload {
 public:
  explicit ScreenPreload(QQmlEngine& engine);
  ScreenPreload(const ScreenPreload&) = delete;
  ScreenPreload& operator=(const ScreenPreload&) = delete;
  ~ScreenPreload();

  // Delivers the events posted to the engine's thread, and nothing else, until every document
  // has loaded or failed (the root's making reports a failure).
  void finish();

  // The controls' style and the module's import path, which every load of the screens needs
  // first; the same on each call.
  static void useScreensModule(QQmlEngine& engine);

 private:
  std::vector<std::unique_ptr<QQmlComponent>> loads_;
};

}  // namespace tovi::app
