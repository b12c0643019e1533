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
#include <vector>

#include "utils/strict_utf8.h"

namespace tovi::app {
namespace {

constexpr char kFileStem[] = "'tovi_vpn_logs_'yyyy-MM-dd_HH-mm-ss";
constexpr char kFileExtension[] = ".log";
// Exports of one second take the names _2, _3 ... after the first.
constexpr int kMaxNameTries = 1000;
constexpr char kNotText[] = "FormatException: the file is not UTF-8 text";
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

// Creates the export file as a new regular file of the user's own with mode 0600, whatever the
// umask. A name already taken (an export of the same second, a link, anything planted there) is
// left alone and the next name is tried: nothing is ever overwritten or followed.
Descriptor CreateExportFile(const QDir& folder, const QString& stem, QString& path) {
  for (int number = 1; number <= kMaxNameTries; ++number) {
    path = folder.filePath(stem + (number == 1 ? QString() : QStringLiteral("_%1").arg(number)) +
                           QString::fromLatin1(kFileExtension));
    Descriptor file(::open(QFile::encodeName(path).constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kExportMode));
    if (file.get() < 0) {
      if (errno == EEXIST) continue;
      throw std::runtime_error(OsError("Cannot create file", path));
    }
    if (::fchmod(file.get(), kExportMode) != 0) {
      throw std::runtime_error(OsError("Cannot create file", path));
    }
    return file;
  }
  errno = EEXIST;
  throw std::runtime_error(OsError("Cannot create file", path));
}

// How much of the bytes ends on a whole UTF-8 sequence: a sequence cut by the end of a chunk
// waits for the next one.
qsizetype CompletePrefix(const QByteArray& bytes) {
  const qsizetype size = bytes.size();
  for (qsizetype back = 1; back <= 4 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(bytes[size - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    const qsizetype length = (byte & 0xE0) == 0xC0   ? 2
                             : (byte & 0xF0) == 0xE0 ? 3
                             : (byte & 0xF8) == 0xF0 ? 4
                                                     : 1;
    return length > back ? size - back : size;
  }
  return size;
}

// Streams one log file into the export, checking as it goes that it is UTF-8 text. False, with
// the export cut back to where the file's text began, when it cannot be read or is not text.
bool CopyLogFile(int out, const QString& exportPath, const QString& path, std::string& error) {
  const Descriptor file(
      ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) {
    error = OsError("Cannot open file", path);
    return false;
  }
  const off_t begin = ::lseek(out, 0, SEEK_CUR);
  if (begin < 0) throw std::runtime_error(OsError("Cannot write file", exportPath));
  const auto cutBack = [out, begin, &exportPath] {
    if (::ftruncate(out, begin) != 0 || ::lseek(out, begin, SEEK_SET) != begin) {
      throw std::runtime_error(OsError("Cannot write file", exportPath));
    }
  };
  std::vector<char> chunk(kReadChunk);
  QByteArray pending;
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      error = OsError("Cannot read file", path);
      cutBack();
      return false;
    }
    pending.append(chunk.data(), got);
    const qsizetype complete = CompletePrefix(pending);
    const QByteArray whole = pending.left(complete);
    if (!decodeUtf8Strict(whole)) {
      error = kNotText;
      cutBack();
      return false;
    }
    WriteAll(out, whole, exportPath);
    pending.remove(0, complete);
  }
  if (!pending.isEmpty()) {
    error = kNotText;
    cutBack();
    return false;
  }
  return true;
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
  QString path;
  const Descriptor exportFile =
      CreateExportFile(QDir(tempFolder_), now.toString(QString::fromLatin1(kFileStem)), path);
  const int out = exportFile.get();

  const auto line = [out, &path](const QString& text) {
    WriteAll(out, text.toUtf8() + '\n', path);
  };
  line(QString::fromLatin1(kHeader));
  line(QStringLiteral("Exported at: ") + now.toString(QString::fromLatin1(kStampPattern)));
  line(QStringLiteral("Log files: ") + QString::number(files.size()));
  line(QString());
  for (const QFileInfo& file : files) {
    // The last segment of the path, or the whole path when it has none.
    const QString name = file.fileName().isEmpty() ? file.filePath() : file.fileName();
    line(QStringLiteral("========== BEGIN ") + name + QStringLiteral(" =========="));
    std::string error;
    if (!CopyLogFile(out, path, file.filePath(), error)) {
      line(QStringLiteral("[Unable to read this log file: ") + QString::fromStdString(error) +
           QStringLiteral("]"));
    }
    line(QString());
    line(QStringLiteral("========== END ") + name + QStringLiteral(" =========="));
    line(QString());
  }
  if (::fsync(out) != 0) throw std::runtime_error(OsError("Cannot flush file", path));
  return path;
}

}  // namespace tovi::app
