/*
 * Looks the user state up afresh on each call, so one registered later replaces the userless
 * fallback from the next call on.
 */
#include "user_state.h"

#include "service_locator.h"

namespace app {

namespace {
class NoUser final : public UserStateView {
 public:
  const UserRecord* currentUser() const override { return nullptr; }
  bool isSignedIn() const override { return false; }
};
}  // namespace

UserStateView& userState() {
  static NoUser* none = new NoUser();
  const auto registered = ServiceLocator::instance().find<UserStateView>();
  return registered ? *registered : *none;
}

}  // namespace app
