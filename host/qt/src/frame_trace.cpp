#include "tovi/host/frame_trace.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>

#include <chrono>
#include <cstdint>
#include <string>

namespace tovi::host {

namespace {

constexpr char kTracePathVariable[] = "TOVI_FRAME_TRACE_FILE";
constexpr char kTextVariable[] = "TOVI_FRAME_TRACE_TEXT";

bool ShowsText(const QQuickItem& item, const QString& text) {
  if (!item.isVisible() || item.opacity() <= 0) return false;
  if (item.property("text").toString() == text) return true;
  for (const QQuickItem* child : item.childItems()) {
    if (ShowsText(*child, text)) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<FrameTrace> FrameTrace::FromEnvironment(QQuickWindow& window) {
  const QByteArray path = qgetenv(kTracePathVariable);
  if (path.isEmpty()) return nullptr;
  return std::make_unique<FrameTrace>(window, QString::fromLocal8Bit(path),
                                      QString::fromUtf8(qgetenv(kTextVariable)));
}

FrameTrace::FrameTrace(QQuickWindow& window, QString path, QString text)
    : window_(window), path_(std::move(path)), text_(std::move(text)) {
  // The time is taken on the thread that swapped, at once; the items are read on the GUI
  // thread (the same one on the GUI thread's render loop, where nothing changes in between).
  QObject::connect(
      &window_, &QQuickWindow::frameSwapped, this,
      [this] {
        const std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
        QMetaObject::invokeMethod(this, [this, at] { Swapped(at); });
      },
      Qt::DirectConnection);
  // On the application: a filter the controls put on the window later takes the press first.
  QCoreApplication::instance()->installEventFilter(this);
}

bool FrameTrace::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &window_ && event->type() == QEvent::MouseButtonPress) {
    Append(std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count(),
           "press");
  }
  return false;
}

void FrameTrace::Swapped(std::int64_t at) {
  if (!firstSeen_) {
    firstSeen_ = true;
    Append(at, "first-frame");
  }
  if (text_.isEmpty()) return;
  const QQuickItem* root = window_.contentItem();
  const bool shown = root != nullptr && ShowsText(*root, text_);
  if (shown && !textShown_) Append(at, "text");
  textShown_ = shown;
}

void FrameTrace::Append(std::int64_t at, const char* what) {
  const std::string line = std::to_string(at) + " " + what + "\n";
  QFile file(path_);
  if (file.open(QIODevice::Append)) file.write(line.data(), static_cast<qint64>(line.size()));
}

}  // namespace tovi::host
