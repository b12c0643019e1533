#include "startup/screen_preload.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <thread>

#include "startup/screen_urls.h"

namespace tovi::app {
namespace {

constexpr char kStyle[] = "Material";
constexpr char kImportPath[] = "qrc:/qt/qml";
// How often finish() looks for the loader thread's calls: each plug-in waits for one.
constexpr auto kServeStep = std::chrono::microseconds(500);

}  // namespace

ScreenPreload::ScreenPreload(QQmlEngine& engine) {
  useScreensModule(engine);
  for (const char* url : {kRootUrl, kHomeUrl}) {
    loads_.push_back(std::make_unique<QQmlComponent>(&engine, QUrl(QLatin1String(url)),
                                                     QQmlComponent::Asynchronous));
  }
}

ScreenPreload::~ScreenPreload() = default;

void ScreenPreload::finish() {
  const auto loading = [this] {
    return std::any_of(loads_.begin(), loads_.end(),
                       [](const auto& load) { return load->isLoading(); });
  };
  // Posted events only: the event loop's sockets, timers and window events wait for it (glib's
  // dispatcher would serve sockets even when told not to).
  for (;;) {
    QCoreApplication::sendPostedEvents();
    if (!loading()) return;
    std::this_thread::sleep_for(kServeStep);
  }
}

void ScreenPreload::useScreensModule(QQmlEngine& engine) {
  QQuickStyle::setStyle(QLatin1String(kStyle));
  engine.addImportPath(QLatin1String(kImportPath));
}

}  // namespace tovi::app
