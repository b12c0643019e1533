// The window's own times for a measuring driver: when TOVI_FRAME_TRACE_FILE names a file, the
// host appends a line "<monotonic ns> first-frame" once its first frame is swapped and, when
// TOVI_FRAME_TRACE_TEXT names a text, "<monotonic ns> text" at each swapped frame that shows
// that text as a visible item's text after frames that did not. The monotonic clock is the
// machine's, so a driver compares the times with its own. Each press of a mouse button on the
// window adds "<monotonic ns> press" as the application receives it. Off without the variable; it
// reads the scene and never changes it.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

class QQuickWindow;

namespace tovi::host {

class FrameTrace : public QObject {
 public:
  // Null when the variable is not set.
  static std::unique_ptr<FrameTrace> FromEnvironment(QQuickWindow& window);

  FrameTrace(QQuickWindow& window, QString path, QString text);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // `at`: when the frame was swapped, in monotonic nanoseconds.
  void Swapped(std::int64_t at);
  void Append(std::int64_t at, const char* what);

  QQuickWindow& window_;
  QString path_;
  QString text_;
  bool firstSeen_ = false;
  bool textShown_ = false;
};

}  // namespace tovi::host
