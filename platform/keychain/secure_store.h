#pragma once
// The secure key-value store of the platform: texts by key, kept by the system keychain, or by
// an encrypted file store where no keychain service answers (a headless machine). Every
// operation is asynchronous; a failure of the store itself throws KeychainError.

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace platform {

class KeychainError : public std::runtime_error {
 public:
  enum class Code { AccessDenied, NoBackend, Corrupt, Other };
  KeychainError(Code code, const QString& text)
      : std::runtime_error(text.toStdString()), code_(code) {}
  Code code() const { return code_; }

 private:
  Code code_;
};

// How a store is opened. The account groups the items (the keychain's service name, the file
// store's item namespace); empty means the default account (setting "keychain.default_account").
struct KeychainOptions {
  QString account;
};

class SecureKeyValueStore {
 public:
  virtual ~SecureKeyValueStore() = default;
  // The item's text, none when there is no item.
  virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
  // Replaces the item's text in one step: a reader sees the old text or the new one, never none.
  virtual QCoro::Task<> write(QString key, QString value) = 0;
  // Removes the item; removing a missing item is not an error.
  virtual QCoro::Task<> remove(QString key) = 0;
  // "keychain", "file" or "memory".
  virtual QString backend() const = 0;
  virtual QString account() const = 0;
};

// The account that empty options stand for.
QString defaultAccount();

// Opens the store for `options`: the system keychain when a Secret Service is on the session
// bus (registered or activatable), else the encrypted file store. The setting
// "keychain.backend" ("auto", "keychain" or "file") overrides the choice.
std::shared_ptr<SecureKeyValueStore> openSecureStore(const KeychainOptions& options = {});

// Replaces how stores are opened (tests, benchmarks); an empty factory restores the default.
using SecureStoreFactory =
    std::function<std::shared_ptr<SecureKeyValueStore>(const KeychainOptions&)>;
void setSecureStoreFactory(SecureStoreFactory factory);

// Whether a Secret Service answers on the session bus.
bool secretServiceAvailable();

}  // namespace platform
