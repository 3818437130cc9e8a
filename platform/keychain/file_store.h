#pragma once
// The encrypted file store, used where no keychain service answers. Each item is one file in
// a user-private folder, named by a digest of its account and key, holding the text sealed
// with AES-256-GCM under a random key of this installation (kept beside the items, readable by
// the user only). The account and key are bound into each seal, so a file renamed or copied
// to another item's name does not open. Writes replace a file atomically.
//
// The disk work runs on the file store's own thread, one for the process: every store's reads,
// writes and removals run there one at a time in the order they were asked, so a read asked
// after a write sees it, and the caller's thread (the window's) waits for no seal and no flush.
// Values go there and back as values; a failure comes back to the caller as a KeychainError,
// as before. Nothing asked is lost: a store's destruction waits for the work asked so far, and
// so does the end of the process (when the application object goes, and at exit).

#include "secure_store.h"

namespace platform {

class EncryptedFileStore final : public SecureKeyValueStore {
 public:
  EncryptedFileStore(QString directory, QString account);
  ~EncryptedFileStore() override;
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<> write(QString key, QString value) override;
  QCoro::Task<> remove(QString key) override;
  QString backend() const override { return QStringLiteral("file"); }
  QString account() const override { return account_; }

  // The same operations, synchronously: each runs after the work asked before it, and the
  // caller waits for it.
  std::optional<QString> readNow(const QString& key);
  void writeNow(const QString& key, const QString& value);
  void removeNow(const QString& key);
  QString itemPath(const QString& key) const;

  // Waits until every file store's work asked so far is done (virtual time in tests, which
  // runs queued events without waiting, waits for the disk work with it).
  static void settle();

 private:
  std::optional<QString> readItem(const QString& key);
  void writeItem(const QString& key, const QString& value);
  void removeItem(const QString& key);
  QByteArray installationKey();
  QByteArray associatedData(const QString& key) const;

  QString directory_;
  QString account_;
  QByteArray key_;  // on the store's thread only
};

}  // namespace platform
