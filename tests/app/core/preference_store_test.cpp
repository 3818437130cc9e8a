// The preference store over the platform store, and its fallback: the whole map saved as the
// secure value "SharedPreferences", read-only with retries when that cannot be read.

#include "core_fixture.h"

#include "app/core/app_status.h"
#include "app/core/preference_store.h"
#include "app/core/secure_store.h"

#include "app/core/service_locator.h"
#include "platform/keychain/file_store.h"
#include "platform/keychain/memory_store.h"

#include <QSignalSpy>

namespace {

using app::parseJson;
using app::toQString;
using app::toStd;

using app::Milliseconds;
using Op = platform::MemorySecureStore::Op;

// Gives the tests one in-memory secure store and a way to build the preference store on top of it.
// The test keeps its own handle, so it can make operations fail, count calls and plant or inspect
// the stored value behind the preference store's back.
class PreferenceStoreTest : public coretest::CoreWorld {
 protected:
  // The base set-up resets the locator, so the loggers are created after it; earlier ones would be
  // dropped with the old services.
  void SetUp() override {
    CoreWorld::SetUp();
    app::service<app::ProdLog>().createLoggers(appDataDir());
  }
  // The store of the process over the fallback, created as the set-up creates it.
  std::shared_ptr<app::PreferenceStore> createFallback() {
    // The empty first argument supplies no platform preferences, which is what sends create() to
    // the fallback. It must come before create(), which picks its source and loads from it.
    givePreferenceSources({}, secure);
    return result(app::PreferenceStore::create());
  }
  // GoogleTest builds a new fixture object for each test, so items, call counts and planned
  // failures start fresh. Within one test the store outlives a forgotten preference store, as
  // stored data outlives a process.
  std::shared_ptr<platform::MemorySecureStore> secure =
      std::make_shared<platform::MemorySecureStore>();
  // The process object of the test, made after the set-up reset the locator.
  app::AppStatusNotifier& status() { return app::service<app::AppStatusNotifier>(); }
};

// A declared preference reads its value, or the declared one while unset; writes and removals
// go to its key; a value of another type still throws.
TEST_F(PreferenceStoreTest, DeclaredPreferencesGoThroughTheirKeys) {
  // Built directly on memory preferences, without create() or the locator, so no process-wide
  // state is involved.
  app::PreferenceStore store(std::make_unique<platform::MemoryPreferences>());
  const app::Pref<bool> flag{QStringLiteral("declaredFlag"), true};
  const app::Pref<qint64> count{QStringLiteral("declaredCount"), 3};
  // Without a declared value the default of the type is used, here an empty text.
  const app::Pref<QString> text{QStringLiteral("declaredText")};
  const app::Pref<QStringList> list{QStringLiteral("declaredList"), {QStringLiteral("x")}};
  // find() tells unset from set, while get() hides the difference behind the declared value, true
  // for this key.
  EXPECT_FALSE(store.find(flag).has_value());
  EXPECT_TRUE(store.get(flag));
  EXPECT_EQ(store.get(count), 3);
  EXPECT_EQ(store.get(text), QString());
  EXPECT_EQ(store.get(list), QStringList{"x"});
  ASSERT_TRUE(result(store.set(flag, false)));
  ASSERT_TRUE(result(store.set(count, qint64(5))));
  ASSERT_TRUE(result(store.set(text, QStringLiteral("t"))));
  ASSERT_TRUE(result(store.set(list, QStringList{"a", "b"})));
  // Read back by plain key, which shows that the declared form writes under its own name and in
  // the ordinary type.
  EXPECT_EQ(store.getBool("declaredFlag"), false);
  EXPECT_EQ(store.getInt("declaredCount"), 5);
  EXPECT_EQ(store.getString("declaredText"), "t");
  EXPECT_EQ(store.find(list), (QStringList{"a", "b"}));
  EXPECT_TRUE(store.contains(text));
  ASSERT_TRUE(result(store.remove(text)));
  EXPECT_FALSE(store.contains(text));
  // The key holds text, but the preference is declared as a flag. get() does not fall back to the
  // declared value here: that is for unset keys, and a wrong type is an error.
  const app::Pref<bool> mistyped{QStringLiteral("declaredText2")};
  ASSERT_TRUE(result(store.setString(QStringLiteral("declaredText2"), QStringLiteral("x"))));
  EXPECT_THROW(store.get(mistyped), app::PreferenceTypeError);
}

TEST_F(PreferenceStoreTest, UnchangedValuesWriteNothing) {
  auto platformStore = std::make_unique<platform::MemoryPreferences>();
  // Taken before the move, since the unique_ptr is empty afterwards. The pointer stays valid as
  // long as `store` owns the object.
  auto* prefs = platformStore.get();
  app::PreferenceStore store(std::move(platformStore));
  const QStringList list{"a", "b"};
  ASSERT_TRUE(result(store.setString(QStringLiteral("langCode"), QStringLiteral("en"))));
  ASSERT_TRUE(result(store.setStringList(QStringLiteral("tours"), list)));
  ASSERT_TRUE(result(store.setBool(QStringLiteral("guest"), true)));
  ASSERT_TRUE(result(store.setInt(QStringLiteral("homeNoticePopupCount"), 2)));
  EXPECT_EQ(prefs->writes, 4);
  // The same four values again, one for each type, so each setter has to compare with the stored
  // value before writing.
  ASSERT_TRUE(result(store.setString(QStringLiteral("langCode"), QStringLiteral("en"))));
  ASSERT_TRUE(result(store.setStringList(QStringLiteral("tours"), list)));
  ASSERT_TRUE(result(store.setBool(QStringLiteral("guest"), true)));
  ASSERT_TRUE(result(store.setInt(QStringLiteral("homeNoticePopupCount"), 2)));
  EXPECT_EQ(prefs->writes, 4) << "equal values, an equal list among them, write nothing";
  ASSERT_TRUE(result(store.setStringList(QStringLiteral("tours"), QStringList{"b", "a"})));
  EXPECT_EQ(prefs->writes, 5) << "the same texts in another order are a change";

  EXPECT_EQ(store.getString("langCode"), "en");
  EXPECT_EQ(store.getStringList("tours"), (QStringList{"b", "a"}));
  EXPECT_EQ(store.getBool("guest"), true);
  EXPECT_EQ(store.getInt("homeNoticePopupCount"), 2);
  EXPECT_FALSE(store.getString("missing").has_value());
  // The lookup of "missing" above has not created a key.
  EXPECT_EQ(store.getKeys(), (QSet<QString>{"langCode", "tours", "guest", "homeNoticePopupCount"}));
}

TEST_F(PreferenceStoreTest, AValueOfAnotherTypeIsATypeError) {
  auto platformStore = std::make_unique<platform::MemoryPreferences>();
  // The values are planted in the platform store directly, because the typed setters could not
  // produce a mixed list.
  platformStore->values["count"] = 3;
  // The first element is a text, so a check that looked at that one alone would accept the list.
  platformStore->values["mixed"] = Json::array({"a", 1});
  platformStore->values["texts"] = Json::array({"a", "b"});
  app::PreferenceStore store(std::move(platformStore));
  EXPECT_THROW(store.getString("count"), app::PreferenceTypeError);
  EXPECT_THROW(store.getBool("count"), app::PreferenceTypeError);
  EXPECT_THROW(store.getStringList("count"), app::PreferenceTypeError);
  EXPECT_THROW(store.getStringList("mixed"), app::PreferenceTypeError) << "a list holding a number";
  // The counterpart: a JSON array of texts is a valid list, so the error above comes from the
  // number in it.
  EXPECT_EQ(store.getStringList("texts"), (QStringList{"a", "b"}));
}

TEST_F(PreferenceStoreTest, PreferencesSurviveARestart) {
  {
    auto store = result(app::PreferenceStore::create());
    // Makes sure that create() chose the platform store; over the fallback the test could pass
    // without testing it.
    ASSERT_TRUE(store->usesPlatformStore());
    ASSERT_TRUE(result(store->setString(QStringLiteral("app"), QStringLiteral("tivara"))));
    ASSERT_TRUE(result(store->setStringList(QStringLiteral("bookmarks"), QStringList{"x", "y"})));
  }
  // The block above has released its handle and this drops the process-wide one, so the values
  // below have to come from storage, not from an object still in memory.
  app::ServiceLocator::instance().forget<app::ProcessPreferenceStore>();  // a new process
  auto store = result(app::PreferenceStore::create());
  EXPECT_EQ(store->getString("app"), "tivara");
  EXPECT_EQ(store->getStringList("bookmarks"), (QStringList{"x", "y"}));
}

TEST_F(PreferenceStoreTest, TenChangesInOneTurnMakeOneSaveOfTheWholeMap) {
  auto store = createFallback();
  ASSERT_FALSE(store->usesPlatformStore());
  int done = 0;
  // Each change keeps its own outcome, so that the ten tasks can be started together and checked
  // after the shared save.
  std::vector<std::shared_ptr<coretest::detail::Outcome<bool>>> outcomes;
  for (int i = 0; i < 10; ++i) {
    auto out = std::make_shared<coretest::detail::Outcome<bool>>();
    // The task is started and its result recorded without waiting. Waiting for one change before
    // making the next would end the turn and split the save.
    coretest::detail::keep(store->setInt(QStringLiteral("k%1").arg(i), i), out);
    outcomes.push_back(out);
  }
  EXPECT_EQ(secure->calls(Op::Write), 0) << "the save waits for the end of the turn";
  // Moving the clock by nothing ends the turn and lets the pending save run.
  clock->advance(Milliseconds(0));
  // Adds 1 for a task that has finished with true; one that is still waiting or failed adds 0.
  for (auto& o : outcomes) done += o->done && o->value == true;
  EXPECT_EQ(done, 10);
  EXPECT_EQ(secure->calls(Op::Write), 1);
  // The stored item is the JSON text of the whole map, encrypted with the app key, so it is
  // decrypted before it is parsed.
  const Json saved =
      parseJson(app::decryptWithAppKey(secure->items.value("SharedPreferences")).toUtf8());
  EXPECT_EQ(saved.size(), 10u);
  EXPECT_EQ(saved["k9"], 9);
}

TEST_F(PreferenceStoreTest, TheFallbackIsReadBackAfterARestartUnderOneAccount) {
  // The real encrypted file store; the load and the saves use the same account.
  platform::Settings::instance().set(QStringLiteral("keychain.default_account"),
                                     "com.plenvik424.mac");
  // No secure store is passed this time, which leaves the choice to the code that the application
  // itself uses.
  givePreferenceSources({});
  {
    auto store = result(app::PreferenceStore::create());
    ASSERT_TRUE(result(store->setString(QStringLiteral("langCode"), QStringLiteral("zh_hans"))));
    ASSERT_TRUE(result(store->setBool(QStringLiteral("privacyPolicyAgreed"), true)));
  }
  // A new process.
  app::ServiceLocator::instance().forget<app::ProcessPreferenceStore>();
  // Dropped together with the preference store, so that nothing remembered by the first session
  // helps the second one to read the file.
  app::ServiceLocator::instance().forget<app::SecureStoreFingerprints>();
  auto store = result(app::PreferenceStore::create());
  // Checked before the values: a failed load would show up here as a read-only session.
  EXPECT_FALSE(store->isReadOnly());
  EXPECT_EQ(store->getString("langCode"), "zh_hans");
  EXPECT_EQ(store->getBool("privacyPolicyAgreed"), true);
}

// Content that cannot be decrypted or parsed is treated as lost: the session starts empty and may
// save again. This differs from a read that fails, where the stored data may still be good and
// must not be overwritten.
TEST_F(PreferenceStoreTest, AnUnreadableBlobIsAnEmptyMapNotReadOnly) {
  struct Case {
    const char* name;
    QString stored;
  } cases[] = {{"not JSON", app::encryptWithAppKey("{not json")},
               {"undecryptable", QStringLiteral("garbage")}};
  for (const auto& c : cases) {
    // Without this the second round could get the store of the first one and never read the new
    // content.
    app::ServiceLocator::instance().forget<app::ProcessPreferenceStore>();
    // Planted before the store is created, because the load is part of creating it.
    secure->items.insert("SharedPreferences", c.stored);
    auto store = createFallback();
    EXPECT_FALSE(store->isReadOnly()) << c.name;
    EXPECT_TRUE(store->getKeys().isEmpty()) << c.name;
  }
}

// Follows one session through failure and recovery: the load fails, changes stay in memory, the
// first retry fails after 15 s, the second succeeds 60 s later, and then the two maps are merged
// and saved.
TEST_F(PreferenceStoreTest, AFailingSecureStoreMakesTheSessionReadOnlyWithRetries) {
  // Attached before the load, so that the change to read-only is counted as well.
  QSignalSpy changes(&status(), &app::AppStatusNotifier::changed);
  // A count of -1 makes reads fail until it is set back to 0.
  secure->failNext(Op::Read, -1);
  auto store = createFallback();
  EXPECT_TRUE(store->isReadOnly());
  EXPECT_TRUE(lines().contains("psro"));
  EXPECT_TRUE(status().prefsReadOnly());
  EXPECT_TRUE(status().readOnlyNoticeHeldBack());
  EXPECT_EQ(secure->calls(Op::Read), 6) << "the load itself retried five times";

  // While read-only: values change in memory, nothing is saved, "pss" once.
  EXPECT_FALSE(result(store->setString(QStringLiteral("langCode"), QStringLiteral("zh_hans"))));
  EXPECT_FALSE(result(store->setBool(QStringLiteral("guest"), true)));
  // Two changes were refused, but the log line is written once for the session.
  EXPECT_EQ(lines().count("pss"), 1);
  EXPECT_EQ(store->getString("langCode"), "zh_hans");
  EXPECT_EQ(secure->calls(Op::Write), 0);

  // One millisecond short of the retry, then exactly on it, which pins the delay from both sides.
  clock->advance(Milliseconds(14999));
  EXPECT_EQ(secure->calls(Op::Read), 6);
  clock->advance(Milliseconds(1));
  // A retry is a full load with its own five repeats: 6 + 6 = 12 reads.
  EXPECT_EQ(secure->calls(Op::Read), 12) << "first retry at 15 s";
  EXPECT_TRUE(lines().contains("psrf"));
  EXPECT_FALSE(status().readOnlyNoticeHeldBack())
      << "the notice may show once the first retry failed";
  EXPECT_TRUE(status().prefsReadOnly());

  // The store answers again before the second retry, 60 s later.
  secure->failNext(Op::Read, 0);
  // "langCode" conflicts with the value set meanwhile and "kept" exists in storage alone, so the
  // merge is tested in both directions.
  secure->items.insert("SharedPreferences",
                       app::encryptWithAppKey("{\"langCode\":\"en\",\"kept\":\"yes\"}"));
  // The second delay counts from the failed first retry, not from the start of the session.
  clock->advance(Milliseconds(59999));
  EXPECT_TRUE(store->isReadOnly());
  clock->advance(Milliseconds(1));
  EXPECT_FALSE(store->isReadOnly());
  EXPECT_TRUE(lines().contains("psrr"));
  EXPECT_FALSE(status().prefsReadOnly());
  EXPECT_EQ(store->getString("langCode"), "zh_hans")
      << "a value set while read-only wins over the loaded one";
  EXPECT_EQ(store->getString("kept"), "yes");
  EXPECT_EQ(secure->calls(Op::Write), 1) << "saved right after the successful retry";
  const Json saved =
      parseJson(app::decryptWithAppKey(secure->items.value("SharedPreferences")).toUtf8());
  // The default is false, so a map saved without the key fails the check.
  EXPECT_EQ(saved.value("guest", false), true);
  // A lower bound: going read-only, releasing the notice and recovering are three changes, and
  // further notifications are allowed.
  EXPECT_GE(changes.count(), 3);
}

TEST_F(PreferenceStoreTest, ThreeFailedRetriesLeaveTheSessionReadOnly) {
  secure->failNext(Op::Read, -1);
  auto store = createFallback();
  // The three delays added up: 15 s, 60 s and 180 s, or 255 s in all.
  clock->advance(Milliseconds(15000 + 60000 + 180000));
  // The first load and three retries make four rounds of six reads, 24 in total.
  EXPECT_EQ(secure->calls(Op::Read), 6 * 4);
  clock->advance(Milliseconds(600000));
  EXPECT_EQ(secure->calls(Op::Read), 6 * 4) << "no fourth retry";
  EXPECT_TRUE(store->isReadOnly());
  // Three retries failed, yet the line appears once.
  EXPECT_EQ(lines().count("psrf"), 1);
}

// The content decrypts and parses but is a list. Unlike unreadable content this counts as a failed
// load, so the session may not save over it.
TEST_F(PreferenceStoreTest, ABlobThatIsNotAnObjectMakesTheLoadFail) {
  secure->items.insert("SharedPreferences", app::encryptWithAppKey("[1,2]"));
  auto store = createFallback();
  EXPECT_TRUE(store->isReadOnly());
}

TEST_F(PreferenceStoreTest, AFailedSaveSetsItsFlag) {
  auto store = createFallback();
  // Set after the store exists, so that the load succeeds and the save alone fails.
  secure->failNext(Op::Write, -1);
  EXPECT_FALSE(result(store->setString(QStringLiteral("a"), QStringLiteral("b"))));
  EXPECT_TRUE(status().prefsSaveFailed());
  EXPECT_EQ(store->getString("a"), "b") << "the value stays in memory";
}

TEST_F(PreferenceStoreTest, TheStoreIsReadyWhenItsFirstLoadEnded) {
  auto gate = std::make_shared<app::AsyncEvent>();
  // A secure store whose read waits: the store is registered but not ready meanwhile.
  class SlowStore : public platform::SecureKeyValueStore {
   public:
    explicit SlowStore(std::shared_ptr<app::AsyncEvent> g) : gate(std::move(g)) {}
    QCoro::Task<std::optional<QString>> read(QString) override {
      co_await gate->wait();
      co_return std::nullopt;
    }
    QCoro::Task<> write(QString, QString) override { co_return; }
    QCoro::Task<> remove(QString) override { co_return; }
    QString backend() const override { return "slow"; }
    QString account() const override { return "slow"; }
    std::shared_ptr<app::AsyncEvent> gate;
  };
  givePreferenceSources({}, std::make_shared<SlowStore>(gate));
  // Completes while the read is still waiting, so the set-up does not wait for the first load.
  complete(app::initPreferenceStore());
  EXPECT_EQ(app::startupStage(), 3.0);
  auto& locator = app::ServiceLocator::instance();
  // Registered and ready are separate states: others can already find the store but must wait
  // before they rely on its values.
  EXPECT_TRUE(locator.isRegistered<app::PreferenceStore>());
  EXPECT_FALSE(locator.isReady<app::PreferenceStore>());
  gate->set();
  // Setting the gate releases the read; the turn has to run before the load ends and the store is
  // marked ready.
  clock->advance(Milliseconds(0));
  EXPECT_TRUE(locator.isReady<app::PreferenceStore>());

  // A repeated set-up in the same worker waits for the store and reloads it.
  complete(app::initPreferenceStore());
  EXPECT_EQ(app::startupStage(), 6.0);
  EXPECT_TRUE(coretest::inOrder(lines(), {"Ir:S", "Irc:S"}));
}

}  // namespace
