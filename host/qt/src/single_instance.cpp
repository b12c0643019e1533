#include "tovi/host/single_instance.h"

#include <QByteArray>
#include <QDir>
#include <QLocalSocket>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace tovi::host {

namespace {

constexpr char kRuntimeFolderVariable[] = "XDG_RUNTIME_DIR";
constexpr char kFallbackFolderPrefix[] = "tovi-connect-";
constexpr char kSocketName[] = "tovi-connect.instance";
constexpr char kLockName[] = "tovi-connect.instance.lock";
constexpr char kRaiseRequest[] = "raise\n";
constexpr int kConnectTimeoutMs = 1000;
// A later start sends its request as soon as it is connected; a connection that says nothing
// within this time is closed, and at most this many wait at once.
constexpr std::chrono::milliseconds kRequestDeadline{2000};
constexpr std::size_t kMaxWaitingConnections = 8;
constexpr int kWriteTimeoutMs = 1000;
constexpr mode_t kPrivateFolderMode = 0700;

// Held while a start decides between listening and connecting; the kernel drops it with the
// process, so a crash leaves no stale lock.
class FolderLock {
 public:
  explicit FolderLock(const QString& path)
      : fd_(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                   0600)) {
    if (fd_ < 0) return;
    int result = 0;
    do {
      result = ::flock(fd_, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A folder under the shared temporary folder is used only when it is a real folder of this
// user that nobody else may enter: another user could otherwise make it first and answer in
// the host's place.
bool PrivateFolder(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  if (::mkdir(name.constData(), kPrivateFolderMode) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(name.constData(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  if ((info.st_mode & 0777) != kPrivateFolderMode &&
      ::chmod(name.constData(), kPrivateFolderMode) != 0) {
    return false;
  }
  return true;
}

}  // namespace

SingleInstance::SingleInstance() = default;

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
}

void SingleInstance::SetRaiseRequested(std::function<void()> raiseRequested) {
  raiseRequested_ = std::move(raiseRequested);
}

QString SingleInstance::Folder() {
  const QString runtime = qEnvironmentVariable(kRuntimeFolderVariable);
  if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) return runtime;
  const QString fallback =
      QDir::tempPath() + "/" + kFallbackFolderPrefix + QString::number(::geteuid());
  return PrivateFolder(fallback) ? fallback : QString();
}

SingleInstance::Start SingleInstance::Claim() {
  const QString folder = Folder();
  if (folder.isEmpty()) return Start::kUnprotected;
  const FolderLock lock(folder + "/" + kLockName);
  if (!lock.Held()) return Start::kUnprotected;
  const QString socketPath = folder + "/" + kSocketName;

  QLocalSocket socket;
  socket.connectToServer(socketPath);
  if (socket.waitForConnected(kConnectTimeoutMs)) {
    socket.write(kRaiseRequest);
    socket.waitForBytesWritten(kWriteTimeoutMs);
    socket.disconnectFromServer();
    return Start::kSecond;
  }
  // A host that is there but does not accept in time is still the first one.
  if (socket.error() != QLocalSocket::ServerNotFoundError &&
      socket.error() != QLocalSocket::ConnectionRefusedError) {
    return Start::kSecond;
  }

  // Nobody listens: what is left there is a crashed host's socket, and this start holds the lock.
  QLocalServer::removeServer(socketPath);
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(socketPath)) return Start::kUnprotected;
  server_ = std::move(server);
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(),
                   [this] { Accept(); });
  return Start::kFirst;
}

void SingleInstance::Accept() {
  while (QLocalSocket* connection = server_->nextPendingConnection()) {
    // A later start writes its request at once: the oldest silent connection makes room, so
    // a flood of them never holds more than a few descriptors.
    while (waiting_.size() >= kMaxWaitingConnections) Drop(waiting_.front());
    waiting_.push_back(connection);
    QTimer::singleShot(kRequestDeadline, Qt::PreciseTimer, connection,
                       [this, connection] { Drop(connection); });
    QObject::connect(connection, &QLocalSocket::disconnected, connection,
                     [this, connection] { Drop(connection); });
    QObject::connect(connection, &QLocalSocket::readyRead, connection, [this, connection] {
      constexpr qsizetype kRequestLength = sizeof(kRaiseRequest) - 1;
      if (connection->bytesAvailable() < kRequestLength) return;
      const bool raise = connection->read(kRequestLength) == kRaiseRequest;
      Drop(connection);
      if (raise && raiseRequested_) raiseRequested_();
    });
  }
}

void SingleInstance::Drop(QLocalSocket* connection) {
  const auto found = std::find(waiting_.begin(), waiting_.end(), connection);
  if (found == waiting_.end()) return;
  waiting_.erase(found);
  // Nothing of it runs any more: its close below emits no signal into this object.
  QObject::disconnect(connection, nullptr, connection, nullptr);
  connection->abort();
  connection->deleteLater();
}

}  // namespace tovi::host
