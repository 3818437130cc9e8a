#pragma once
// The secure values of the application: every value is encrypted a second time with the
// application's AES key (base64 IV of 24 characters, then base64 cipher text) before it goes
// to the platform's secure key-value store. Unchanged writes are skipped by an in-memory
// fingerprint; platform failures are retried at once; a value that no longer decrypts is
// deleted and read as absent.

#include "json.h"

#include "platform/keychain/secure_store.h"

#include <QByteArrayView>
#include <QHash>
#include <QString>

#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

using SecureStorePtr = std::shared_ptr<platform::SecureKeyValueStore>;

// The options the secure store uses by default, registered by the set-up under "FSS": the
// keychain account is appConfigAccountName() as it was when the options were made.
class SecureStoreOptions {
 public:
  explicit SecureStoreOptions(platform::KeychainOptions options);
  const platform::KeychainOptions& options() const { return options_; }
  const SecureStorePtr& store() const { return store_; }

 private:
  platform::KeychainOptions options_;
  SecureStorePtr store_;
};
std::shared_ptr<SecureStoreOptions> makeSecureStoreOptions();

// The service locator's secure store; fails (not as a platform failure) when the options are
// not registered or not ready.
SecureStorePtr locatorSecureStore();

// The application key: setting "app.aes_key" (44 characters of base64, a 32-byte key);
// its default is the key built into the application.
QString appKey();

// AES in counter mode under the key given as base64 text, a fresh random IV, PKCS7 padding.
// Throws on failure.
QString aesEncryptText(const QString& value, const QString& keyText);
// The inverse; `padding` "PKCS7" (whole blocks, padding checked and removed) or none (a
// stream of any length). Throws on failure (invalid base64, a wrong length or padding).
QString aesDecryptText(const QString& text, const QString& keyText,
                       const std::optional<QString>& padding = QStringLiteral("PKCS7"));
// The same for a value given as its UTF-8 text (the same result as for the QString).
QString aesEncryptUtf8(QByteArrayView utf8, const QString& keyText);
// The same under the application key; the empty text on any failure.
QString encryptWithAppKey(const QString& value);
QString encryptUtf8WithAppKey(QByteArrayView utf8);
QString decryptWithAppKey(const QString& text,
                          const std::optional<QString>& padding = QStringLiteral("PKCS7"));

// None for a null value and for "SharedPreferences"; otherwise a hash of the length and the
// bytes of its UTF-8 text.
std::optional<quint64> secureValueFingerprint(const QString& key,
                                              const std::optional<QString>& value);
void rememberStoredValueHash(const SecureStorePtr& store, const QString& key,
                             const std::optional<QString>& value);

// Writes the value (none deletes); skips an unchanged value. False when it failed.
QCoro::Task<bool> secureStoreWrite(QString key, std::optional<QString> value,
                                   SecureStorePtr store = {}, int retries = 5);
// The same for a value given as UTF-8 text (a large one, such as a list kept as it came,
// is sealed without a detour through UTF-16).
QCoro::Task<bool> secureStoreWriteUtf8(QString key, QByteArray utf8, SecureStorePtr store = {},
                                       int retries = 5);
// Reads and decrypts; none when absent, undecryptable (then deleted) or failing (unless
// `rethrow`, which passes the platform failure on).
QCoro::Task<std::optional<QString>> secureStoreRead(QString key, SecureStorePtr store = {},
                                                    bool rethrow = false, int retries = 5);
// secureStoreRead, then JSON; none when absent or not JSON.
QCoro::Task<std::optional<Json>> secureStoreReadJson(QString key, SecureStorePtr store = {},
                                                     bool rethrow = false);
// Deletes the key; failures are swallowed.
QCoro::Task<> secureStoreDelete(QString key, SecureStorePtr store = {}, int retries = 5);

// The fingerprints of the values last written to or read from a store, by store and key:
// writing the same value to that store again is skipped. Each store has its own: a write that
// finishes after its store was replaced (or one to a store given to the call) must not make
// another store's write of the same value look done. Held by the locator: a fresh process (a
// test's reset, or a test's forget<> to act as one) remembers none.
struct SecureStoreFingerprints {
  // The fingerprints of `store`'s values (made empty on first use).
  QHash<QString, quint64>& of(const SecureStorePtr& store);

 private:
  // Weak keys compare by their control block, which outlives the store while a key holds it,
  // so a new store at a freed one's address never finds the old one's fingerprints.
  std::map<std::weak_ptr<platform::SecureKeyValueStore>, QHash<QString, quint64>, std::owner_less<>>
      byStore_;
};

}  // namespace app
