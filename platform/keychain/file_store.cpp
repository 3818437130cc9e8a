#include "file_store.h"

#include "platform/fs/atomic_file.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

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
}  // namespace

EncryptedFileStore::EncryptedFileStore(QString directory, QString account)
    : directory_(std::move(directory)), account_(std::move(account)) {}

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

std::optional<QString> EncryptedFileStore::readNow(const QString& key) {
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

void EncryptedFileStore::writeNow(const QString& key, const QString& value) {
  const QByteArray sealed = seal(installationKey(), associatedData(key), value.toUtf8());
  QString error;
  if (!writeFileAtomically(itemPath(key), sealed, &error)) throw KeychainError(C::Other, error);
}

void EncryptedFileStore::removeNow(const QString& key) {
  const QString path = itemPath(key);
  if (QFile::exists(path) && !QFile::remove(path))
    throw KeychainError(C::Other, QStringLiteral("cannot remove ") + path);
}

QCoro::Task<std::optional<QString>> EncryptedFileStore::read(QString key) {
  co_return readNow(key);
}

QCoro::Task<> EncryptedFileStore::write(QString key, QString value) {
  writeNow(key, value);
  co_return;
}

QCoro::Task<> EncryptedFileStore::remove(QString key) {
  removeNow(key);
  co_return;
}

}  // namespace platform
