// The loading pattern of the usage and history holders: a load while one runs is dropped;
// `isLoading` and `error` are set and notified around it; a failure keeps the last results,
// is logged and leaves the mapped user sentence in `error`.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <optional>

namespace tovi::app {

class LoadingProvider : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
  // Empty when the last load did not fail.
  Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)

 public:
  explicit LoadingProvider(QObject* parent = nullptr) : QObject(parent) {}

  bool isLoading() const { return isLoading_; }
  const std::optional<QString>& error() const { return error_; }
  QString errorText() const { return error_.value_or(QString()); }

 signals:
  void isLoadingChanged();
  void errorChanged();

 protected:
  // Runs `load` unless a load runs already, then hands its result to `apply` (only while this
  // holder lives). `load` must not reference the holder: it may outlive it.
  template <typename T>
  QCoro::Task<void> runLoad(QString failureLine, std::function<QCoro::Task<T>()> load,
                            std::function<void(T)> apply) {
    if (isLoading_) co_return;
    isLoading_ = true;
    error_.reset();
    notify();
    const QPointer<LoadingProvider> self(this);
    std::optional<T> result;
    std::exception_ptr failure;
    try {
      result.emplace(co_await load());
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
      std::optional<QString> mapped = co_await mappedFailure(failureLine, failure);
      if (!self) co_return;
      error_ = std::move(mapped);
    } else {
      apply(std::move(*result));
      error_.reset();
    }
    isLoading_ = false;
    notify();
  }

  // Emits the change signals of the fields that changed since the last notification.
  void notify();
  virtual void notifyFields() {}

 private:
  // Logs the failure after the line's prefix and gives the user sentence it maps to.
  static QCoro::Task<std::optional<QString>> mappedFailure(QString failureLine,
                                                           std::exception_ptr failure);

  bool isLoading_ = false;
  std::optional<QString> error_;
  bool notifiedLoading_ = false;
  std::optional<QString> notifiedError_;
};

}  // namespace tovi::app
