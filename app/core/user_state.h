#pragma once
// What the core services read of the app-wide user state (`UserModel`, which the sign-in
// subsystem builds): the current user record. Until that subsystem registers its own, the
// state holds no user.

#include "models/user_record.h"

#include <memory>

namespace app {

class UserStateView {
 public:
  virtual ~UserStateView() = default;
  // The current record, none without a user.
  virtual const UserRecord* currentUser() const = 0;
  virtual bool isSignedIn() const = 0;
};

// The user state registered in the locator (the account centre's model, once it is made), or
// one without a user.
UserStateView& userState();

}  // namespace app
