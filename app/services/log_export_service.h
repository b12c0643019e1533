// The diagnostic log export: one file in the temporary folder that joins the log folder's .log
// files, offered through the share facility. Each export is a new file of the user's alone
// (0600): a name already taken gets the next free one, so nothing is overwritten, and neither
// the export nor an input file is ever reached through a link. The log files are streamed
// through, never held whole in memory.
#pragma once

#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>

#include "services/file_sharer.h"
#include "utils/clock.h"
#include "utils/file_logger.h"

namespace tovi::app {

class LogExportService {
 public:
  LogExportService(FileLogger logger, std::shared_ptr<FileSharer> sharer,
                   QString tempFolder = QString(),
                   std::shared_ptr<const Clock> clock = Clock::system());

  // False when there are no log files; true once the share facility was opened.
  QCoro::Task<bool> shareLogs();
  // Builds the export file and gives where it was saved; none without log files.
  std::optional<QString> saveLogs();

  // The export file's path, or none without log files. File-system failures throw.
  std::optional<QString> _createCombinedLogFile();

 private:
  FileLogger logger_;
  std::shared_ptr<FileSharer> sharer_;
  QString tempFolder_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace tovi::app
