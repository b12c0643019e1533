#include "tovi/host/host_main.h"

#include <QGuiApplication>
#include <QQuickView>
#include <QScreen>
#include <QStringList>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <exception>
#include <optional>
#include <utility>

#include "tovi/common/native_log.h"
#include "tovi/host/application_arguments.h"
#include "tovi/host/host_application.h"
#include "tovi/host/host_window.h"
#include "tovi/host/single_instance.h"
#include "tovi/host/trust_store_start.h"

namespace tovi::host {

namespace {

constexpr char kDataFolder[] = "data";
// The scene graph packs small images into one texture sized after the window (1024 x 1024, 4 MiB,
// on a common screen). The screens' images are a few icons and flags, far below 256 pixels: a
// 512 x 512 one holds them. Larger images get their own texture, as before.
constexpr char kAtlasSide[] = "512";

// Keeps blocks of megabytes (a long server list's reply, its text forms, its stored copy) in
// mappings of their own, given back whole when freed. Glibc raises its threshold for that after
// the first such block is freed, and the next ones then land in the heap among the records that
// stay, where their pages cannot go back. Held at 512 KiB rather than glibc's default of 128: a
// block below it that a frame makes and frees (the turning rings' painted image, some 250 KB,
// copied at each of their steps) then stays in the heap instead of being mapped, faulted in page
// by page and unmapped, with a flush of every core's address cache, at every step.
// Process-wide, so set once, when the first frame is swapped and before the start-up's requests
// answer: held fixed earlier, every large buffer of the making of the window and of the render
// thread's graphics context and first frame (the driver's and the engine's) was mapped, zeroed
// and unmapped anew, some 100 ms of the first frame's wait on a virtual machine.
void KeepLargeBlocksOutOfTheHeap() {
#if defined(__GLIBC__)
  constexpr int kMapThreshold = 512 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
#endif
}

QStringList HandedOnArguments() {
  QStringList arguments;
  for (const std::string& argument : CommandLineArguments()) {
    arguments << QString::fromStdString(argument);
  }
  return arguments;
}

}  // namespace

PixelRect PrimaryScreenWindowGeometry() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return MainWindowGeometry(std::nullopt, 0);
  // Qt gives the work area in logical pixels: back to the monitor's own pixels and DPI.
  const qreal scale = screen->devicePixelRatio();
  const QRect area = screen->availableGeometry();
  const PixelRect physical{qRound(area.x() * scale), qRound(area.y() * scale),
                           qRound(area.width() * scale), qRound(area.height() * scale)};
  return MainWindowGeometry(physical, qRound(kBaseDpi * scale));
}

int RunHost(int argc, char** argv, HostOptions options) {
  // Before the first window; a value given from outside stays.
  for (const char* variable : {"QSG_ATLAS_WIDTH", "QSG_ATLAS_HEIGHT"}) {
    if (!qEnvironmentVariableIsSet(variable)) qputenv(variable, kAtlasSide);
  }
  HostApplication application(argc, argv);
  SingleInstance instance;
  if (instance.Claim() == SingleInstance::Start::kSecond) return 0;

  int exitCode = 1;
  try {
    const QString dataFolder =
        QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(kDataFolder);
    // Parsed while the window and the engine are made; an unreadable file ends the host here.
    TrustStoreStart trust(dataFolder);
    if (!trust.Readable()) return exitCode;

    HostWindow window(dataFolder, HandedOnArguments(), std::move(options.send));
    const auto beforeApplication = [&trust] { return trust.Install(); };
    if (!window.Create(PrimaryScreenWindowGeometry(), beforeApplication)) return exitCode;
    QObject::connect(
        &window.View(), &QQuickWindow::frameSwapped, &window.View(), &KeepLargeBlocksOutOfTheHeap,
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    instance.SetRaiseRequested([&window] { window.Raise(); });
    if (options.created) options.created(window);
    exitCode = QGuiApplication::exec() == 0 ? 0 : 1;
    instance.SetRaiseRequested({});
  } catch (const std::exception& error) {
    WriteNativeLog(error.what());
  }
  return exitCode;
}

}  // namespace tovi::host
