#include "account_user_state.h"

#include "account_operations.h"
#include "sign_in_requests.h"

#include "app/backend/api_client.h"
#include "app/backend/api_errors.h"
#include "app/core/locale_model.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/state_providers.h"

namespace app {

namespace {
// The function-local static is built on first use, so the order in which other globals are
// initialised does not matter.
std::shared_ptr<AccountUserState>& slot() {
  static std::shared_ptr<AccountUserState> s;
  return s;
}
}  // namespace

AccountUserState& accountUserState() {
  auto& s = slot();
  // The app-wide user model registers itself here when it is made: make it first.
  if (!s) userModel();
  if (!s) {
    s = std::make_shared<StandInAccountUserState>();
    setUserState(s);
  }
  return *s;
}

void setAccountUserState(std::shared_ptr<AccountUserState> state) {
  slot() = std::move(state);
  if (slot()) setUserState(slot());
}

void resetAccountUserStateForTests() {
  slot().reset();
  setUserState(nullptr);
}

// The two specific types are caught before std::exception so that their own message() is used
// instead of what(). An empty text counts as no message, as does a thrown object of an unknown
// type.
std::optional<QString> failureMessage(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const AccountRefusal& r) {
    return r.message().isEmpty() ? std::nullopt : std::optional<QString>(r.message());
  } catch (const ApiException& a) {
    return a.message().isEmpty() ? std::nullopt : std::optional<QString>(a.message());
  } catch (const std::exception& e) {
    const QString text = QString::fromStdString(e.what());
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
  } catch (...) {
  }
  return std::nullopt;
}

// Needs a uid other than "0", a name and a token, and then a server state that still counts as a
// session. For example, a record whose reason is "not flow" is signed in even though its status is
// not "ok". refreshStatusWithDevices() accepts the same states; change both together.
bool StandInAccountUserState::isSignedIn() const {
  if (!user_ || !user_->uid || *user_->uid == QLatin1String("0") || !user_->name ||
      user_->name->isEmpty() || user_->token.isEmpty())
    return false;
  const QString status =
      user_->data.is_object() ? toQString(user_->data.value("status", Json(""))) : QString();
  const QString reason =
      user_->data.is_object() ? toQString(user_->data.value("reason", Json(""))) : QString();
  return status == QLatin1String("ok") || reason == QLatin1String("not time") ||
         reason == QLatin1String("not flow");
}

void StandInAccountUserState::setUser(std::optional<UserRecord> record) {
  // Must run before user_ is replaced, while the previous count is still there: after a record
  // with 3 devices, one without a count also gets 3.
  if (record && user_ && !record->deviceCount) record->deviceCount = user_->deviceCount;
  user_ = std::move(record);
}

QCoro::Task<> StandInAccountUserState::storeUser() {
  if (!user_) co_return;
  // The text is made before the write suspends, so a later setUser() does not alter what this call
  // stores.
  const QString text = QString::fromStdString(user_->toJson().dump());
  const QString userKey = QStringLiteral("user");
  co_await secureStoreWrite(userKey, text);
}

QCoro::Task<UserRecord> StandInAccountUserState::refreshStatusWithDevices(QString token) {
  auto api = backendApi();
  // The mark stays set until the record is stored, and is cleared on success and failure alike;
  // left set, it would make later operations fail as busy.
  api->setInFlight(QStringLiteral("user_status"), true);
  std::exception_ptr failure;
  try {
    Json params = Json::object();
    params["token"] = toStd(token);
    params["devices"] = true;
    RequestOptions options;
    options.params = std::move(params);
    const QString path = pickApiPath(QStringLiteral("/api/v3/user/get"),
                                     QStringLiteral("/light/dispatch/v2?cmd=status"));
    const ApiResult result = co_await api->request(path, std::move(options));
    if (result.isError()) throw ApiException::fromErrorMap(result.error());
    const Json& data = result.data();
    const QString status = toQString(data.value("status", Json("")));
    const QString reason = toQString(data.value("reason", Json("")));
    if (status != QLatin1String("ok") && reason != QLatin1String("not time") &&
        reason != QLatin1String("not flow"))
      throw AccountRefusal(reason, reason);
    // Adopting comes first because storeUser() writes whatever user_ holds.
    setUser(UserRecord::fromServerData(data));
    co_await storeUser();
    api->setInFlight(QStringLiteral("user_status"), false);
    UserRecord current = *user_;
    co_return current;
  } catch (...) {
    failure = std::current_exception();
  }
  api->setInFlight(QStringLiteral("user_status"), false);
  std::rethrow_exception(failure);
}

// onComplete runs first, whatever follows. With checkSession off the message stays empty, so the
// error cannot end the session. When the session does end, onError and the notification here are
// skipped.
void StandInAccountUserState::handleApiError(std::exception_ptr error, ApiErrorOptions options) {
  if (options.onComplete) options.onComplete();
  QString message;
  if (options.checkSession) {
    if (auto m = failureMessage(error)) {
      message = *m;
    } else {
      // An error without a text is replaced by a refusal carrying the general message, so onError
      // receives something that can be shown.
      message = service<LocaleModel>().translate(QStringLiteral("unexpected_error"));
      error = std::make_exception_ptr(AccountRefusal(message));
    }
  }
  if ((message == QLatin1String("invalid token") || message == QLatin1String("invalid user")) &&
      isSignedIn()) {
    // The session was rejected: the user is signed out, keeping the server's token list as it is.
    SignOutOptions signOutOptions;
    signOutOptions.keepServerToken = true;
    runGuarded(signOut(*this, std::move(signOutOptions)));
    return;
  }
  if (options.onError) options.onError(error);
  if (options.notify) notifyListeners();
}

}  // namespace app
