// The storage health flags and when they notify.

#include "core_fixture.h"

#include "app/core/app_status.h"

#include <QSignalSpy>

namespace {

using N = app::AppStatusNotifier;

TEST(AppStatusNotifierTest, OperationsNotifyOnChangeOrAlways) {
  struct Case {
    const char* name;
    // Pointers to member functions, called in this order on one notifier. Most setters notify only
    // when a flag changes, so a repeat adds nothing; setUserStoreGaveUp and clearUserStoreFlags
    // notify at each call, which is why two calls count 2.
    std::vector<void (N::*)()> ops;
    int notifications;
  } cases[] = {
      {"read-only twice", {&N::setPrefsReadOnly, &N::setPrefsReadOnly}, 1},
      {"clear while writable", {&N::clearPrefsReadOnly}, 0},
      {"read-only, release, clear",
       {&N::setPrefsReadOnly, &N::releaseReadOnlyNotice, &N::clearPrefsReadOnly},
       3},
      {"release while not held", {&N::releaseReadOnlyNotice}, 0},
      {"save failed twice", {&N::setPrefsSaveFailed, &N::setPrefsSaveFailed}, 1},
      {"failing twice", {&N::setUserStoreFailing, &N::setUserStoreFailing}, 1},
      {"gave up twice", {&N::setUserStoreGaveUp, &N::setUserStoreGaveUp}, 2},
      {"clear user flags twice", {&N::clearUserStoreFlags, &N::clearUserStoreFlags}, 2},
      {"login save failed twice", {&N::setLoginSaveFailed, &N::setLoginSaveFailed}, 1},
  };
  for (const auto& c : cases) {
    // A new notifier for each case starts with its flags clear, so no case depends on the one
    // before.
    N notifier;
    QSignalSpy spy(&notifier, &N::changed);
    for (auto op : c.ops) (notifier.*op)();
    EXPECT_EQ(spy.count(), c.notifications) << c.name;
  }
}

TEST(AppStatusNotifierTest, FlagsMoveInPairs) {
  N n;
  // One call sets both the read-only flag and the held-back notice. Releasing drops just the
  // notice, while clearing ends the read-only state itself.
  n.setPrefsReadOnly();
  EXPECT_TRUE(n.prefsReadOnly() && n.readOnlyNoticeHeldBack());
  n.releaseReadOnlyNotice();
  EXPECT_TRUE(n.prefsReadOnly());
  EXPECT_FALSE(n.readOnlyNoticeHeldBack());
  n.clearPrefsReadOnly();
  EXPECT_FALSE(n.prefsReadOnly());
  n.setUserStoreFailing();
  // Giving up takes the place of failing: the first flag goes down as the second goes up.
  n.setUserStoreGaveUp();
  EXPECT_FALSE(n.userStoreFailing());
  EXPECT_TRUE(n.userStoreGaveUp());
  n.clearUserStoreFlags();
  EXPECT_FALSE(n.userStoreGaveUp());
}

}  // namespace
