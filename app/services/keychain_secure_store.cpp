/*
 * Keeps texts under keys in the platform's keychain through QtKeychain. Each read, write or remove
 * makes its own job with MakeJob, awaits it in Run and turns an error into a SecureStoreError,
 * except that a missing entry is a normal outcome for read and remove.
 */
#include "services/keychain_secure_store.h"

#include <qt6keychain/keychain.h>
#include <QCoroSignal>

#include <memory>

namespace tovi::app {
namespace {

constexpr char kService[] = "tovi-connect";

struct LaterDeleter {
  // The waiting coroutine can resume inside the job's own finished signal, where a plain delete
  // would destroy the sender while it is still emitting.
  void operator()(QObject* object) const { object->deleteLater(); }
};
template <typename T>
using JobPointer = std::unique_ptr<T, LaterDeleter>;

template <typename T>
JobPointer<T> MakeJob(const QString& service, const QString& key) {
  JobPointer<T> job(new T(service));
  // Jobs delete themselves after finishing by default; here JobPointer alone owns the job, whose
  // error and text are still read after the end.
  job->setAutoDelete(false);
  job->setKey(key);
  return job;
}

// Runs a job to its end.
QCoro::Task<QKeychain::Error> Run(QKeychain::Job* job, QString* errorText) {
  // Both pointers must stay valid until the job ends; the callers hold the job and the text in
  // their own frames while they await.
  job->start();
  co_await qCoro(job, &QKeychain::Job::finished);
  *errorText = job->errorString();
  co_return job->error();
}

[[noreturn]] void Fail(const char* what, const QString& key, const QString& errorText) {
  throw SecureStoreError(std::string("Secure storage ") + what + " of " + key.toStdString() +
                         " failed: " + errorText.toStdString());
}

}  // namespace

KeychainSecureStore::KeychainSecureStore(QString service)
    : service_(service.isEmpty() ? QString::fromLatin1(kService) : std::move(service)) {}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key) {
  auto job = MakeJob<QKeychain::ReadPasswordJob>(service_, key);
  QString errorText;
  const QKeychain::Error error = co_await Run(job.get(), &errorText);
  if (error == QKeychain::EntryNotFound) co_return std::nullopt;
  if (error != QKeychain::NoError) Fail("read", key, errorText);
  co_return job->textData();
}

QCoro::Task<void> KeychainSecureStore::write(QString key, QString value) {
  auto job = MakeJob<QKeychain::WritePasswordJob>(service_, key);
  job->setTextData(value);
  QString errorText;
  const QKeychain::Error error = co_await Run(job.get(), &errorText);
  if (error != QKeychain::NoError) Fail("write", key, errorText);
}

QCoro::Task<void> KeychainSecureStore::remove(QString key) {
  auto job = MakeJob<QKeychain::DeletePasswordJob>(service_, key);
  QString errorText;
  const QKeychain::Error error = co_await Run(job.get(), &errorText);
  // An entry already gone counts as removed, so a repeated remove succeeds.
  if (error != QKeychain::NoError && error != QKeychain::EntryNotFound) {
    Fail("delete", key, errorText);
  }
}

}  // namespace tovi::app
