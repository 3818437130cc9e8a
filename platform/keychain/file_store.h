#pragma once
// The encrypted file store, used where no keychain service answers. Each item is one file in
// a user-private folder, named by a digest of its account and key, holding the text sealed
// with AES-256-GCM under a random key of this installation (kept beside the items, readable by
// the user only). The account and key are bound into each seal, so a file renamed or copied
// to another item's name does not open. Writes replace a file atomically.

#include "secure_store.h"

namespace platform {

class EncryptedFileStore final : public SecureKeyValueStore {
 public:
  EncryptedFileStore(QString directory, QString account);
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<> write(QString key, QString value) override;
  QCoro::Task<> remove(QString key) override;
  QString backend() const override { return QStringLiteral("file"); }
  QString account() const override { return account_; }

  // The same operations, synchronously.
  std::optional<QString> readNow(const QString& key);
  void writeNow(const QString& key, const QString& value);
  void removeNow(const QString& key);
  QString itemPath(const QString& key) const;

 private:
  QByteArray installationKey();
  QByteArray associatedData(const QString& key) const;

  QString directory_;
  QString account_;
  QByteArray key_;
};

}  // namespace platform
