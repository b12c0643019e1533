// The log export on real files: the joined file byte for byte, its mode, links left alone.
#include "services/log_export_service.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "api_test_helpers.h"
#include "test_clock.h"

namespace tovi::app {
namespace {

using testing::Await;

class RecordingSharer : public FileSharer {
 public:
  QCoro::Task<void> share(FileShare share) override {
    shares.push_back(share);
    co_return;
  }
  std::vector<FileShare> shares;
};

class LogExportServiceTest : public ::testing::Test {
 protected:
  void Write(const QString& name, const QByteArray& bytes, int minutesAgo) {
    QFile file(logs_.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.flush();  // a write at close would stamp the file again
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-60 * minutesAgo),
                                 QFileDevice::FileModificationTime));
  }
  LogExportService Service() {
    return LogExportService(FileLogger(support_.path()), sharer_, temp_.path(), clock_);
  }
  QString ExportPath() const {
    return temp_.filePath(QStringLiteral("tovi_vpn_logs_2025-03-07_09-05-02.log"));
  }

  QTemporaryDir support_;
  QTemporaryDir temp_;
  QDir logs_{QDir(support_.path()).filePath(QStringLiteral("logs"))};
  std::shared_ptr<RecordingSharer> sharer_ = std::make_shared<RecordingSharer>();
  std::shared_ptr<testing::TestClock> clock_ =
      std::make_shared<testing::TestClock>(QDateTime(QDate(2025, 3, 7), QTime(9, 5, 2, 345)));
};

TEST_F(LogExportServiceTest, JoinsTheLogFilesOldestFirst) {
  ASSERT_TRUE(QDir().mkpath(logs_.path()));
  Write(QStringLiteral("B.LOG"), "newer line\n", 1);
  Write(QStringLiteral("a.log"), "older line\nsecond", 10);
  Write(QStringLiteral("empty.log"), "", 5);
  Write(QStringLiteral("bad.log"), "\xff\xfe not text", 3);
  Write(QStringLiteral("notes.txt"), "not a log", 2);
  // A link could bring any readable file into the export: links are not log files.
  QFile secret(support_.filePath(QStringLiteral("secret")));
  ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
  secret.write("private");
  secret.close();
  ASSERT_TRUE(QFile::link(secret.fileName(), logs_.filePath(QStringLiteral("link.log"))));

  const mode_t previous = ::umask(0);  // the mode does not hang on the umask
  const std::optional<QString> path = Service()._createCombinedLogFile();
  ::umask(previous);
  ASSERT_EQ(path, ExportPath());

  QFile exported(*path);
  ASSERT_TRUE(exported.open(QIODevice::ReadOnly));
  const QByteArray expected =
      "========== TOVI VPN LOG EXPORT ==========\n"
      "Exported at: 2025-03-07T09:05:02.345\n"
      "Log files: 4\n"
      "\n"
      "========== BEGIN a.log ==========\n"
      "older line\nsecond\n"
      "========== END a.log ==========\n"
      "\n"
      "========== BEGIN empty.log ==========\n"
      "\n"
      "========== END empty.log ==========\n"
      "\n"
      "========== BEGIN bad.log ==========\n"
      "[Unable to read this log file: FormatException: the file is not UTF-8 text]\n"
      "\n"
      "========== END bad.log ==========\n"
      "\n"
      "========== BEGIN B.LOG ==========\n"
      "newer line\n\n"
      "========== END B.LOG ==========\n"
      "\n";
  const QByteArray got = exported.readAll();
  EXPECT_EQ(got.toStdString(), expected.toStdString());
  struct stat status {};
  ASSERT_EQ(::stat(path->toLocal8Bit().constData(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(LogExportServiceTest, ExportFileIsNeverReachedThroughALink) {
  ASSERT_TRUE(QDir().mkpath(logs_.path()));
  Write(QStringLiteral("a.log"), "line\n", 1);
  QFile target(support_.filePath(QStringLiteral("victim")));
  ASSERT_TRUE(target.open(QIODevice::WriteOnly));
  target.write("keep me");
  target.close();
  ASSERT_TRUE(QFile::link(target.fileName(), ExportPath()));
  EXPECT_THROW(Service()._createCombinedLogFile(), std::runtime_error);
  ASSERT_TRUE(target.open(QIODevice::ReadOnly));
  EXPECT_EQ(target.readAll(), "keep me");
  target.close();

  // A file of the user's own at the path is truncated and made private.
  ASSERT_TRUE(QFile::remove(ExportPath()));
  QFile old(ExportPath());
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  old.write(QByteArray(10000, 'x'));
  old.close();
  ASSERT_EQ(::chmod(ExportPath().toLocal8Bit().constData(), 0644), 0);
  ASSERT_EQ(Service()._createCombinedLogFile(), ExportPath());
  QFile rewritten(ExportPath());
  ASSERT_TRUE(rewritten.open(QIODevice::ReadOnly));
  EXPECT_FALSE(rewritten.readAll().contains("xxxx"));
  struct stat status {};
  ASSERT_EQ(::stat(ExportPath().toLocal8Bit().constData(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(LogExportServiceTest, ShareAndSave) {
  // No log folder yet, then one with only .txt files: nothing to share, no file made.
  EXPECT_FALSE(Await(Service().shareLogs()));
  Write(QStringLiteral("notes.txt"), "x", 1);
  EXPECT_FALSE(Await(Service().shareLogs()));
  EXPECT_EQ(Service().saveLogs(), std::nullopt);
  EXPECT_TRUE(sharer_->shares.empty());
  EXPECT_TRUE(QDir(temp_.path()).isEmpty());

  Write(QStringLiteral("app.log"), "x", 1);
  EXPECT_TRUE(Await(Service().shareLogs()));
  ASSERT_EQ(sharer_->shares.size(), 1u);
  const FileShare& share = sharer_->shares[0];
  EXPECT_EQ(share.files, QStringList{ExportPath()});
  EXPECT_EQ(share.mimeType, QStringLiteral("text/plain"));
  EXPECT_EQ(share.text, QStringLiteral("TOVI VPN diagnostic logs"));
  EXPECT_EQ(share.subject, QStringLiteral("TOVI VPN Logs"));
  EXPECT_EQ(share.title, QStringLiteral("TOVI VPN Logs"));

  // Saving tells where the file went.
  ASSERT_TRUE(QFile::remove(ExportPath()));
  EXPECT_EQ(Service().saveLogs(), ExportPath());
  EXPECT_TRUE(QFile::exists(ExportPath()));
}

}  // namespace
}  // namespace tovi::app
