#include "user_state.h"

namespace app {

namespace {
class NoUser final : public UserStateView {
 public:
  const UserRecord* currentUser() const override { return nullptr; }
  bool isSignedIn() const override { return false; }
};

std::shared_ptr<UserStateView>& current() {
  // Never destroyed: the holder that clears it at its end may itself be destroyed later, among
  // the other statics at exit.
  static auto* state = new std::shared_ptr<UserStateView>();
  return *state;
}
}  // namespace

UserStateView& userState() {
  static NoUser* none = new NoUser();
  return current() ? *current() : *none;
}

void setUserState(std::shared_ptr<UserStateView> state) { current() = std::move(state); }

}  // namespace app
