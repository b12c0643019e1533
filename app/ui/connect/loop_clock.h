// The phase (0 to 1) of an endless loop, stepped by a timer at a rate of its own and read from
// the monotonic clock. A QML animation draws the whole window at every refresh of the screen
// while it runs; a loop that looks the same at fewer frames leaves the GUI thread to the work
// it shares it with (the power button's rings while a connection starts).
#pragma once

#include <QtQml/qqml.h>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace tovi::app {

class LoopClock : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
  // One loop, in milliseconds.
  Q_PROPERTY(int duration READ duration WRITE setDuration NOTIFY durationChanged)
  Q_PROPERTY(int framesPerSecond READ framesPerSecond WRITE setFramesPerSecond NOTIFY
                 framesPerSecondChanged)
  Q_PROPERTY(double phase READ phase NOTIFY phaseChanged)

 public:
  explicit LoopClock(QObject* parent = nullptr);

  bool running() const { return timer_.isActive(); }
  // A start begins the loop at phase 0.
  void setRunning(bool running);
  int duration() const { return duration_; }
  void setDuration(int milliseconds);
  int framesPerSecond() const { return framesPerSecond_; }
  void setFramesPerSecond(int frames);
  double phase() const { return phase_; }

 signals:
  void runningChanged();
  void durationChanged();
  void framesPerSecondChanged();
  void phaseChanged();

 private:
  void step();

  QTimer timer_;
  QElapsedTimer since_;
  int duration_ = 1000;
  int framesPerSecond_ = 30;
  double phase_ = 0;
};

}  // namespace tovi::app
