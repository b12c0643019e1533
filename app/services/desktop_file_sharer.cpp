/*
 * Opens the first shared file with the desktop's handler; failures are thrown inside the coroutine
 * and reach whoever awaits it.
 */
#include "services/desktop_file_sharer.h"

#include <QDesktopServices>
#include <QUrl>

#include <stdexcept>

namespace tovi::app {
namespace {

constexpr char kNoFile[] = "There is no file to share.";
constexpr char kNotOpened[] = "No application on this desktop could open ";

}  // namespace

QCoro::Task<void> DesktopFileSharer::share(FileShare share) {
  if (share.files.isEmpty()) throw std::runtime_error(kNoFile);
  const QString file = share.files.front();
  // The path becomes a file URL, so spaces and special characters in it survive.
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(file))) {
    throw std::runtime_error((QLatin1String(kNotOpened) + file).toStdString());
  }
  co_return;
}

}  // namespace tovi::app
