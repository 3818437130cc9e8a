// The parental lock: the filter of the popular sites as a table, the remote switch, the two
// stored places, the prompt's events and its pop-up limit, and the unlock dialog's state with
// a user state that answers as told; the prompt and the dialog with its error line in each
// theme.

#include "shell_world.h"

#include "app/core/analytics.h"
#include "app/core/async.h"
#include "app/core/models/enums.h"
#include "app/core/secure_store.h"
#include "app/core/startup.h"
#include "app/shell/navigate.h"
#include "app/shell/parental_lock_service.h"
#include "app/shell/route_args.h"

#include <QSignalSpy>

using namespace app;

namespace {

// Looks the text up in the running LocaleModel, so expected messages follow the active language
// instead of being spelled out. It needs the shell world to be set up first.
QString tr(const char* key) { return service<LocaleModel>().translate(key); }

// A signed-in (or not) user whose password checks wait until the test answers them.
class ScriptedUser : public UserModel {
 public:
  bool isSignedIn() const override { return signedIn; }
  QString displayName() const override { return name; }
  // Each call records the typed text, makes a fresh event and suspends on it, so the dialog stays
  // busy until the test calls answer(). The local shared pointer keeps the event alive after
  // answer() has reset `pending`. On waking, a stored failure is rethrown as a rejected password;
  // with none stored the task simply ends, which means accepted.
  QCoro::Task<> verifyAccountPassword(QString password) override {
    typed << password;
    auto answer = std::make_shared<AsyncEvent>();
    pending = answer;
    co_await answer->wait();
    if (failure) std::rethrow_exception(failure);
  }
  // Stores the outcome before setting the event, because the woken coroutine reads `failure`.
  // `pending` is emptied first, so a new check started during the wake-up would keep its own
  // event. Called without an argument it accepts the password; with no check waiting it only
  // stores the outcome.
  void answer(std::exception_ptr error = {}) {
    failure = error;
    if (auto p = pending) {
      pending.reset();
      p->set();
    }
  }
  bool signedIn = true;
  QString name = QStringLiteral("demo");
  QStringList typed;
  std::exception_ptr failure;
  std::shared_ptr<AsyncEvent> pending;
};

class ParentalLock : public shelltest::ShellWorld {
 protected:
  // The base world comes first, then the services this fixture puts in the locator. The preference
  // store must exist before the lock, which is built on it, and the tests read the same store to
  // see what the lock wrote.
  void SetUp() override {
    ShellWorld::SetUp();
    auto& locator = ServiceLocator::instance();
    prefs = std::make_shared<PreferenceStore>(std::make_unique<platform::MemoryPreferences>());
    locator.registerSingleton(prefs);
    locator.registerSingleton(
        std::make_shared<SecureStoreOptions>(platform::KeychainOptions{"parental_lock_tests"}));
    sink = std::make_shared<RecordingAnalyticsSink>();
    locator.registerSingleton(std::make_shared<AnalyticsService>(sink));
    lock = std::make_shared<ShellParentalLockService>(prefs);
    locator.registerSingleton<ParentalLockService>(lock);
    // The state provider gets ownership of the user and the fixture keeps only a raw pointer to
    // steer it. That pointer is null until the factory has run.
    StateProvider<UserModel>::setFactory([this] {
      auto u = std::make_unique<ScriptedUser>();
      user = u.get();
      return u;
    });
    // Asks for the user now, so that the factory runs and `user` is set before a test body uses
    // it.
    userModel();
  }
  void TearDown() override {
    // The dialog state goes before the base takes the world down, so it does not outlive the
    // services it was working with.
    unlock.reset();
    ShellWorld::TearDown();
  }
  // Keeps the recording order, so index 1 is the second event of that name and back() the latest.
  // Without a match the list is empty.
  QList<Json> events(const char* name) const {
    QList<Json> out;
    for (const auto& c : sink->events())
      if (c.name == QLatin1String(name)) out << c.value;
    return out;
  }
  // nullopt removes the key altogether, which is a different case from storing an empty text. The
  // tests call refreshAvailability() afterwards to make the lock take the change in.
  void remote(const char* key, std::optional<QString> value) {
    if (value)
      service<RemoteConfig>().keyMap.insert(QString::fromLatin1(key), *value);
    else
      service<RemoteConfig>().keyMap.remove(QString::fromLatin1(key));
  }
  // Bridges the asynchronous read to a plain return value by running the event loop until the
  // coroutine has set `done`. The key is a local of the coroutine, so it lives across the
  // co_await. nullopt is returned for an absent value and also when the wait runs out.
  std::optional<QString> secureValue() {
    std::optional<QString> out;
    bool done = false;
    auto read = [&]() -> QCoro::Task<> {
      const QString key = QStringLiteral("parentalLockEnabled");
      out = co_await secureStoreRead(key);
      done = true;
    };
    read();
    testsupport::waitFor([&] { return done; }, 5000);
    return out;
  }
  // Starts a coroutine that the test lets run through the event loop.
  template <typename T>
  std::shared_ptr<std::optional<T>> start(QCoro::Task<T> task) {
    // The result is shared between the coroutine and the test and stays empty until the task ends.
    // Comparing `*result` with true or false therefore also proves completion, since an empty
    // optional equals neither. The move-only task sits in a shared pointer so that the lambda
    // holding it can be copied.
    auto out = std::make_shared<std::optional<T>>();
    runGuarded([out, t = std::make_shared<QCoro::Task<T>>(std::move(task))]() -> QCoro::Task<> {
      *out = co_await std::move(*t);
    });
    return out;
  }

  std::shared_ptr<PreferenceStore> prefs;
  std::shared_ptr<RecordingAnalyticsSink> sink;
  std::shared_ptr<ShellParentalLockService> lock;
  // Not owned: the state provider holds the object.
  ScriptedUser* user = nullptr;
  std::unique_ptr<ParentalUnlockDialogState> unlock;
};

// Each call makes a new object, so two records with equal fields are still different records. The
// filter test depends on that.
SiteRecord site(Json fields) { return std::make_shared<const Json>(std::move(fields)); }

// Flattens the categories, in their order, to one text each, such as "fine:plain,unmarked", so
// that a whole result compares in one line. A null map gives an empty list, just as a map without
// categories does.
QStringList namesOf(const SiteCategoriesPtr& map) {
  QStringList out;
  if (!map) return out;
  for (const auto& [name, sites] : *map) {
    QStringList titles;
    for (const SiteRecord& s : sites) titles << toQString((*s)["title"]);
    out << name + ":" + titles.join(",");
  }
  return out;
}

TEST_F(ParentalLock, TheFilterOfThePopularSites) {
  const SiteRecord plain = site({{"title", "plain"}});
  const SiteRecord adult = site({{"title", "adult"}, {"field_age_restricted", "1"}});
  // One true part among several is enough to restrict: "0|1" counts, while "no, false" below does
  // not.
  const SiteRecord marked = site({{"title", "marked"}, {"field_category_restricted", "0|1"}});
  const SiteRecord unmarked =
      site({{"title", "unmarked"}, {"field_category_restricted", "no, false"}});
  const SiteRecord sharedDropped = site({{"title", "shared"}});
  // Same title as the record above but a separate object. Only the other one sits in the
  // restricted category, so this one staying shows that records are matched by identity and not by
  // title.
  const SiteRecord lookalike = site({{"title", "shared"}});
  const SiteRecord onlyFeatured = site({{"title", "alone"}});
  // Traced through the filter: "restricted" goes because it holds `marked`, and takes
  // `sharedDropped` out of "featured" too. `adult` is dropped wherever it appears, which leaves
  // "adults" empty. Of the five featured records three remain.
  const auto input = std::make_shared<SiteCategories>(SiteCategories{
      {"featured", {sharedDropped, lookalike, plain, onlyFeatured, adult}},
      {"restricted", {marked, sharedDropped}},
      {"fine", {plain, unmarked, adult}},
      {"adults", {adult}},
  });
  // These comparisons are between pointers, so equality with `in` means the very same object came
  // back, not an equal copy.
  SiteCategoriesPtr in = input;

  EXPECT_EQ(lock->filterSites(in), in) << "off returns the input";
  lock->setEnabled(true);
  remote("parental_lock_status", QStringLiteral("off"));
  lock->refreshAvailability();
  // Being active takes both the user's own switch and the remote setting; here the first is on and
  // the second is off.
  EXPECT_FALSE(lock->isActive());
  EXPECT_EQ(lock->filterSites(in), in) << "switched off remotely";
  remote("parental_lock_status", std::nullopt);
  lock->refreshAvailability();
  ASSERT_TRUE(lock->isActive()) << "an absent setting counts as on";

  const SiteCategoriesPtr out = lock->filterSites(in);
  EXPECT_EQ(namesOf(out), (QStringList{"featured:shared,plain,alone", "fine:plain,unmarked"}))
      << "the restricted category goes whole with the record it shares with featured; the "
         "look-alike record and the one found nowhere else stay; all-adult categories go";
  EXPECT_EQ(lock->filterSites(in), out) << "the same input object gives the same result";
  const auto copy = std::make_shared<SiteCategories>(*input);
  // A result is reused for the same input object only. A copy with equal content is filtered anew
  // and gives a different object with the same names.
  EXPECT_NE(lock->filterSites(copy), out);
  EXPECT_EQ(namesOf(lock->filterSites(copy)), namesOf(out));

  const auto emptied = std::make_shared<SiteCategories>(
      SiteCategories{{"featured", {adult, marked}}, {"restricted", {marked}}});
  EXPECT_TRUE(namesOf(lock->filterSites(emptied)).isEmpty()) << "an emptied featured goes";
}

// The second setEnabled(true) changes nothing and must stay silent: one signal, not two. The
// preference holds a bool, while the secure store holds the text "true" or "false".
TEST_F(ParentalLock, SwitchingWritesBothPlacesOnceAndTellsTheListeners) {
  QSignalSpy changed(lock.get(), &ParentalLockService::changed);
  lock->setEnabled(true);
  lock->setEnabled(true);
  // Lets the started writes finish before either place is read.
  settle();
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(prefs->getBool("parentalLockEnabled"), true);
  EXPECT_EQ(secureValue(), "true");
  lock->setEnabled(false);
  settle();
  EXPECT_EQ(prefs->getBool("parentalLockEnabled"), false);
  EXPECT_EQ(secureValue(), "false") << "turning it off writes both";
  // Three calls but only two changes, hence two events; the second reports the switch-off as 0.
  ASSERT_EQ(events("parental_lock").size(), 2);
  EXPECT_EQ(events("parental_lock")[1]["value"], 0);
}

TEST_F(ParentalLock, ThePromptsEventsAndThePopupLimit) {
  auto locked = start(showParentalLockPrompt(&context));
  settle();
  ASSERT_NE(topDialog(), nullptr);
  EXPECT_FALSE(topDialog()->pageProperties().contains("checkboxLabel")) << "no box from the toggle";
  // Closing with true is the answer "lock"; it ends the waiting prompt and switches the lock on.
  router().closeDialog(true);
  settle();
  EXPECT_EQ(*locked, true);
  EXPECT_TRUE(lock->isEnabled());
  EXPECT_EQ(events("parental_lock_popup").back(), (Json{{"source", "toggle"}, {"result", "lock"}}));

  lock->setEnabled(false);
  // The second argument marks the prompt as coming from a category instead of the toggle. That
  // adds the checkbox and changes the event's source.
  locked = start(showParentalLockPrompt(&context, true));
  settle();
  ASSERT_NE(topDialog(), nullptr);
  EXPECT_FALSE(topDialog()->barrierDismissible()) << "a tap outside does not close it";
  // Ticks the box as the page would, by calling the callback handed to it. The dialog is then
  // closed without a result, which counts as a dismissal: the lock stays off, yet the tick still
  // takes effect.
  invokeCallback(topDialog()->pageProperties().value("checkboxCallback"), {true});
  router().closeDialog();
  settle();
  EXPECT_EQ(*locked, false);
  EXPECT_FALSE(lock->isEnabled());
  EXPECT_FALSE(popupCanShow(PopupId::parentalLock)) << "the box reaches the pop-up limit";
  EXPECT_EQ(events("parental_lock_popup").back(),
            (Json{{"source", "category"}, {"result", "dismiss"}}));
}

TEST_F(ParentalLock, ASignedOutUserGetsTheAccountPromptAndNoUnlockEvent) {
  user->signedIn = false;
  int prompts = 0;
  // Counts into the test's own variable and finishes at once, so the unlock call is not held up by
  // it.
  class CountingPrompt : public AccountRequiredPrompt {
   public:
    explicit CountingPrompt(int& n) : n_(n) {}
    QCoro::Task<> showAccountRequired(QPointer<QObject>) override {
      ++n_;
      co_return;
    }

   private:
    int& n_;
  };
  ServiceLocator::instance().registerSingleton<AccountRequiredPrompt>(
      std::make_shared<CountingPrompt>(prompts));
  // With nobody signed in there is no password to check, so the call hands over to the account
  // prompt and ends with false, opening no dialog of its own.
  auto unlocked = start(showParentalUnlockDialog(&context));
  settle();
  EXPECT_EQ(*unlocked, false);
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(topDialog(), nullptr);
  EXPECT_TRUE(events("parental_lock_unlock").isEmpty());
}

TEST_F(ParentalLock, TheUnlockDialogChecksOnceAtATimeAndShowsTheFailure) {
  lock->setEnabled(true);
  unlock = std::make_unique<ParentalUnlockDialogState>();
  // The QML engine makes these two calls on an object it creates; here the state is built without
  // QML, so the test makes them itself.
  unlock->classBegin();
  unlock->componentComplete();
  EXPECT_EQ(unlock->displayName(), "demo");
  unlock->submit();
  EXPECT_TRUE(user->typed.isEmpty()) << "an empty password does nothing";
  unlock->setPassword(QStringLiteral(" pass "));
  unlock->submit();
  // The first check is still waiting, so this second submit must not reach the user state.
  unlock->submit();
  EXPECT_EQ(user->typed, QStringList{" pass "}) << "one check, the text not trimmed";
  EXPECT_TRUE(unlock->busy());
  user->answer(std::make_exception_ptr(AppError(QStringLiteral("Too many tries"))));
  settle();
  EXPECT_FALSE(unlock->busy());
  EXPECT_EQ(unlock->errorText(), "Too many tries");
  // The password is still held from before, so submitting again starts a second check, and the old
  // error goes before that check is answered.
  unlock->submit();
  EXPECT_TRUE(unlock->errorText().isEmpty()) << "a new try clears the line";
  // An error without a message of its own falls back to the translated "password_invalid".
  user->answer(std::make_exception_ptr(AppError("")));
  settle();
  EXPECT_EQ(unlock->errorText(), tr("password_invalid"));
  EXPECT_TRUE(lock->isEnabled());
}

TEST_F(ParentalLock, ThePromptAndTheUnlockDialogInEachTheme) {
  loadRoot();
  settle();
  lock->setEnabled(true);
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    SCOPED_TRACE(theme);
    applyBrandTheme(QString::fromLatin1(theme));
    start(showParentalLockPrompt(&context, true));
    settle();
    harness->capture();
    ASSERT_NE(shown("parentalLockIcon"), nullptr);
    harness->savePng("app.shell", QStringLiteral("parental_lock_prompt-%1").arg(theme));
    router().closeDialog();
    settle();

    auto unlocked = start(showParentalUnlockDialog(&context));
    settle();
    harness->capture();
    QQuickItem* field = shown("appTextFieldInput");
    ASSERT_NE(field, nullptr);
    field->setProperty("text", "wrong password");
    // Setting the text from code does not emit textEdited, which Qt sends for a user's edits only,
    // so the signal is raised by hand to tell the dialog about the new text.
    QMetaObject::invokeMethod(field, "textEdited");
    ASSERT_TRUE(clickShown("confirm_delete_button"));
    settle();
    ASSERT_EQ(user->typed.size(), 1);
    EXPECT_NE(shown("unlockProgress"), nullptr);
    // Emptied so that the next theme again finds exactly one typed password.
    user->typed.clear();
    // A message of two lines, the second with its seconds filled in, so that the picture shows the
    // error text at more than one line.
    user->answer(std::make_exception_ptr(
        AppError(tr("password_invalid") + "\n" +
                 tr("password_verify_wait_msg").replace("{{seconds}}", "5"))));
    settle();
    harness->capture();
    ASSERT_NE(shown("unlockErrorText"), nullptr);
    EXPECT_TRUE(textOf("unlockErrorText").startsWith(tr("password_invalid")));
    harness->savePng("app.shell", QStringLiteral("parental_unlock_error-%1").arg(theme));
    router().closeDialog();
    settle();
    EXPECT_EQ(*unlocked, false);
  }
  // One cancelled dialog per theme makes three. The rejected passwords add no event of their own.
  EXPECT_EQ(events("parental_lock_unlock").size(), 3);
  EXPECT_EQ(events("parental_lock_unlock").back(), (Json{{"result", "cancel"}}));
  EXPECT_TRUE(harness->warningText().isEmpty()) << harness->warningText().toStdString();
}

TEST_F(ParentalLock, ASuccessTurnsTheLockOffAndClosesTheDialog) {
  loadRoot();
  settle();
  lock->setEnabled(true);
  auto unlocked = start(showParentalUnlockDialog(&context));
  settle();
  harness->capture();
  QQuickItem* field = shown("appTextFieldInput");
  ASSERT_NE(field, nullptr);
  field->setProperty("text", "right");
  QMetaObject::invokeMethod(field, "textEdited");
  ASSERT_TRUE(clickShown("confirm_delete_button"));
  settle();
  // Accepts the password. From here the dialog must close by itself, since the test does not close
  // it.
  user->answer();
  settle();
  EXPECT_EQ(*unlocked, true);
  EXPECT_FALSE(lock->isEnabled());
  EXPECT_EQ(topDialog(), nullptr);
  EXPECT_EQ(events("parental_lock_unlock").back(), (Json{{"result", "success"}}));
}

}  // namespace
