// The application's error hooks: every error that would otherwise be lost goes to the logging
// entry point, and the process's printer, kept as it was, prints what the logging cannot take.
// One set per process, installed by the start-up and kept until the application object goes.
#pragma once

#include <QList>
#include <QQmlError>
#include <QString>
#include <QtGlobal>

class QQmlEngine;

namespace tovi::app {

class ErrorHooks {
 public:
  // Keeps the process's printer and puts the one that also logs in its place.
  ErrorHooks();
  ErrorHooks(const ErrorHooks&) = delete;
  ErrorHooks& operator=(const ErrorHooks&) = delete;
  // Puts the kept printer back.
  ~ErrorHooks();

  // The UI framework's errors: the engine still prints them as it does by default; each is then
  // logged with the "QML" tag and its place in the file as the stack.
  void watch(QQmlEngine& engine);

  // Hands the text to the logging entry point; when that fails and printFallback is set, prints
  // why, and the text, through the kept printer.
  static void logSafely(const QString& text, bool printFallback = true);
  // Prints through the printer the process had before the hooks (Qt's own without hooks).
  static void print(const QString& text);

  // An error that escaped the start-up or a task of the application.
  static void zoneError(const QString& error, const QString& stack = QString());
  // An error that reached the event loop unhandled; reported as handled.
  static void platformError(const QString& error, const QString& stack = QString());

 private:
  static void uiErrors(const QList<QQmlError>& errors);
  static void printer(QtMsgType type, const QMessageLogContext& context, const QString& message);

  QtMessageHandler saved_ = nullptr;
};

}  // namespace tovi::app
