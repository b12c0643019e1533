#include "services/log_export_service.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "utils/strict_utf8.h"

namespace tovi::app {
namespace {

constexpr char kFilePattern[] = "'tovi_vpn_logs_'yyyy-MM-dd_HH-mm-ss'.log'";
constexpr char kStampPattern[] = "yyyy-MM-ddTHH:mm:ss.zzz";
constexpr char kHeader[] = "========== TOVI VPN LOG EXPORT ==========";
constexpr char kMimeType[] = "text/plain";
constexpr char kShareText[] = "TOVI VPN diagnostic logs";
constexpr char kShareSubject[] = "TOVI VPN Logs";
constexpr char kShareTitle[] = "TOVI VPN Logs";
constexpr mode_t kExportMode = 0600;
constexpr std::size_t kReadChunk = 65536;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string OsError(const char* what, const QString& path) {
  const int error = errno;
  return std::string(what) + ", path = '" + path.toStdString() +
         "' (OS Error: " + std::strerror(error) + ", errno = " + std::to_string(error) + ")";
}

// The file's bytes, read without following a link; the error text when it cannot be read.
std::optional<QByteArray> ReadFile(const QString& path, std::string& error) {
  const Descriptor file(
      ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) {
    error = OsError("Cannot open file", path);
    return std::nullopt;
  }
  QByteArray bytes;
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got == 0) return bytes;
    if (got < 0) {
      if (errno == EINTR) continue;
      error = OsError("Cannot read file", path);
      return std::nullopt;
    }
    bytes.append(chunk, got);
  }
}

// Opens the export file for writing as the user's own regular file with mode 0600, whatever the
// umask; a link, or anything else planted at the path, is refused rather than followed.
Descriptor CreateExportFile(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  Descriptor file(
      ::open(name.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kExportMode));
  const int fd = file.get();
  if (fd < 0) throw std::runtime_error(OsError("Cannot create file", path));
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw std::runtime_error(OsError("Cannot inspect file", path));
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
    errno = EPERM;
    throw std::runtime_error(OsError("Cannot create file", path));
  }
  if (::fchmod(fd, kExportMode) != 0 || ::ftruncate(fd, 0) != 0) {
    throw std::runtime_error(OsError("Cannot create file", path));
  }
  return file;
}

void WriteAll(int fd, const QByteArray& bytes, const QString& path) {
  qsizetype written = 0;
  while (written < bytes.size()) {
    const ssize_t put =
        ::write(fd, bytes.constData() + written, static_cast<std::size_t>(bytes.size() - written));
    if (put < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(OsError("Cannot write file", path));
    }
    written += put;
  }
}

}  // namespace

LogExportService::LogExportService(FileLogger logger, std::shared_ptr<FileSharer> sharer,
                                   QString tempFolder, std::shared_ptr<const Clock> clock)
    : logger_(std::move(logger)),
      sharer_(std::move(sharer)),
      tempFolder_(tempFolder.isEmpty() ? QDir::tempPath() : std::move(tempFolder)),
      clock_(std::move(clock)) {}

QCoro::Task<bool> LogExportService::shareLogs() {
  const std::optional<QString> file = _createCombinedLogFile();
  if (!file) co_return false;
  const FileShare share{{*file},
                        QString::fromLatin1(kMimeType),
                        QString::fromLatin1(kShareText),
                        QString::fromLatin1(kShareSubject),
                        QString::fromLatin1(kShareTitle)};
  co_await sharer_->share(share);
  co_return true;
}

std::optional<QString> LogExportService::saveLogs() {
  return _createCombinedLogFile();
}

std::optional<QString> LogExportService::_createCombinedLogFile() {
  const QList<QFileInfo> files = logger_.getLogFiles();
  if (files.isEmpty()) return std::nullopt;
  const QDateTime now = clock_->localNow();
  const QString path = QDir(tempFolder_).filePath(now.toString(QString::fromLatin1(kFilePattern)));

  QByteArray out;
  auto line = [&out](const QString& text) { out += text.toUtf8() + '\n'; };
  line(QString::fromLatin1(kHeader));
  line(QStringLiteral("Exported at: ") + now.toString(QString::fromLatin1(kStampPattern)));
  line(QStringLiteral("Log files: ") + QString::number(files.size()));
  line(QString());
  for (const QFileInfo& file : files) {
    // The last segment of the path, or the whole path when it has none.
    const QString name = file.fileName().isEmpty() ? file.filePath() : file.fileName();
    line(QStringLiteral("========== BEGIN ") + name + QStringLiteral(" =========="));
    std::string error;
    const std::optional<QByteArray> bytes = ReadFile(file.filePath(), error);
    if (bytes && !decodeUtf8Strict(*bytes)) error = "FormatException: the file is not UTF-8 text";
    if (bytes && error.empty()) {
      out += *bytes;
    } else {
      line(QStringLiteral("[Unable to read this log file: ") + QString::fromStdString(error) +
           QStringLiteral("]"));
    }
    line(QString());
    line(QStringLiteral("========== END ") + name + QStringLiteral(" =========="));
    line(QString());
  }

  const Descriptor exportFile = CreateExportFile(path);
  WriteAll(exportFile.get(), out, path);
  if (::fsync(exportFile.get()) != 0) throw std::runtime_error(OsError("Cannot flush file", path));
  return path;
}

}  // namespace tovi::app
