#include "file_store.h"

#include "platform/fs/atomic_file.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFuture>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace platform {

namespace {
using C = KeychainError::Code;
constexpr int kKeyBytes = 32;
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;
const QByteArray kMagic("PLKS1");

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

QByteArray seal(const QByteArray& key, const QByteArray& aad, const QByteArray& plain) {
  QByteArray nonce(kNonceBytes, Qt::Uninitialized);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceBytes) != 1)
    throw KeychainError(C::Other, QStringLiteral("no random source"));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  QByteArray out(plain.size() + 16, Qt::Uninitialized);
  int len = 0, total = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const bool ok =
      ctx &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.constData()),
                         reinterpret_cast<const unsigned char*>(nonce.constData())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(aad.constData()),
                        int(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), o, &len,
                        reinterpret_cast<const unsigned char*>(plain.constData()),
                        int(plain.size())) == 1 &&
      (total = len, EVP_EncryptFinal_ex(ctx.get(), o + total, &len) == 1);
  if (!ok) throw KeychainError(C::Other, QStringLiteral("cannot seal the item"));
  total += len;
  out.resize(total);
  QByteArray tag(kTagBytes, Qt::Uninitialized);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) != 1)
    throw KeychainError(C::Other, QStringLiteral("cannot seal the item"));
  return kMagic + nonce + out + tag;
}

std::optional<QByteArray> open(const QByteArray& key, const QByteArray& aad,
                               const QByteArray& sealed) {
  if (!sealed.startsWith(kMagic) || sealed.size() < kMagic.size() + kNonceBytes + kTagBytes)
    return std::nullopt;
  const QByteArray nonce = sealed.mid(kMagic.size(), kNonceBytes);
  const QByteArray body = sealed.mid(kMagic.size() + kNonceBytes,
                                     sealed.size() - kMagic.size() - kNonceBytes - kTagBytes);
  QByteArray tag = sealed.right(kTagBytes);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  QByteArray out(body.size() + 16, Qt::Uninitialized);
  int len = 0, total = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.constData()),
                         reinterpret_cast<const unsigned char*>(nonce.constData())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(aad.constData()),
                        int(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), o, &len,
                        reinterpret_cast<const unsigned char*>(body.constData()),
                        int(body.size())) == 1 &&
      (total = len,
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1) &&
      EVP_DecryptFinal_ex(ctx.get(), o + total, &len) == 1;
  if (!ok) return std::nullopt;
  out.resize(total + len);
  return out;
}

QByteArray readFile(const QString& path, bool* exists) {
  QFile f(path);
  *exists = f.exists();
  if (!*exists) return {};
  if (!f.open(QIODevice::ReadOnly))
    throw KeychainError(C::AccessDenied, QStringLiteral("cannot read ") + path);
  return f.readAll();
}

// The file store's thread: one for the process, so that the operations of every store (also
// two stores over one folder) run one at a time in the order they were asked. It starts with
// the first operation. Its work is drained when the application object goes (while everything
// the work uses is still there) and again when the process exits.
class WorkQueue {
 public:
  static WorkQueue& instance() {
    static WorkQueue queue;
    return queue;
  }
  ~WorkQueue() {
    {
      std::unique_lock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void post(std::function<void()> job) {
    {
      std::unique_lock lock(mutex_);
      if (!thread_.joinable()) {
        thread_ = std::thread([this] { serve(); });
        if (QCoreApplication::instance()) qAddPostRoutine(&WorkQueue::settleAll);
      }
      jobs_.push_back(std::move(job));
      ++posted_;
    }
    wake_.notify_all();
  }

  // Waits until the jobs posted so far have run (at once on the queue's own thread, where a
  // job waiting for the jobs behind it would wait for ever).
  void settle() {
    std::unique_lock lock(mutex_);
    if (std::this_thread::get_id() == thread_.get_id()) return;
    const quint64 target = posted_;
    idle_.wait(lock, [&] { return done_ >= target; });
  }

  static void settleAll() { instance().settle(); }

 private:
  // OpenSSL is set up first: its clean-up at exit is then registered before this queue's
  // destructor, and so runs after it; the other way round, the queue's last seals at exit
  // would run in a torn-down library. (With no options asked, the call sets up nothing.)
  WorkQueue() { OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr); }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing is left
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job held goes before it counts as done
      lock.lock();
      ++done_;
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> jobs_;
  quint64 posted_ = 0;
  quint64 done_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// What an operation gave: its value, or the failure it threw.
template <typename T>
struct Outcome {
  std::optional<T> value;
  std::optional<KeychainError> error;
};

template <typename T>
Outcome<T> outcomeOf(const std::function<T()>& job) {
  Outcome<T> out;
  try {
    out.value.emplace(job());
  } catch (const KeychainError& e) {
    out.error = e;
  } catch (const std::exception& e) {
    out.error = KeychainError(C::Other, QString::fromUtf8(e.what()));
  }
  return out;
}

template <typename T>
T valueOf(Outcome<T> out) {
  if (out.error) throw *out.error;
  return std::move(*out.value);
}

QCoro::Task<> withoutValue(QCoro::Task<bool> task) { co_await std::move(task); }

// Queues `job` on the store's thread; the future has its outcome.
template <typename T>
QFuture<Outcome<T>> submit(std::function<T()> job) {
  auto promise = std::make_shared<QPromise<Outcome<T>>>();
  QFuture<Outcome<T>> done = promise->future();
  promise->start();
  WorkQueue::instance().post([promise, job = std::move(job)] {
    promise->addResult(outcomeOf(job));
    promise->finish();
  });
  return done;
}

// Runs `job` on the store's thread and resumes the caller on its own thread when it is done.
template <typename T>
QCoro::Task<T> perform(std::function<T()> job) {
  // Named, not temporaries of the co_await expression: they live in the frame across the wait.
  QFuture<Outcome<T>> done = submit(std::move(job));
  Outcome<T> out = co_await done;
  co_return valueOf(std::move(out));
}

// The same, the caller waiting for it.
template <typename T>
T performNow(std::function<T()> job) {
  QFuture<Outcome<T>> done = submit(std::move(job));
  done.waitForFinished();
  return valueOf(done.result());
}

}  // namespace

EncryptedFileStore::EncryptedFileStore(QString directory, QString account)
    : directory_(std::move(directory)), account_(std::move(account)) {}

// The queued work uses this store: it is done before the store goes.
EncryptedFileStore::~EncryptedFileStore() { settle(); }

void EncryptedFileStore::settle() { WorkQueue::instance().settle(); }

QString EncryptedFileStore::itemPath(const QString& key) const {
  const QByteArray digest =
      QCryptographicHash::hash(associatedData(key), QCryptographicHash::Sha256).toHex();
  return QDir(directory_).filePath(QString::fromLatin1(digest) + QStringLiteral(".item"));
}

QByteArray EncryptedFileStore::associatedData(const QString& key) const {
  return account_.toUtf8() + '\0' + key.toUtf8();
}

// The installation's key: made once, on first use, from the secure random source. Two
// processes racing to make it both end up with the one that was linked first.
QByteArray EncryptedFileStore::installationKey() {
  if (!key_.isEmpty()) return key_;
  if (!makePrivateDir(directory_))
    throw KeychainError(C::AccessDenied, QStringLiteral("cannot create ") + directory_);
  const QString path = QDir(directory_).filePath(QStringLiteral("store.key"));
  bool exists = false;
  QByteArray key = readFile(path, &exists);
  if (!exists) {
    QByteArray fresh(kKeyBytes, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), kKeyBytes) != 1)
      throw KeychainError(C::Other, QStringLiteral("no random source"));
    const QString tmp =
        path + QStringLiteral(".new") + QString::number(QCoreApplication::applicationPid());
    QString error;
    if (!writeTempFile(tmp, fresh, &error)) throw KeychainError(C::AccessDenied, error);
    // link() never replaces: the first key made stays the key of the installation.
    ::link(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData());
    QFile::remove(tmp);
    key = readFile(path, &exists);
  }
  if (key.size() != kKeyBytes)
    throw KeychainError(C::Corrupt, QStringLiteral("the store key is damaged: ") + path);
  key_ = key;
  return key_;
}

std::optional<QString> EncryptedFileStore::readItem(const QString& key) {
  bool exists = false;
  const QByteArray sealed = readFile(itemPath(key), &exists);
  if (!exists) return std::nullopt;
  auto plain = open(installationKey(), associatedData(key), sealed);
  if (!plain) {
    // Reported once: the damaged item goes aside, so the key reads as absent from now on and
    // the next write replaces it.
    QString keptAt;
    const QString path = itemPath(key);
    const QString where = keepAsideAsCorrupt(path, &keptAt)
                              ? QStringLiteral(" (kept as %1)").arg(keptAt)
                              : QStringLiteral(" (it cannot be moved aside)");
    throw KeychainError(C::Corrupt, QStringLiteral("the item does not open: ") + path + where);
  }
  return QString::fromUtf8(*plain);
}

void EncryptedFileStore::writeItem(const QString& key, const QString& value) {
  const QByteArray sealed = seal(installationKey(), associatedData(key), value.toUtf8());
  QString error;
  if (!writeFileAtomically(itemPath(key), sealed, &error)) throw KeychainError(C::Other, error);
}

void EncryptedFileStore::removeItem(const QString& key) {
  const QString path = itemPath(key);
  if (QFile::exists(path) && !QFile::remove(path))
    throw KeychainError(C::Other, QStringLiteral("cannot remove ") + path);
}

// The jobs take the key and value as values of their own and this store, which outlives them
// (its destruction waits for them). A void operation gives `true`.
std::optional<QString> EncryptedFileStore::readNow(const QString& key) {
  return performNow<std::optional<QString>>([this, key] { return readItem(key); });
}

void EncryptedFileStore::writeNow(const QString& key, const QString& value) {
  performNow<bool>([this, key, value] {
    writeItem(key, value);
    return true;
  });
}

void EncryptedFileStore::removeNow(const QString& key) {
  performNow<bool>([this, key] {
    removeItem(key);
    return true;
  });
}

// Not coroutines themselves: the jobs are made here, from the arguments, and the waiting is
// perform()'s. (A lambda in a coroutine that copies the coroutine's own parameters was seen,
// with GCC 12, to share their text without holding a reference, freeing it under the caller.)
QCoro::Task<std::optional<QString>> EncryptedFileStore::read(QString key) {
  return perform<std::optional<QString>>([this, key = std::move(key)] { return readItem(key); });
}

QCoro::Task<> EncryptedFileStore::write(QString key, QString value) {
  return withoutValue(perform<bool>([this, key = std::move(key), value = std::move(value)] {
    writeItem(key, value);
    return true;
  }));
}

QCoro::Task<> EncryptedFileStore::remove(QString key) {
  return withoutValue(perform<bool>([this, key = std::move(key)] {
    removeItem(key);
    return true;
  }));
}

}  // namespace platform
