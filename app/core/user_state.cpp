#include "user_state.h"

namespace app {

namespace {
class NoUser final : public UserStateView {
 public:
  const UserRecord* currentUser() const override { return nullptr; }
  bool isSignedIn() const override { return false; }
};

std::shared_ptr<UserStateView>& current() {
  static std::shared_ptr<UserStateView> state;
  return state;
}
}  // namespace

UserStateView& userState() {
  static NoUser none;
  return current() ? *current() : none;
}

void setUserState(std::shared_ptr<UserStateView> state) { current() = std::move(state); }

}  // namespace app
