// The system's share facility for files (the share sheet), behind a seam.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

namespace tovi::app {

struct FileShare {
  QStringList files;
  QString mimeType;
  QString text;
  QString subject;
  QString title;
};

class FileSharer {
 public:
  virtual ~FileSharer() = default;
  // Completes when the facility has been opened; fails where it cannot share files.
  virtual QCoro::Task<void> share(FileShare share) = 0;
};

}  // namespace tovi::app
