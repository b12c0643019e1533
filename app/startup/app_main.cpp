#include "startup/app_main.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QCoroSignal>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QUrl>

#include <exception>
#include <utility>

#include "services/local_notification_service.h"
#include "startup/app_bootstrap.h"
#include "startup/error_hooks.h"
#include "startup/screen_preload.h"
#include "startup/screen_urls.h"
#include "theme/animated_theme.h"
#include "theme/theme_controller.h"
#include "ui/shared/qt_translations.h"
#include "ui/shared/zone_error_sink.h"
#include "utils/file_logger.h"

// The module is linked in statically.
Q_IMPORT_QML_PLUGIN(Tovi_AppPlugin)

namespace tovi::app {
namespace {

constexpr char kFileLoggerFailed[] = "FileLogger.init failed: ";
constexpr char kNotificationFailed[] = "LocalNotificationService.init ERROR: ";

QString Described(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  } catch (...) {
    return QString();
  }
}

// The window's next frame. A window that draws none (hidden, minimised) never answers: the
// connection start's own bound ends that wait. The signal is queued to the window's thread, so a
// render thread's swap resumes the start on the event loop.
QCoro::Task<void> NextFrame(QPointer<QQuickWindow> window) {
  if (!window) co_return;
  window->update();
  co_await qCoro(window.data(), &QQuickWindow::frameSwapped);
}

}  // namespace

AppMain::AppMain(const AppHost& host, AppHolders::Parts holders) {
  try {
    start(host, std::move(holders));
  } catch (...) {
    ErrorHooks::zoneError(Described(std::current_exception()));
    throw;
  }
}

AppMain::~AppMain() = default;

void AppMain::start(const AppHost& host, AppHolders::Parts holders) {
  try {
    FileLogger().init();
  } catch (...) {
    ErrorHooks::print(QLatin1String(kFileLoggerFailed) + Described(std::current_exception()) +
                      QLatin1Char('\n'));
  }

  hooks_ = std::make_unique<ErrorHooks>();
  hooks_->watch(host.engine);

  // The application-wide objects, created in their order; each lives as long as the host.
  ThemeController& controller = ThemeController::instance();
  theme_ = std::make_unique<AnimatedTheme>(controller);
  if (!holders.frameDrawn) {
    holders.frameDrawn = [window = QPointer<QQuickWindow>(&host.view)] {
      return NextFrame(window);
    };
  }
  holders_ = std::make_unique<AppHolders>(host.messenger, controller,
                                          std::make_shared<ZoneErrorSink>(), std::move(holders));

  translations_ = std::make_unique<QtTranslations>(controller, &host.engine);

  try {
    LocalNotificationService::init();
  } catch (...) {
    ErrorHooks::logSafely(QLatin1String(kNotificationFailed) + Described(std::current_exception()) +
                          QLatin1Char('\n'));
  }

  runApp(host);
  bootstrap_ = std::make_unique<AppBootstrap>(controller);
  bootstrap_->initState(host.view);
}

void AppMain::runApp(const AppHost& host) {
  ScreenPreload::useScreensModule(host.engine);
  QQmlContext* context = host.engine.rootContext();
  context->setContextProperty(QStringLiteral("themeController"), &ThemeController::instance());
  context->setContextProperty(QStringLiteral("appTheme"), theme_.get());
  holders_->provide(*context);

  // The assets on disk beside the host (the country flags).
  context->setContextProperty(QStringLiteral("dataFolder"), host.dataFolder);

  // The window's clear colour is the theme's background, through every change of theme.
  QQuickView& view = host.view;
  const auto follow = [&view, theme = theme_.get()] { view.setColor(theme->theme().background); };
  follow();
  QObject::connect(theme_.get(), &AnimatedTheme::themeChanged, &view, follow);

  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.setSource(QUrl(QLatin1String(kRootUrl)));
  if (view.status() == QQuickView::Error) view.setSource(QUrl(QLatin1String(kFallbackUrl)));
}

}  // namespace tovi::app
