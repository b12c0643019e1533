/*
 * Keeps one current bar and a queue of plain ones. present() puts a bar on screen, and dismiss(),
 * also run by the timer, clears it and lets showNext() take the oldest waiting.
 */
#include "ui/shared/snack_bar_service.h"

#include <utility>

namespace tovi::app {

SnackBarService::SnackBarService(TimeScale scale, QObject* parent)
    : QObject(parent), scale_(scale) {
  hideTimer_.setSingleShot(true);
  // A coarse timer fires up to 5 % early.
  hideTimer_.setTimerType(Qt::PreciseTimer);
  connect(&hideTimer_, &QTimer::timeout, this, &SnackBarService::dismiss);
}

void SnackBarService::show(SnackBar snackBar) {
  Entry entry{std::move(snackBar), false};
  if (current_) {
    waiting_.push_back(std::move(entry));
    return;
  }
  present(std::move(entry));
}

void SnackBarService::showFloating(SnackBar snackBar) {
  // The bar it replaces is dropped, not queued again.
  present(Entry{std::move(snackBar), true});
}

void SnackBarService::pressAction() {
  if (!current_) return;
  // The action may show another snack bar: this one is gone first.
  std::function<void()> action = std::move(current_->bar.onAction);
  // This may already present the next waiting bar; a plain one shown by the action then queues
  // behind it.
  dismiss();
  if (action) action();
}

void SnackBarService::dismiss() {
  if (!current_) return;
  hideTimer_.stop();
  current_.reset();
  showNext();
}

void SnackBarService::present(Entry entry) {
  // Otherwise the replaced bar's timer could hide a new one that has no autoHide.
  hideTimer_.stop();
  current_ = std::move(entry);
  if (current_->bar.autoHide) hideTimer_.start(scale_(*current_->bar.autoHide));
  emit currentChanged();
}

void SnackBarService::showNext() {
  if (waiting_.empty()) {
    emit currentChanged();
    return;
  }
  Entry next = std::move(waiting_.front());
  waiting_.pop_front();
  present(std::move(next));
}

}  // namespace tovi::app
