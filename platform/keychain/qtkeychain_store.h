#pragma once
// The system keychain through qtkeychain (the Secret Service on Linux). Items live under the
// account as the keychain's service name.

#include "secure_store.h"

namespace platform {

class QtKeychainStore final : public SecureKeyValueStore {
 public:
  explicit QtKeychainStore(QString account) : account_(std::move(account)) {}
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<> write(QString key, QString value) override;
  QCoro::Task<> remove(QString key) override;
  QString backend() const override { return QStringLiteral("keychain"); }
  QString account() const override { return account_; }

 private:
  QString account_;
};

}  // namespace platform
