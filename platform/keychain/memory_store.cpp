/*
 * Serves a map of texts behind one gate, maybeFail, which counts the call and may throw before the
 * map is touched.
 */
#include "memory_store.h"

namespace platform {

void MemorySecureStore::maybeFail(Op op) {
  ++calls_[op];
  int& left = failures_[op];
  // A count of 2 fails two calls and then rests at 0; a negative count is not decremented, so it
  // goes on failing.
  if (left == 0) return;
  if (left > 0) --left;
  throw KeychainError(KeychainError::Code::Other, QStringLiteral("the keychain refused"));
}

QCoro::Task<std::optional<QString>> MemorySecureStore::read(QString key) {
  maybeFail(Op::Read);
  auto it = items.find(key);
  if (it == items.end()) co_return std::nullopt;
  // A copy: QCoro moves from whatever lvalue is co_returned.
  const QString value = *it;
  co_return value;
}

QCoro::Task<> MemorySecureStore::write(QString key, QString value) {
  maybeFail(Op::Write);
  items.insert(key, value);
  co_return;
}

QCoro::Task<> MemorySecureStore::remove(QString key) {
  maybeFail(Op::Remove);
  items.remove(key);
  co_return;
}

}  // namespace platform
