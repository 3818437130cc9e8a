#include "secure_store.h"

#include "core_settings.h"

#include "app_config.h"
#include "errors.h"
#include "service_locator.h"

#include <QHash>
#include <QStringDecoder>

#include <cstring>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace app {

namespace {

constexpr int kBlock = 16;
constexpr int kIvBase64 = 24;
const QString kPreferenceBlob = QStringLiteral("SharedPreferences");

QHash<QString, quint64>& fingerprints(const SecureStorePtr& store) {
  return service<SecureStoreFingerprints>().of(store);
}

// Any character outside the base64 alphabet fails, including those that Latin-1 cannot hold
// (they become "?").
QByteArray strictBase64(const QString& text) {
  auto result =
      QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!result) throw AppError("invalid base64");
  return *result;
}

const EVP_CIPHER* ctrCipherFor(const QByteArray& key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_ctr();
    case 24:
      return EVP_aes_192_ctr();
    case 32:
      return EVP_aes_256_ctr();
    default:
      throw AppError("the AES key must be 16, 24 or 32 bytes");
  }
}

// AES in counter mode: the IV is the first counter block, incremented as one big-endian
// number per block. Encryption and decryption are the same operation.
QByteArray aesCtr(const QByteArray& key, const QByteArray& iv, const QByteArray& input) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  QByteArray out(input.size() + kBlock, Qt::Uninitialized);
  int len = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const bool ok = ctx &&
                  EVP_EncryptInit_ex(ctx.get(), ctrCipherFor(key), nullptr,
                                     reinterpret_cast<const unsigned char*>(key.constData()),
                                     reinterpret_cast<const unsigned char*>(iv.constData())) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), o, &len,
                                    reinterpret_cast<const unsigned char*>(input.constData()),
                                    static_cast<int>(input.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), o + len, &tail) == 1;
  if (!ok) throw AppError("AES failed");
  out.resize(len + tail);
  return out;
}

}  // namespace

SecureStoreOptions::SecureStoreOptions(platform::KeychainOptions options)
    : options_(std::move(options)), store_(platform::openSecureStore(options_)) {}

std::shared_ptr<SecureStoreOptions> makeSecureStoreOptions() {
  return std::make_shared<SecureStoreOptions>(platform::KeychainOptions{appConfigAccountName()});
}

SecureStorePtr locatorSecureStore() {
  auto options = ServiceLocator::instance().find<SecureStoreOptions>();
  if (!options || !options->store()) throw AppError("the secure store is not ready");
  return options->store();
}

// The built-in key, assembled at run time from its character codes.
QString builtInAppKey() {
  static const QString key = [] {
    static constexpr char16_t codes[] = {90, 72,  88,  43, 98, 53,  120, 84, 121, 119, 114,
                                         70, 110, 110, 87, 83, 49,  99,  84, 89,  114, 79,
                                         89, 102, 105, 89, 53, 113, 53,  56, 74,  70,  90,
                                         98, 88,  51,  78, 57, 104, 100, 66, 121, 111, 61};
    return QString(reinterpret_cast<const QChar*>(codes), std::size(codes));
  }();
  return key;
}

QString appKey() { return read(settings::kAppKey); }

QString aesEncryptText(const QString& value, const QString& keyText) {
  return aesEncryptUtf8(value.toUtf8(), keyText);
}

// The cipher text of the padded value is made in one buffer (the padding encrypted as a block
// of its own; counter mode runs on across the calls), and the IV and cipher text are written
// in base64 side by side, each padded as on its own, as QByteArray::toBase64 writes them.
QString aesEncryptUtf8(QByteArrayView utf8, const QString& keyText) {
  const QByteArray key = strictBase64(keyText);
  unsigned char iv[kBlock];
  if (RAND_bytes(iv, kBlock) != 1) throw AppError("no random source");
  const int pad = kBlock - static_cast<int>(utf8.size() % kBlock);
  unsigned char padding[kBlock];
  std::memset(padding, pad, kBlock);
  const qsizetype total = utf8.size() + pad;
  if (total > (qsizetype(1) << 30)) throw AppError("the value is too large");
  QByteArray cipher(total, Qt::Uninitialized);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  auto* o = reinterpret_cast<unsigned char*>(cipher.data());
  int len = 0, tail = 0, last = 0;
  const bool ok =
      ctx &&
      EVP_EncryptInit_ex(ctx.get(), ctrCipherFor(key), nullptr,
                         reinterpret_cast<const unsigned char*>(key.constData()), iv) == 1 &&
      EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(utf8.data()),
                        static_cast<int>(utf8.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), o + len, &tail, padding, pad) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), o + len + tail, &last) == 1 && len + tail + last == total;
  if (!ok) throw AppError("AES failed");
  // EVP_EncodeBlock writes standard base64 with "=" padding and no line breaks, then a NUL.
  QByteArray text(kIvBase64 + 4 * ((total + 2) / 3) + 1, Qt::Uninitialized);
  auto* t = reinterpret_cast<unsigned char*>(text.data());
  const int ivChars = EVP_EncodeBlock(t, iv, kBlock);
  const int cipherChars = EVP_EncodeBlock(t + ivChars, o, static_cast<int>(total));
  return QString::fromLatin1(text.constData(), ivChars + cipherChars);
}

QString aesDecryptText(const QString& text, const QString& keyText,
                       const std::optional<QString>& padding) {
  const QByteArray key = strictBase64(keyText);
  const QByteArray iv = strictBase64(text.left(kIvBase64));
  if (iv.size() != kBlock) throw AppError("the IV must be 16 bytes");
  const QByteArray cipher = strictBase64(text.mid(kIvBase64));
  const bool pkcs7 = padding == QStringLiteral("PKCS7");
  if (padding && !pkcs7) throw AppError("unknown padding");
  if (pkcs7 && (cipher.isEmpty() || cipher.size() % kBlock != 0))
    throw AppError("not a whole number of blocks");
  QByteArray plain = aesCtr(key, iv, cipher);
  if (pkcs7) {
    const int pad = static_cast<unsigned char>(plain.back());
    if (pad < 1 || pad > kBlock) throw AppError("wrong padding");
    for (qsizetype i = plain.size() - pad; i < plain.size(); ++i)
      if (static_cast<unsigned char>(plain[i]) != pad) throw AppError("wrong padding");
    plain.chop(pad);
    // The cipher text carries no check of its own: under a wrong key one block in 256 still
    // ends in valid padding. What was sealed is always UTF-8 text, so bytes that are not are
    // a failed decryption too, not a value.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(plain);
    if (utf8.hasError()) throw AppError("not text");
    return text;
  }
  return QString::fromUtf8(plain);
}

QString encryptWithAppKey(const QString& value) {
  try {
    return aesEncryptText(value, appKey());
  } catch (...) {
    return {};
  }
}

QString encryptUtf8WithAppKey(QByteArrayView utf8) {
  try {
    return aesEncryptUtf8(utf8, appKey());
  } catch (...) {
    return {};
  }
}

QString decryptWithAppKey(const QString& text, const std::optional<QString>& padding) {
  try {
    return aesDecryptText(text, appKey(), padding);
  } catch (...) {
    return {};
  }
}

namespace {
quint64 fingerprintOf(QByteArrayView utf8) {
  return (static_cast<quint64>(utf8.size()) << 32) ^ static_cast<quint64>(qHash(utf8, 0x5eed));
}
}  // namespace

std::optional<quint64> secureValueFingerprint(const QString& key,
                                              const std::optional<QString>& value) {
  if (!value || key == kPreferenceBlob) return std::nullopt;
  return fingerprintOf(value->toUtf8());
}

QHash<QString, quint64>& SecureStoreFingerprints::of(const SecureStorePtr& store) {
  // Stores that are gone take their fingerprints with them.
  std::erase_if(byStore_, [](const auto& entry) { return entry.first.expired(); });
  return byStore_[store];
}

void rememberStoredValueHash(const SecureStorePtr& store, const QString& key,
                             const std::optional<QString>& value) {
  if (auto fp = secureValueFingerprint(key, value)) fingerprints(store).insert(key, *fp);
}

QCoro::Task<bool> secureStoreWrite(QString key, std::optional<QString> value, SecureStorePtr store,
                                   int retries) {
  if (value)
    co_return co_await secureStoreWriteUtf8(std::move(key), value->toUtf8(), store, retries);
  for (;;) {
    bool platformFailure = false;
    try {
      SecureStorePtr target = store ? store : locatorSecureStore();
      store = target;  // a retry goes to the same store
      fingerprints(target).remove(key);
      co_await target->remove(key);
      co_return true;
    } catch (const platform::KeychainError&) {
      platformFailure = true;
    } catch (...) {
      platformFailure = false;
    }
    if (!platformFailure || retries <= 0) co_return false;
    --retries;
  }
}

QCoro::Task<bool> secureStoreWriteUtf8(QString key, QByteArray utf8, SecureStorePtr store,
                                       int retries) {
  for (;;) {
    const std::optional<quint64> fp =
        key == kPreferenceBlob ? std::nullopt : std::optional<quint64>(fingerprintOf(utf8));
    bool platformFailure = false;
    try {
      SecureStorePtr target = store ? store : locatorSecureStore();
      store = target;  // a retry goes to the same store
      {
        QHash<QString, quint64>& known = fingerprints(target);
        if (fp && known.contains(key) && known.value(key) == *fp) co_return true;
        known.remove(key);
      }
      const QString stored = encryptUtf8WithAppKey(utf8);
      // A value that cannot be encrypted is not written; the stored one is left as it was.
      if (stored.isEmpty()) co_return false;
      // One replacing write: the old value stays readable until the new one is in place.
      co_await target->write(key, stored);
      // Looked up again: the map may have changed while the write ran.
      if (fp) fingerprints(target).insert(key, *fp);
      co_return true;
    } catch (const platform::KeychainError&) {
      platformFailure = true;
    } catch (...) {
      platformFailure = false;
    }
    if (!platformFailure || retries <= 0) co_return false;
    --retries;
  }
}

QCoro::Task<std::optional<QString>> secureStoreRead(QString key, SecureStorePtr store, bool rethrow,
                                                    int retries) {
  for (;;) {
    std::exception_ptr failure;
    bool platformFailure = false;
    try {
      SecureStorePtr target = store ? store : locatorSecureStore();
      store = target;
      const std::optional<QString> text = co_await target->read(key);
      if (!text) co_return std::nullopt;
      const QString plain = decryptWithAppKey(*text);
      if (!plain.isEmpty() || text->isEmpty()) {
        rememberStoredValueHash(target, key, plain);
        co_return plain;
      }
      // Encrypted under another key, or damaged: it can never be read again.
      co_await secureStoreDelete(key, target);
      co_return std::nullopt;
    } catch (const platform::KeychainError&) {
      failure = std::current_exception();
      platformFailure = true;
    } catch (...) {
      failure = std::current_exception();
    }
    if (platformFailure && retries > 0) {
      --retries;
      continue;
    }
    if (rethrow) std::rethrow_exception(failure);
    co_return std::nullopt;
  }
}

QCoro::Task<std::optional<Json>> secureStoreReadJson(QString key, SecureStorePtr store,
                                                     bool rethrow) {
  const std::optional<QString> text =
      co_await secureStoreRead(std::move(key), std::move(store), rethrow);
  if (!text) co_return std::nullopt;
  Json parsed = parseJson(text->toUtf8());
  if (parsed.is_discarded()) co_return std::nullopt;
  co_return parsed;
}

QCoro::Task<> secureStoreDelete(QString key, SecureStorePtr store, int retries) {
  for (;;) {
    bool platformFailure = false;
    try {
      SecureStorePtr target = store ? store : locatorSecureStore();
      store = target;
      fingerprints(target).remove(key);
      co_await target->remove(key);
      co_return;
    } catch (const platform::KeychainError&) {
      platformFailure = true;
    } catch (...) {
      platformFailure = false;
    }
    if (!platformFailure || retries <= 0) co_return;
    --retries;
  }
}

}  // namespace app
