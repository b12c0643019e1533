// The share facility of the Linux desktop: it has no share sheet, so the file is handed to the
// desktop's handler for its type (xdg-open through Qt's platform services). Only the first file
// is opened; the texts have nowhere to go.
#pragma once

#include "services/file_sharer.h"

namespace tovi::app {

class DesktopFileSharer : public FileSharer {
 public:
  // Fails with the file's path when no handler takes it (or the platform has none).
  QCoro::Task<void> share(FileShare share) override;
};

}  // namespace tovi::app
