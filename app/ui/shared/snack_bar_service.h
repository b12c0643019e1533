// The snack bars at the bottom of the window, one at a time. A plain one waits behind the one on
// screen; a floating one (the power button's and the access gate's) hides the one on screen and
// shows at once, ahead of those still waiting. Each goes away after its duration, when its
// action is pressed or when it is dismissed; then the next one waiting shows.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <optional>

#include "utils/snack_bar.h"
#include "utils/time_scale.h"

namespace tovi::app {

class SnackBarService : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool visible READ visible NOTIFY currentChanged)
  Q_PROPERTY(QString text READ text NOTIFY currentChanged)
  // Empty: no action button.
  Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY currentChanged)
  Q_PROPERTY(bool floating READ floating NOTIFY currentChanged)

 public:
  explicit SnackBarService(TimeScale scale = {}, QObject* parent = nullptr);

  bool visible() const { return current_.has_value(); }
  QString text() const { return current_ ? current_->bar.text : QString(); }
  QString actionLabel() const { return current_ ? current_->bar.actionLabel : QString(); }
  bool floating() const { return current_ && current_->floating; }
  // Waiting behind the one on screen.
  int waiting() const { return static_cast<int>(waiting_.size()); }

  // Queued behind the one on screen.
  void show(SnackBar snackBar);
  // Replaces the one on screen.
  void showFloating(SnackBar snackBar);
  // Runs the action of the one on screen and hides it.
  Q_INVOKABLE void pressAction();
  // Hides the one on screen; the next one waiting shows.
  Q_INVOKABLE void dismiss();

 signals:
  void currentChanged();

 private:
  struct Entry {
    SnackBar bar;
    bool floating = false;
  };

  void present(Entry entry);
  void showNext();

  TimeScale scale_;
  QTimer hideTimer_;
  std::optional<Entry> current_;
  std::deque<Entry> waiting_;
};

}  // namespace tovi::app
