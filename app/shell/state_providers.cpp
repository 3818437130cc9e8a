/*
 * Gives QML the locator's state holders and defines what the base classes do while no derived
 * class overrides them. The user queries here rest on currentUser() and isSignedIn(), so
 * overriding those two is enough to make them answer for a real user. The status refreshes and the
 * password check throw instead of completing with an empty result.
 */
#include "state_providers.h"

#include <QQmlEngine>

namespace app {

namespace {
template <typename T>
T* offer() {
  T* holder = &StateProvider<T>::get();
  QQmlEngine::setObjectOwnership(holder, QQmlEngine::CppOwnership);
  return holder;
}
}  // namespace

UserModel* UserModel::create(QQmlEngine*, QJSEngine*) { return offer<UserModel>(); }
NodeState* NodeState::create(QQmlEngine*, QJSEngine*) { return offer<NodeState>(); }
StoreModel* StoreModel::create(QQmlEngine*, QJSEngine*) { return offer<StoreModel>(); }

void StoreModel::setLoading(bool loading) {
  if (loading_ == loading) return;
  loading_ = loading;
  Q_EMIT loadingChanged();
}

void StoreModel::setPaying(bool paying) {
  if (paying_ == paying) return;
  paying_ = paying;
  Q_EMIT payingChanged();
}
AccessModel* AccessModel::create(QQmlEngine*, QJSEngine*) { return offer<AccessModel>(); }
BookmarkStore* BookmarkStore::create(QQmlEngine*, QJSEngine*) { return offer<BookmarkStore>(); }

QString UserModel::userType() const {
  const UserRecord* user = currentUser();
  if (!user) return QStringLiteral("anonymous");
  if (!isSignedIn()) return QStringLiteral("guest");
  return user->type;
}

bool UserModel::hasRole(const QString& role) const {
  const UserRecord* user = currentUser();
  return user && isSignedIn() && user->hasRole(role);
}

QString UserModel::displayName() const {
  const UserRecord* user = currentUser();
  if (!user) return {};
  // An empty text is passed over like a missing one, so an empty name with an e-mail gives the
  // e-mail.
  for (const auto& v : {user->name, user->email, user->phone})
    if (v && !v->isEmpty()) return *v;
  return {};
}

QCoro::Task<> UserModel::signOut() { co_return; }

// Without the account centre's model there is no user to refresh.
QCoro::Task<UserRecord> UserModel::refreshStatus(StatusRefreshOptions options) {
  Q_UNUSED(options);
  throw AppError("invalid user");
  // Never reached, but it makes the function a coroutine, so the exception waits in the task until
  // it is awaited.
  co_return UserRecord();
}

QCoro::Task<UserRecord> UserModel::refreshStatusWithDevices(QString token) {
  Q_UNUSED(token);
  throw AppError("invalid user");
  co_return UserRecord();
}

QCoro::Task<> UserModel::verifyAccountPassword(QString password) {
  Q_UNUSED(password);
  throw AppError("invalid user");
  co_return;
}

}  // namespace app
