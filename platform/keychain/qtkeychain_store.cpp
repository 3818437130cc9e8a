#include "qtkeychain_store.h"

#include <qt6keychain/keychain.h>

#include <qcoro/qcorosignal.h>

#include <memory>

namespace platform {

namespace {
KeychainError toError(const QKeychain::Job& job) {
  using C = KeychainError::Code;
  switch (job.error()) {
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
      return KeychainError(C::AccessDenied, job.errorString());
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
      return KeychainError(C::NoBackend, job.errorString());
    default:
      return KeychainError(C::Other, job.errorString());
  }
}

// Runs a job to its end. The job is owned here (not deleted by itself), so its result can be
// read after the finished signal.
template <typename J>
QCoro::Task<std::unique_ptr<J>> run(std::unique_ptr<J> job) {
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  job->start();
  co_await qCoro(job.get(), &QKeychain::Job::finished);
  co_return std::move(job);
}
}  // namespace

QCoro::Task<std::optional<QString>> QtKeychainStore::read(QString key) {
  auto job = std::make_unique<QKeychain::ReadPasswordJob>(account_);
  job->setKey(key);
  job = co_await run(std::move(job));
  if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
  if (job->error() != QKeychain::NoError) throw toError(*job);
  co_return job->textData();
}

QCoro::Task<> QtKeychainStore::write(QString key, QString value) {
  // The Secret Service replaces an item of the same attributes in one call.
  auto job = std::make_unique<QKeychain::WritePasswordJob>(account_);
  job->setKey(key);
  job->setTextData(value);
  job = co_await run(std::move(job));
  if (job->error() != QKeychain::NoError) throw toError(*job);
}

QCoro::Task<> QtKeychainStore::remove(QString key) {
  auto job = std::make_unique<QKeychain::DeletePasswordJob>(account_);
  job->setKey(key);
  job = co_await run(std::move(job));
  if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
    throw toError(*job);
}

}  // namespace platform
