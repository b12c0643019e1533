/*
 * Finds the log folder, creating it on demand, and lists the log files in it. Listing goes through
 * getLogDirectory(), so it too creates a missing folder and throws when that fails.
 */
#include "utils/file_logger.h"

#include <QDir>
#include <QStandardPaths>

#include <algorithm>
#include <stdexcept>

namespace tovi::app {
namespace {

constexpr char kLogFolder[] = "logs";
constexpr char kLogSuffix[] = ".log";

}  // namespace

FileLogger::FileLogger(QString supportFolder)
    : supportFolder_(supportFolder.isEmpty()
                         ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                         : std::move(supportFolder)) {}

QString FileLogger::getLogDirectory() const {
  const QString folder = QDir(supportFolder_).filePath(QString::fromLatin1(kLogFolder));
  // mkpath also succeeds when the folder already exists, so repeated calls do no harm.
  if (!QDir().mkpath(folder)) {
    throw std::runtime_error("The log folder could not be created: " + folder.toStdString());
  }
  return folder;
}

QList<QFileInfo> FileLogger::getLogFiles() const {
  // A link could lead the export to any file the user can read: links are not log files.
  QList<QFileInfo> files;
  for (const QFileInfo& entry :
       QDir(getLogDirectory())
           .entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name)) {
    if (entry.filePath().toLower().endsWith(QLatin1String(kLogSuffix))) files << entry;
  }
  // The listing arrives sorted by name and the sort is stable, so files with equal modification
  // times stay in name order.
  std::stable_sort(files.begin(), files.end(), [](const QFileInfo& a, const QFileInfo& b) {
    return a.lastModified() < b.lastModified();
  });
  return files;
}

}  // namespace tovi::app
