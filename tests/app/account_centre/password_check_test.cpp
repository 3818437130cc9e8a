// The account-password check of the parental lock in virtual time: the growing lockout, a try
// inside it, its end, a success, the exact comparison, the backend's check without a saved
// password, and the state kept across a restart.

#include "user_world.h"

#include "app/core/locale_model.h"

using namespace usertest;
using app::Milliseconds;

namespace {

// Expected messages come from the same catalogue the app reads, so the tests do not depend on the
// wording.
QString tr(const char* key) { return app::service<app::LocaleModel>().translate(key); }

QString waitText(qint64 seconds) {
  app::LocaleModel::Lookup lookup;
  lookup.params.insert(QStringLiteral("seconds"), QString::number(seconds));
  return app::service<app::LocaleModel>().translate(QStringLiteral("password_verify_wait_msg"),
                                                    lookup);
}

// Each test stores a password or removes it, makes tries through attempt() and moves virtual time
// between them. The failure count and the lockout's end are read from the model, while the
// messages show what the user would see.
class PasswordCheck : public UserWorld {
 protected:
  void savePassword(std::optional<QString> password) {
    // An empty optional leaves no saved password under this key, which is what sends the check to
    // the backend.
    const QString key = QStringLiteral("password");
    await(app::secureStoreWrite(key, std::move(password)));
  }
  // The failure's message; none on success.
  std::optional<QString> attempt(app::AppUserModel& model, const QString& password) {
    // The check reports a refusal by throwing, and awaitDone() lets the exception through, so its
    // text is the message under test.
    try {
      awaitDone(model.verifyAccountPassword(password));
    } catch (const std::exception& e) {
      return QString::fromStdString(e.what());
    }
    return std::nullopt;
  }
  // The account name of the backend's last account check.
  std::string checkedName() {
    std::string name;
    // The whole log is walked and the last match wins, so checks made earlier do not matter. The
    // result is empty if there was none.
    for (const Json& r : stack->state().requests())
      if (r.value("path", std::string()) == "/api/v3/user/check-device-limit")
        name = r["params"].value("name", std::string());
    return name;
  }
  // Moves virtual time to `offsetMs` after the lockout's end.
  void pastLockout(app::AppUserModel& model, qint64 offsetMs) {
    const auto until = model.passwordCheckLockedUntilMs();
    // Needs a lockout that has been set. A failed ASSERT leaves only this helper, and the calling
    // test goes on.
    ASSERT_TRUE(until.has_value());
    // The step is measured from now: with 5 s left and an offset of 1500, the clock moves 6500 ms.
    clock->advance(Milliseconds(*until + offsetMs - app::clock().nowMs()));
  }
};

TEST(PasswordCheckRules, TheLockoutTableAndTheComparison) {
  // The index is the number of failures so far. Three failures lock for 5 s, the time doubles up
  // to 40 s at six, and from seven on it stays at 60 s where doubling would give 80.
  const std::optional<int> expected[] = {std::nullopt, std::nullopt, std::nullopt, 5,  10,
                                         20,           40,           60,           60, 60};
  for (int n = 0; n < 10; ++n) EXPECT_EQ(app::passwordCheckLockoutSeconds(n), expected[n]) << n;
  // A very large count must still give the cap, so the doubling may not overflow.
  EXPECT_EQ(app::passwordCheckLockoutSeconds(1000), 60);
  // The comparison neither trims, folds case nor accepts a prefix; two empty strings are equal.
  EXPECT_TRUE(app::constantTimeEquals("s3cret", "s3cret"));
  EXPECT_FALSE(app::constantTimeEquals(" s3cret", "s3cret"));
  EXPECT_FALSE(app::constantTimeEquals("s3cre", "s3cret"));
  EXPECT_FALSE(app::constantTimeEquals("S3cret", "s3cret"));
  EXPECT_TRUE(app::constantTimeEquals("", ""));
}

TEST_F(PasswordCheck, FailuresOneToSevenLockForNothingNothingThen5To60Seconds) {
  app::AppUserModel& model = signedIn();
  savePassword(QStringLiteral("s3cret"));
  // The first entry belongs to failure 1, hence waits[n - 1] below.
  const std::optional<qint64> waits[] = {std::nullopt, std::nullopt, 5, 10, 20, 40, 60};
  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    const std::optional<QString> message = attempt(model, QStringLiteral("wrong"));
    const std::optional<qint64> wait = waits[n - 1];
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(*message,
              wait ? tr("password_invalid") + "\n" + waitText(*wait) : tr("password_invalid"));
    EXPECT_EQ(model.passwordCheckFailures(), n);
    if (!wait) continue;
    // Virtual time stands still during a try, so the lockout's end can be compared to the
    // millisecond.
    EXPECT_EQ(*model.passwordCheckLockedUntilMs() - app::clock().nowMs(), *wait * 1000);
    // Goes 1.5 s past the end, since a try within the first second after it would still only be
    // told to wait and would not raise the count.
    pastLockout(model, 1500);
  }
  EXPECT_EQ(attempt(model, QStringLiteral("s3cret")), std::nullopt) << "a success";
  EXPECT_EQ(model.passwordCheckFailures(), 0);
  EXPECT_FALSE(model.passwordCheckLockedUntilMs().has_value());
  // After the reset a wrong password is failure 1 again and brings no wait; had the count stayed
  // at seven, the message would have a second line.
  EXPECT_EQ(attempt(model, QStringLiteral("wrong")), tr("password_invalid")) << "reset";
}

TEST_F(PasswordCheck, ATryInsideTheLockoutOnlyWaitsAndItsEndCountsOneWholeSecondLater) {
  app::AppUserModel& model = signedIn();
  savePassword(QStringLiteral("s3cret"));
  for (int i = 0; i < 3; ++i) attempt(model, QStringLiteral("wrong"));
  ASSERT_EQ(model.passwordCheckFailures(), 3);
  const qint64 end = *model.passwordCheckLockedUntilMs();
  clock->advance(Milliseconds(2000));
  // The lockout is 5 s and 2 s have gone. The text shows the whole seconds left plus one, so 3 s
  // left reads as 4.
  EXPECT_EQ(attempt(model, QStringLiteral("s3cret")), waitText(4))
      << "even the right password only shows the wait";
  EXPECT_EQ(model.passwordCheckFailures(), 3) << "not counted";
  EXPECT_EQ(*model.passwordCheckLockedUntilMs(), end) << "the end does not move";
  pastLockout(model, 500);
  // By the same reckoning 0.5 s past the end still reads as 1, so the try is refused without being
  // compared or counted.
  EXPECT_EQ(attempt(model, QStringLiteral("wrong")), waitText(1)) << "0.5 s after the end";
  clock->advance(Milliseconds(1000));
  EXPECT_EQ(attempt(model, QStringLiteral(" s3cret")), tr("password_invalid") + "\n" + waitText(10))
      << "1.5 s after: a real try; a leading blank does not match";
  EXPECT_EQ(model.passwordCheckFailures(), 4);
}

TEST_F(PasswordCheck, TheCountAndTheLockoutSurviveARestartCappedAt60Seconds) {
  app::AppUserModel& model = signedIn();
  savePassword(QStringLiteral("s3cret"));
  for (int i = 0; i < 3; ++i) attempt(model, QStringLiteral("wrong"));
  app::AppUserModel& again = restart();
  // 3.5 s of the 5 s are left after the restart: three whole seconds plus one gives the 4 shown.
  clock->advance(Milliseconds(1500));
  EXPECT_EQ(attempt(again, QStringLiteral("s3cret")), waitText(4)) << "still locked";
  EXPECT_EQ(again.passwordCheckFailures(), 3);

  // A stored end far ahead (the clock was set back) counts as 60 s from now.
  const QString key = QStringLiteral("passwordCheck");
  // Six failures and an end one hour ahead. The entry is written before the restart, so the new
  // model starts from it.
  const QString stored = QStringLiteral(R"({"failures": 6, "lockedUntil": %1})")
                             .arg(app::clock().nowMs() + 3600 * 1000);
  await(app::secureStoreWrite(key, stored));
  app::AppUserModel& third = restart();
  // The hour is cut to 60 s, and the extra second makes it 61. Waiting exactly that long allows a
  // real try, which becomes failure 7 and locks for 60 s.
  EXPECT_EQ(attempt(third, QStringLiteral("s3cret")), waitText(61));
  clock->advance(Milliseconds(61 * 1000));
  EXPECT_EQ(attempt(third, QStringLiteral("wrong")), tr("password_invalid") + "\n" + waitText(60));
  EXPECT_EQ(third.passwordCheckFailures(), 7);
}

TEST_F(PasswordCheck, WithoutASavedPasswordTheBackendChecksTheNameElseTheEmail) {
  app::AppUserModel& model = signedIn();
  savePassword(std::nullopt);
  EXPECT_EQ(attempt(model, QString::fromLatin1(kDemoPassword)), std::nullopt);
  EXPECT_EQ(checkedName(), "demo");
  const std::optional<QString> wrong = attempt(model, QStringLiteral("nope-nope"));
  ASSERT_TRUE(wrong.has_value());
  // The text is the backend's own, so only its presence is checked. The refusal still raises the
  // same local counter as a mismatch with a saved password.
  EXPECT_FALSE(wrong->isEmpty()) << "the backend's refusal text";
  EXPECT_EQ(model.passwordCheckFailures(), 1);

  // Works on a copy of the user with the name blanked. The display name then falls back to the
  // e-mail, which the ASSERT confirms before the check relies on it.
  app::UserRecord byEmail = *model.user();
  byEmail.name = QString();
  model.setUser(byEmail);
  ASSERT_EQ(model.displayName(), "demo@example.com");
  EXPECT_EQ(attempt(model, QString::fromLatin1(kDemoPassword)), std::nullopt)
      << "the e-mail names the account";
  EXPECT_EQ(checkedName(), "demo@example.com");
  // A success through the backend clears the one failure counted above, just as a local match
  // does.
  EXPECT_EQ(model.passwordCheckFailures(), 0);
}

}  // namespace
