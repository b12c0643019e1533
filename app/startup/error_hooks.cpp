/*
 * Sends Qt's messages, QML warnings and reported errors to AppLogger, and keeps the message
 * handler that was in place as the way out when logging throws. Tagged errors go through
 * logSafely, which falls back to print; Qt's own messages enter through printer, which logs them
 * and then passes them to the kept handler. The static functions find that handler in the
 * process-wide savedPrinter, while the per-thread inPrinter keeps a line printed by the logging
 * from being logged again.
 */
#include "startup/error_hooks.h"

#include <QDebug>
#include <QQmlEngine>

#include <atomic>
#include <exception>

#include "utils/app_logger.h"

namespace tovi::app {
namespace {

constexpr char kUiErrorTag[] = "QML: ";
constexpr char kZoneErrorTag[] = "ZONE_ERROR: ";
constexpr char kPlatformErrorTag[] = "PLATFORM_UNCAUGHT_ERROR: ";
constexpr char kDebugTag[] = "DEBUG: ";
constexpr char kLoggingFailed[] = "Logging failed: ";
constexpr char kOriginalMessage[] = "Original message: ";

// The printer the hooks replaced; none while no hooks are installed.
std::atomic<QtMessageHandler> savedPrinter{nullptr};

// A line the logging itself prints must not be logged again.
thread_local bool inPrinter = false;

}  // namespace

ErrorHooks::ErrorHooks() {
  saved_ = qInstallMessageHandler(&ErrorHooks::printer);
  savedPrinter = saved_;
}

ErrorHooks::~ErrorHooks() {
  qInstallMessageHandler(saved_);
  // From here on print goes through qDebug again, to the handler just put back.
  savedPrinter = nullptr;
}

void ErrorHooks::watch(QQmlEngine& engine) {
  QObject::connect(&engine, &QQmlEngine::warnings, &engine, &ErrorHooks::uiErrors);
}

void ErrorHooks::logSafely(const QString& text, bool printFallback) {
  try {
    AppLogger::log(text);
  } catch (const std::exception& error) {
    if (printFallback) {
      print(QLatin1String(kLoggingFailed) + QString::fromUtf8(error.what()) + QLatin1Char('\n') +
            QLatin1Char('\n') + QLatin1String(kOriginalMessage) + text);
    }
  } catch (...) {
    if (printFallback) {
      print(QLatin1String(kLoggingFailed) + QLatin1Char('\n') + QLatin1Char('\n') +
            QLatin1String(kOriginalMessage) + text);
    }
  }
}

void ErrorHooks::print(const QString& text) {
  const QtMessageHandler saved = savedPrinter;
  if (!saved) {
    // No hooks: the process's printer is the one in place.
    qDebug().noquote() << text;
    return;
  }
  // The earlier value is put back, not false, so a call made while the flag is already set leaves
  // it set for its caller.
  const bool outer = inPrinter;
  inPrinter = true;
  saved(QtDebugMsg, QMessageLogContext(), text);
  inPrinter = outer;
}

void ErrorHooks::zoneError(const QString& error, const QString& stack) {
  logSafely(QLatin1String(kZoneErrorTag) + error + QLatin1Char('\n') + stack);
}

void ErrorHooks::platformError(const QString& error, const QString& stack) {
  logSafely(QLatin1String(kPlatformErrorTag) + error + QLatin1Char('\n') + stack);
}

void ErrorHooks::uiErrors(const QList<QQmlError>& errors) {
  for (const QQmlError& error : errors) {
    const QString place = error.url().toString() + QLatin1Char(':') +
                          QString::number(error.line()) + QLatin1Char(':') +
                          QString::number(error.column());
    logSafely(QLatin1String(kUiErrorTag) + error.description() + QLatin1Char('\n') + place);
  }
}

void ErrorHooks::printer(QtMsgType type, const QMessageLogContext& context,
                         const QString& message) {
  if (!inPrinter && !message.isEmpty()) {
    inPrinter = true;
    // No fallback here: the kept printer gets the message below in either case, so a fallback
    // would print it twice.
    logSafely(QLatin1String(kDebugTag) + message, false);
    inPrinter = false;
  }
  if (const QtMessageHandler saved = savedPrinter) saved(type, context, message);
}

}  // namespace tovi::app
