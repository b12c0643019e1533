// The application's log folder: "logs" inside the application-support folder. This build writes
// no log file of its own; the export joins whatever .log files the folder holds.
#pragma once

#include <QFileInfo>
#include <QList>
#include <QString>

namespace tovi::app {

class FileLogger {
 public:
  // The application-support folder of the user profile by default.
  explicit FileLogger(QString supportFolder = QString());

  // Start-up hook; nothing to do in this build.
  void init() {}
  // Created with its parents when missing.
  QString getLogDirectory() const;
  // The folder's regular .log files (any case, links left out), oldest modification first.
  QList<QFileInfo> getLogFiles() const;

 private:
  QString supportFolder_;
};

}  // namespace tovi::app
