#pragma once
// An in-memory secure store for tests and benchmarks: it counts its operations and can be told
// to fail the next ones, or every one, with a platform failure.

#include "secure_store.h"

#include <QMap>

namespace platform {

class MemorySecureStore final : public SecureKeyValueStore {
 public:
  enum class Op { Read, Write, Remove };

  explicit MemorySecureStore(QString account = QStringLiteral("memory"))
      : account_(std::move(account)) {}

  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<> write(QString key, QString value) override;
  QCoro::Task<> remove(QString key) override;
  QString backend() const override { return QStringLiteral("memory"); }
  QString account() const override { return account_; }

  // The next `count` operations of the kind fail; a negative count fails all of them.
  void failNext(Op op, int count) { failures_[op] = count; }
  int calls(Op op) const { return calls_.value(op); }

  // The stored texts as they are, for inspection and for planting values.
  QMap<QString, QString> items;

 private:
  void maybeFail(Op op);
  QString account_;
  QMap<Op, int> failures_;
  QMap<Op, int> calls_;
};

}  // namespace platform
