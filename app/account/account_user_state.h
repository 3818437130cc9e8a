#pragma once
// What the sign-in and sign-out operations need of the app-wide user state (`UserModel`, which
// the account centre builds): the current record, adopting and storing a record, the status
// refresh with the device list, and the one handler of failed user calls. The account centre
// registers its model with setAccountUserState(); until then StandInAccountUserState serves,
// holding the record itself and keeping it under the secure key "user".

#include "app/core/models/user_record.h"
#include "app/core/user_state.h"

#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// The options of UserModel.handleApiError.
struct ApiErrorOptions {
  bool checkSession = true;
  std::function<void(std::exception_ptr)> onError;
  bool notify = true;
  std::function<void()> onComplete;
};

class AccountUserState : public UserStateView {
 public:
  virtual bool hasRole(const QString& role) const = 0;
  // Makes the record current (none: nobody); a new record without a device count takes the
  // previous one's.
  virtual void setUser(std::optional<UserRecord> record) = 0;
  // Writes the current record's stored form under the secure key "user".
  virtual QCoro::Task<> storeUser() = 0;
  // The status refresh for a login token with the device list: adopts and stores the returned
  // record and clears the in-flight mark "user_status"; the record, or the failure thrown (the
  // caller reports it).
  virtual QCoro::Task<UserRecord> refreshStatusWithDevices(QString token) = 0;
  // Reports a failed user call: "invalid token" and "invalid user" end the session, anything
  // else reaches onError; then the listeners hear of it.
  virtual void handleApiError(std::exception_ptr error, ApiErrorOptions options) = 0;
  virtual void notifyListeners() = 0;
};

// The registered state (the stand-in until the account centre registers its model).
AccountUserState& accountUserState();
void setAccountUserState(std::shared_ptr<AccountUserState> state);

// The message a failed user call shows: the refusal's or exception's text; none when it has
// none.
std::optional<QString> failureMessage(const std::exception_ptr& error);

// Holds the record itself; the status refresh asks "/api/v3/user/get" with the device list.
class StandInAccountUserState : public AccountUserState {
 public:
  const UserRecord* currentUser() const override { return user_ ? &*user_ : nullptr; }
  bool isSignedIn() const override;
  bool hasRole(const QString& role) const override { return user_ && user_->hasRole(role); }
  void setUser(std::optional<UserRecord> record) override;
  QCoro::Task<> storeUser() override;
  QCoro::Task<UserRecord> refreshStatusWithDevices(QString token) override;
  void handleApiError(std::exception_ptr error, ApiErrorOptions options) override;
  void notifyListeners() override { ++notifications; }

  int notifications = 0;

 private:
  std::optional<UserRecord> user_;
};

// Forgets the registered state (tests).
void resetAccountUserStateForTests();

}  // namespace app
