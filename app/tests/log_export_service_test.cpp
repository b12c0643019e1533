// The log export on real files: the joined file byte for byte, its mode, names taken or links
// left alone, files streamed through in chunks.
#include "services/log_export_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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
  // The nth export of that second.
  QString ExportPath(int nth = 1) const {
    return temp_.filePath(QStringLiteral("tovi_vpn_logs_2025-03-07_09-05-02") +
                          (nth == 1 ? QString() : QStringLiteral("_%1").arg(nth)) +
                          QStringLiteral(".log"));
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

// Whatever holds the export's name already (a link, a file of an earlier export) is left as it
// is: the export takes the next free name.
TEST_F(LogExportServiceTest, ATakenNameIsNeverOverwrittenOrFollowed) {
  ASSERT_TRUE(QDir().mkpath(logs_.path()));
  Write(QStringLiteral("a.log"), "line\n", 1);
  QFile target(support_.filePath(QStringLiteral("victim")));
  ASSERT_TRUE(target.open(QIODevice::WriteOnly));
  target.write("keep me");
  target.close();
  ASSERT_TRUE(QFile::link(target.fileName(), ExportPath()));
  const std::optional<QString> path = Service()._createCombinedLogFile();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, ExportPath(2));
  ASSERT_TRUE(target.open(QIODevice::ReadOnly));
  EXPECT_EQ(target.readAll(), "keep me");
  EXPECT_TRUE(QFileInfo(ExportPath()).isSymLink());
  struct stat status {};
  ASSERT_EQ(::stat(path->toLocal8Bit().constData(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// Two exports in the same second: both files survive, each whole.
TEST_F(LogExportServiceTest, TwoExportsInOneSecondBothSurvive) {
  ASSERT_TRUE(QDir().mkpath(logs_.path()));
  Write(QStringLiteral("a.log"), "first\n", 2);
  const std::optional<QString> first = Service()._createCombinedLogFile();
  Write(QStringLiteral("b.log"), "second\n", 1);
  const std::optional<QString> second = Service()._createCombinedLogFile();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, ExportPath());
  EXPECT_EQ(*second, ExportPath(2));
  QFile one(*first);
  QFile two(*second);
  ASSERT_TRUE(one.open(QIODevice::ReadOnly) && two.open(QIODevice::ReadOnly));
  const QByteArray older = one.readAll();
  const QByteArray newer = two.readAll();
  EXPECT_TRUE(older.contains("Log files: 1\n")) << older.toStdString();
  EXPECT_FALSE(older.contains("b.log"));
  EXPECT_TRUE(newer.contains("Log files: 2\n")) << newer.toStdString();
  EXPECT_TRUE(newer.contains("second\n"));
}

// The files are streamed in chunks: text across a chunk's end (a character cut in two
// included) arrives unchanged, and a file found not to be text only after chunks of it went out
// leaves nothing of itself but the note.
TEST_F(LogExportServiceTest, LargeFilesStreamAndAreCheckedWhole) {
  ASSERT_TRUE(QDir().mkpath(logs_.path()));
  const QByteArray persian = QStringLiteral("\u0633\u0644\u0627\u0645").toUtf8();
  QByteArray large(65535, 'a');  // the first character cut by the first chunk's end
  for (int i = 0; i < 20000; ++i) large += persian + '\n';
  QByteArray bad(300000, 'b');
  bad += "\xc3";  // cut at the very end
  QByteArray late(200000, 'c');
  late += "\xff tail";
  Write(QStringLiteral("large.log"), large, 3);
  Write(QStringLiteral("bad.log"), bad, 2);
  Write(QStringLiteral("late.log"), late, 1);
  const std::optional<QString> path = Service()._createCombinedLogFile();
  ASSERT_TRUE(path);
  QFile exported(*path);
  ASSERT_TRUE(exported.open(QIODevice::ReadOnly));
  const QByteArray note =
      "[Unable to read this log file: FormatException: the file is not UTF-8 text]\n";
  const QByteArray expected =
      "========== TOVI VPN LOG EXPORT ==========\n"
      "Exported at: 2025-03-07T09:05:02.345\n"
      "Log files: 3\n\n"
      "========== BEGIN large.log ==========\n" +
      large +
      "\n========== END large.log ==========\n\n"
      "========== BEGIN bad.log ==========\n" +
      note +
      "\n========== END bad.log ==========\n\n"
      "========== BEGIN late.log ==========\n" +
      note + "\n========== END late.log ==========\n\n";
  const QByteArray got = exported.readAll();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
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
