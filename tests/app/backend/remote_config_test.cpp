// The remote configuration: the key map, the apply key by key with the steps of other folders,
// remote flags, and fetch, cache and refresh against the development backend.

#include "backend_world.h"

#include "app/backend/backend_steps.h"
#include "app/backend/remote_config.h"
#include "app/core/service_locator.h"

namespace backendtest {
namespace {

using app::BackendRemoteConfig;
using app::RemoteConfig;

// Feeds configurations to BackendRemoteConfig and checks what they leave in the RemoteConfig
// object. The first tests hand Json objects straight to setKeyMap and apply. The later ones call
// refresh against a running stack, whose request log shows what was fetched. Results are read back
// through remote(), the secure store, the preferences and recorders registered in the service
// locator. The backend tests call startStack and then useHost before they refresh, and tests that
// need time to pass advance the fixture's clock by hand.
class RemoteConfigTest : public BackendWorld {
 protected:
  // The process object of the test, made after the set-up reset the locator.
  RemoteConfig& remote() { return app::service<RemoteConfig>(); }

  // Wraps the keys in an accepted answer, {"status": "ok", "config": keys}, and returns only when
  // apply has finished, so expectations can follow directly. Entries of `extra` land beside
  // "config", not inside it; one named "status" or "config" would replace the wrapper's own.
  void applyKeys(Json keys, Json extra = Json::object()) {
    Json object = {{"status", "ok"}, {"config", std::move(keys)}};
    for (auto it = extra.begin(); it != extra.end(); ++it) object[it.key()] = it.value();
    awaitDone(BackendRemoteConfig::apply(object));
  }

  // An empty optional means that nothing is stored under the key, which lets a test tell "never
  // written" from an empty text.
  std::optional<QString> secureValue(const QString& key) {
    return await(app::secureStoreRead(key));
  }
};

TEST_F(RemoteConfigTest, KeyMapHoldsEveryValueAsText) {
  // "one\\ntwo" reaches the map as a backslash followed by an n, and these two characters must
  // become a real line break. The &nbsp; entity becomes a space, numbers and objects become their
  // compact JSON text, and a null value leaves no entry at all.
  BackendRemoteConfig::setKeyMap(Json{{"config",
                                       {{"line", "one\\ntwo"},
                                        {"blank", "a&nbsp;b"},
                                        {"number", 5},
                                        {"object", {{"k", true}}},
                                        {"gone", nullptr}}}},
                                 QStringLiteral("zh_hans"));
  EXPECT_EQ(remote().keyMap.value("line"), "one\ntwo");
  EXPECT_EQ(remote().keyMap.value("blank"), "a b");
  EXPECT_EQ(remote().keyMap.value("number"), "5");
  EXPECT_EQ(remote().keyMap.value("object"), "{\"k\":true}");
  EXPECT_FALSE(remote().keyMap.contains("gone"));
  EXPECT_EQ(remote().keyMap.value("currentLang"), "zh_hans");

  // No language is passed here, so currentLang is "en" again: the zh_hans of the call before does
  // not linger.
  BackendRemoteConfig::setKeyMap(Json{{"const", {{"kv", {{"legacy", "yes"}}}}}});
  EXPECT_EQ(remote().keyMap.value("legacy"), "yes") << "the legacy form's \"kv\"";
  EXPECT_EQ(remote().keyMap.value("currentLang"), "en");
  // A missing "config" counts as an empty one. The size of 1 also shows that each call rebuilds
  // the map, since "legacy" from the previous call is gone.
  BackendRemoteConfig::setKeyMap(Json::object());
  EXPECT_EQ(remote().keyMap.size(), 1) << "only currentLang";
  // A "config" that is present but not an object is an error, unlike one that is absent.
  EXPECT_THROW(BackendRemoteConfig::setKeyMap(Json{{"config", "not a map"}}), app::AppError);
}

TEST_F(RemoteConfigTest, AppliesEveryKeyInItsOwnWay) {
  // Seeds both kinds of entry: isUpdating has to survive an apply, while "old" has to give way to
  // whatever app_update brings.
  remote().updateRecord = Json{{"isUpdating", true}, {"old", 1}};
  // The values are texts, some of them holding JSON of their own, so "false", "30" and the routing
  // modes must each be parsed by the key that owns them. app_update goes in as `extra` because it
  // sits beside "config".
  applyKeys({{"api_version", "GET"},
             {"enable_coupon", "false"},
             {"official_web_domain", "web.example"},
             {"wendle_client_id", "client-7"},
             {"popup_display_limit", "x"},
             {"routing_modes", "{\"split_app\":true,\"split_domain\":\"dynamic\"}"},
             {"node_region_masking", "{\"seo\":\"0\",\"*\":\"1\"}"},
             {"anonymous_start_page", "{\"plen*\":null}"},
             {"config_update_interval", "30"}},
            {{"app_update", {{"version", "2.0.0"}}}});
  EXPECT_EQ(remote().apiVersion, "get");
  EXPECT_EQ(app::service<app::HostState>().apiMode(), "get")
      << "the mode follows the remote version";
  EXPECT_FALSE(remote().couponsEnabled);
  EXPECT_EQ(remote().officialWebDomain, "web.example");
  EXPECT_EQ(remote().wendleClientId, "client-7");
  // "x" is not a number, so the limit is 3.
  EXPECT_EQ(remote().popupDisplayLimit, 3);
  EXPECT_EQ(remote().routingModes, (Json{{"split_app", true}, {"split_domain", "dynamic"}}));
  EXPECT_TRUE(remote().regionMasking) << "\"*\" is the first pattern matching channel plenvik";
  EXPECT_EQ(remote().anonymousStartPage, "login") << "a matching entry without a value";
  // The new record is app_update plus the old isUpdating; "old" is dropped.
  EXPECT_EQ(remote().updateRecord, (Json{{"isUpdating", true}, {"version", "2.0.0"}}));
  EXPECT_EQ(remote().scheduleFrequency, 30);
  EXPECT_EQ(prefs->getString("nextConfig"), "2026-01-05 09:27:00.000Z")
      << "27 minutes after now (nothing was fetched yet)";

  // A second configuration without those keys: defaults, and the values that keep.
  applyKeys({{"routing_modes", "not json"}, {"node_region_masking", "{\"seo\":\"0\"}"}});
  EXPECT_EQ(remote().apiVersion, "3");
  EXPECT_TRUE(remote().couponsEnabled);
  EXPECT_EQ(remote().officialWebDomain, "");
  EXPECT_EQ(remote().routingModes, (Json{{"split_app", true}, {"split_domain", "dynamic"}}))
      << "unparsable: unchanged";
  EXPECT_TRUE(remote().regionMasking) << "no pattern matches: unchanged";
  EXPECT_EQ(remote().anonymousStartPage, "login");
  EXPECT_EQ(remote().scheduleFrequency, 15);
  // Without app_update the version goes as well, and only the isUpdating flag is carried over.
  EXPECT_EQ(remote().updateRecord, (Json{{"isUpdating", true}}));

  for (const char* bad : {"0", "-4", "soon"}) {
    // Set to 0 before each round so that the 15 must come from this apply and cannot be left over
    // from the previous one. Zero, a negative number and plain text are all refused as an
    // interval.
    remote().scheduleFrequency = 0;
    applyKeys({{"config_update_interval", bad}});
    EXPECT_EQ(remote().scheduleFrequency, 15) << bad;
  }
}

// The steps of the folders above, each recording its name in one list.
struct RecordedSteps {
  // Shared by all the recorders, so the order of calls across different interfaces can be compared
  // as one list.
  QStringList order;
  // Holds scheduleStoredNotifications open until the test sets it, which makes it visible whether
  // apply waits.
  app::AsyncEvent scheduled;
  // Called at the moment loadMenus runs, so the recorded text shows what the key map held by then.
  // It must be set before that call, because calling an empty std::function throws.
  std::function<QString()> menu;
};

// Stands in for the shell. It keeps only a reference to the record, so the RecordedSteps must
// outlive every call made through the locator.
class RecordingShell : public app::ShellSteps {
 public:
  explicit RecordingShell(RecordedSteps& r) : r_(r) {}
  void loadMenus() override { r_.order << "menus:" + r_.menu(); }
  bool hasRootContext() const override { return true; }
  void refreshTranslations(QString lang, std::optional<app::Milliseconds>) override {
    r_.order << "translations:" + lang;
  }
  QCoro::Task<> scheduleStoredNotifications() override {
    // Recorded before the wait, so "notifications" takes its place in the order even while the
    // scheduling is still pending.
    r_.order << "notifications";
    co_await r_.scheduled.wait();
  }

 private:
  RecordedSteps& r_;
};

// Records the connection steps. loadRegions ignores its language and timeout, so only the fact and
// place of the call are checked.
class RecordingConnection : public app::ConnectionSteps {
 public:
  explicit RecordingConnection(RecordedSteps& r) : r_(r) {}
  void applySplitSettings() override { r_.order << "split"; }
  void refreshMaskedNames() override { r_.order << "masked"; }
  void syncRuleSetsWithRemote() override { r_.order << "rules"; }
  void applyConnectionSettings() override { r_.order << "connection"; }
  void loadRegions(QString, std::optional<app::Milliseconds>) override { r_.order << "regions"; }

 private:
  RecordedSteps& r_;
};

// Records the content steps. loadAds has nothing to wait for and reports true at once, so the
// loads never hold up apply here.
class RecordingContent : public app::ContentSteps {
 public:
  explicit RecordingContent(RecordedSteps& r) : r_(r) {}
  void loadInAppMessages() override { r_.order << "messages"; }
  QCoro::Task<bool> loadAds(QString, std::optional<app::Milliseconds>) override {
    r_.order << "ads";
    co_return true;
  }
  void loadFeatureTours(QString, std::optional<app::Milliseconds>) override { r_.order << "tours"; }
  void clearFailedAdUnits() override { r_.order << "ad units"; }

 private:
  RecordedSteps& r_;
};

class RecordingParentalLock : public app::ParentalLockAvailability {
 public:
  explicit RecordingParentalLock(RecordedSteps& r) : r_(r) {}
  void refreshAvailability() override { r_.order << "parental"; }

 private:
  RecordedSteps& r_;
};

TEST_F(RemoteConfigTest, RunsTheStepsOfOtherFoldersInTheirPlaces) {
  RecordedSteps steps;
  // Reads the live key map: "menus:m1" in the order shows that the new map was in place before the
  // menus were loaded.
  steps.menu = [this] { return remote().keyMap.value("menu"); };
  auto& locator = app::ServiceLocator::instance();
  // Each recorder is registered under its interface type, the type it is looked up by, and before
  // the first apply, which would otherwise not reach it.
  locator.registerSingleton<app::ShellSteps>(std::make_shared<RecordingShell>(steps));
  locator.registerSingleton<app::ConnectionSteps>(std::make_shared<RecordingConnection>(steps));
  locator.registerSingleton<app::ContentSteps>(std::make_shared<RecordingContent>(steps));
  locator.registerSingleton<app::ParentalLockAvailability>(
      std::make_shared<RecordingParentalLock>(steps));
  QStringList& order = steps.order;
  app::AsyncEvent& scheduled = steps.scheduled;
  int localeNotices = 0;
  QObject::connect(&app::service<app::LocaleModel>(), &app::LocaleModel::changed,
                   [&] { ++localeNotices; });

  // The loads of messages, translations, ads, regions and tours depend on this flag; the second
  // half of the test turns it off and they disappear.
  app::service<app::HostState>().domainsResolved = true;
  Json object = {{"status", "ok"},
                 {"config", {{"menu", "m1"}, {"node_region_masking", "{\"*\":true}"}}}};
  app::ApplyOptions options;
  options.language = QStringLiteral("zh_hans");
  options.awaitNotifications = true;
  // Started without waiting for its end, since it cannot finish before `scheduled` is set. The
  // returned handle lets the test look at `done` in between.
  auto applied = coretest::finish(clock.get(), BackendRemoteConfig::apply(object, options));
  EXPECT_FALSE(applied->done) << "waits for the notification scheduling";
  scheduled.set();
  // Nothing runs between set() and this check, so the waiting coroutine has to resume and finish
  // inside set().
  EXPECT_TRUE(applied->done);
  EXPECT_EQ(order, (QStringList{"split", "masked", "rules", "connection", "parental", "menus:m1",
                                "messages", "translations:zh_hans", "ads", "regions", "tours",
                                "notifications", "ad units"}));
  EXPECT_EQ(localeNotices, 2) << "once for the changed ads, once at the end of the loads";

  order.clear();
  app::service<app::HostState>().domainsResolved = false;
  // The same object again, so the masking stays true and "masked" drops out. The other five
  // missing entries are the loads that need a resolved host.
  awaitDone(BackendRemoteConfig::apply(object));
  EXPECT_EQ(order, (QStringList{"split", "rules", "connection", "parental", "menus:m1",
                                "notifications", "ad units"}))
      << "no loads without a resolved host; the masking did not change";
}

TEST_F(RemoteConfigTest, RemoteFlagsFollowStatusAndVersionRules) {
  // Every version rule below is compared with this version, so the expected results hold only for
  // 1.0.0.
  ASSERT_EQ(remote().version(), "1.0.0");
  // A flag is on when its status is "1" and an entry for this build accepts the version. The entry
  // may be keyed by the platform, the channel plenvik, the application identifier, or channel or
  // platform joined to the identifier with "::". Comparisons are strict: ">0.9.9" accepts 1.0.0
  // but ">1.0.0" does not. In " x | 2.0 | 1.0.0 " the parts are trimmed and one match is enough.
  // "all" matches in either case, but not against status "0".
  const struct {
    const char* flag;
    bool on;
  } cases[] = {
      {R"({"status":"1","macos":">0.9.9"})", true},
      {R"({"status":"1","macos":">1.0.0"})", false},
      {R"({"status":"1","macos":"<1.0.1"})", true},
      {R"({"status":"1","macos":"1.0"})", true},
      {R"({"status":"1","macos":" x | 2.0 | 1.0.0 "})", true},
      {R"({"status":"1","macos":"ALL"})", true},
      {R"({"status":"0","macos":"all"})", false},
      {R"({"status":"1","macos":""})", false},
      {R"({"status":"1","plenvik":"all"})", true},
      {R"({"status":"1","com.plenvik424.mac":"<2"})", true},
      {R"({"status":"1","plenvik::com.plenvik424.mac":"all"})", true},
      {R"({"status":"1","macos::com.plenvik424.mac":"all"})", true},
      {R"({"status":"1","ios":"all"})", false},
      {R"(not json)", false},
  };
  for (const auto& c : cases) {
    // Written straight into the key map, which is where isRemoteFlagOn looks; no apply is needed.
    remote().keyMap[QStringLiteral("flag")] = QString::fromLatin1(c.flag);
    EXPECT_EQ(app::isRemoteFlagOn(QStringLiteral("flag")), c.on) << c.flag;
  }
  EXPECT_FALSE(app::isRemoteFlagOn(QStringLiteral("absent")));
  // "?" stands for one character, here the l, and "*" for any run, here "vi", or for nothing, as
  // the last line shows. The pattern must cover the whole text, so "seo" does not match "seo2".
  EXPECT_TRUE(app::wildcardMatches("p?en*k", "plenvik"));
  EXPECT_FALSE(app::wildcardMatches("seo", "seo2"));
  EXPECT_TRUE(app::wildcardMatches("*", ""));
}

TEST_F(RemoteConfigTest, HubListsMergeAheadOfTheSavedOnes) {
  auto& config = app::service<app::AppConfigService>();
  config.savedHostList = {"https://a", "https://b"};
  // The same two hosts in another order. Only a host not yet saved counts as a change, so the
  // saved order stays.
  applyKeys({{"hub_domains", "https://b|https://a"}});
  EXPECT_EQ(config.savedHostList, (QStringList{"https://a", "https://b"}))
      << "nothing new, nothing written";
  EXPECT_FALSE(secureValue("hostList"));
  applyKeys({{"hub_domains", "https://c|https://a"}, {"hub_needles", "https://n1/p.html"}});
  EXPECT_EQ(config.savedHostList, (QStringList{"https://c", "https://a", "https://b"}));
  EXPECT_EQ(secureValue("hostList"), R"(["https://c","https://a","https://b"])");
  EXPECT_EQ(secureValue("needleList"), R"(["https://n1/p.html"])");
}

TEST_F(RemoteConfigTest, ChangedRemoteLogTokenIsStoredAndHandedOn) {
  // Optional elements keep a start without a token apart from one with an empty token.
  QList<std::optional<QString>> started;
  class RecordingStart : public app::RemoteLogStarter {
   public:
    explicit RecordingStart(QList<std::optional<QString>>& s) : started_(s) {}
    void startRemoteLog(std::optional<QString> token) override { started_ << token; }

   private:
    QList<std::optional<QString>>& started_;
  };
  app::ServiceLocator::instance().registerSingleton<app::RemoteLogStarter>(
      std::make_shared<RecordingStart>(started));
  applyKeys({{"new_relic_token", "{\"macosToken\":\"t-1\"}"},
             {"new_relic_log_events", "{\"domain_error_single\":\"0\"}"}});
  // The token may be handed on after apply has returned, so the test waits for the call instead of
  // expecting it at once.
  ASSERT_TRUE(testsupport::waitFor([&] { return started.size() == 1; }));
  EXPECT_EQ(started[0], "t-1");
  EXPECT_EQ(remote().remoteLogFlags, (Json{{"domain_error_single", "0"}}));
  EXPECT_EQ(secureValue("newRelicToken"), "{\"macosToken\":\"t-1\"}");
  applyKeys({{"new_relic_token", "{\"macosToken\":\"t-1\"}"}});
  applyKeys({{"new_relic_token", "{}"}});
  // The condition never holds, so this uses up the whole wait and gives an unwanted third start
  // the time to show up before the count is checked.
  testsupport::waitFor([] { return false; }, 100);
  EXPECT_EQ(started.size(), 2)
      << "the unchanged token is not handed on again; \"{}\" hands on none";
  // value() also gives nullopt for an index past the end, so this line means something only
  // together with the size check above.
  EXPECT_EQ(started.value(1), std::nullopt);
}

TEST_F(RemoteConfigTest, SessionTimeoutGoesToTheAnalyticsFacility) {
  applyKeys({{"session_timeout_duration", "45"}});
  // "later" is not a number and must reach the analytics facility in no form, which is why exactly
  // one call is counted below.
  applyKeys({{"session_timeout_duration", "later"}});
  int seen = 0;
  for (const auto& c : analyticsSink->calls)
    if (c.kind == QLatin1String("session_timeout")) {
      EXPECT_EQ(c.value, 45);
      ++seen;
    }
  EXPECT_EQ(seen, 1);
}

// ---- against the development backend ----

TEST_F(RemoteConfigTest, FetchedCachedAppliedAndRefreshedWhenTheStampIsNewer) {
  startStack();
  useHost(hub(0));
  const auto first = await(BackendRemoteConfig::refresh());
  ASSERT_FALSE(first.failed()) << app::failureText(first.failure).toStdString();
  EXPECT_EQ(remote().keyMap.value("domain_check_period"), "2");
  EXPECT_TRUE(remote().perLanguageConfig.contains("en"));
  // The answer is also kept in the secure store as JSON text with its "config" wrapper. This is
  // the copy a later refresh can fall back to.
  const auto stored = secureValue("serverConfig");
  ASSERT_TRUE(stored);
  EXPECT_EQ(app::parseJson(stored->toUtf8())["config"]["domain_check_period"], "2");
  const Json fetches = requests();
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0]["path"], "/api/v3/configurations");
  EXPECT_EQ(fetches[0]["sign"], "ok");
  EXPECT_EQ(fetches[0]["params"]["token"], "");
  EXPECT_TRUE(fetches[0]["params"].contains("active"));

  // An ordinary answer whose configuration stamp is not newer changes nothing.
  app::RequestOptions ping;
  await(api->request(QStringLiteral("/api/v3/ping"), ping));
  testsupport::waitFor([] { return false; }, 50);
  EXPECT_EQ(requests(lastSeq() - 1).size(), 1u);

  // The server's configuration changes: the next answer carries a newer stamp and starts one
  // refresh; answers arriving while it runs start none.
  stack->state().configKeys["domain_check_period"] = "5";
  // One minute ahead of the test's clock, which makes it newer than the stamp of the configuration
  // already applied.
  stampStack(app::clock().nowMs() + 60000);
  // Marks the place in the log, so the first fetch above is not counted again.
  const qint64 before = lastSeq();
  // Both requests are started before either is awaited, so two answers carry the newer stamp and
  // only one of them may start a refresh.
  auto a = api->request(QStringLiteral("/api/v3/ping"), ping);
  auto b = api->request(QStringLiteral("/api/v3/ping"), ping);
  await(std::move(a));
  await(std::move(b));
  ASSERT_TRUE(
      testsupport::waitFor([&] { return remote().keyMap.value("domain_check_period") == "5"; }));
  int configFetches = 0;
  for (const Json& r : requests(before)) configFetches += r["path"] == "/api/v3/configurations";
  EXPECT_EQ(configFetches, 1);
}

TEST_F(RemoteConfigTest, EachApiModeFetchesItsOwnForm) {
  // Mode "1" has a path of its own. "zelt" uses the same path as "get" and "3" and differs by its
  // transport, so the path alone would not tell them apart.
  const struct {
    const char* mode;
    const char* path;
    const char* transport;
  } modes[] = {{"1", "/light/dispatch/v2", "https"},
               {"get", "/api/v3/configurations", "https"},
               {"3", "/api/v3/configurations", "https"},
               {"zelt", "/api/v3/configurations", "tcp"}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    // Every round needs a clean start: a host choice or configuration left from the previous mode
    // would decide how the next one fetches.
    forgetHostChoice();
    remote().reset();
    startStack(QString::fromLatin1(m.mode));
    useHost(hub(0));
    // "zelt" is not a value of apiVersion; the version stays "3" while the mode differs.
    remote().apiVersion = m.mode == std::string("zelt") ? "3" : m.mode;
    // The version was set directly and not through apply, so the mode has to be derived again
    // before the refresh uses it.
    app::service<app::HostState>().recomputeApiMode();
    const auto outcome = await(BackendRemoteConfig::refresh());
    ASSERT_FALSE(outcome.failed()) << app::failureText(outcome.failure).toStdString();
    EXPECT_EQ(remote().keyMap.value("config_update_interval"), "15");
    EXPECT_EQ(remote().apiVersion, m.mode == std::string("zelt") ? "3" : m.mode)
        << "the stack's api_version";
    const Json log = requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], m.path);
    EXPECT_EQ(log[0]["transport"], m.transport);
    EXPECT_EQ(log[0]["sign"], "ok");
  }
}

TEST_F(RemoteConfigTest, FailuresFallBackToTheStoredCopyOrResetTheApiVersion) {
  startStack();
  useHost(hub(0));
  ASSERT_FALSE(await(BackendRemoteConfig::refresh()).failed());
  // The server refuses: the failure's text is its reason; nothing falls back or resets.
  stack->state().configRefusal = QStringLiteral("maintenance");
  // A value other than "3", so that a reset of the version would be noticed.
  remote().apiVersion = QStringLiteral("get");
  auto refused = await(BackendRemoteConfig::refresh());
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(app::failureText(refused.failure), "maintenance");
  EXPECT_EQ(remote().apiVersion, "get");
  // A failed refresh must also give up its "config" in-flight mark.
  EXPECT_FALSE(api->isInFlight("config"));

  // The host is gone while no host is resolved: the stored copy is applied as if fetched.
  stack->state().configRefusal.clear();
  host(hub(0))->setDown(true);
  app::service<app::HostState>().domainsResolved = false;
  // Emptied so that the "2" below can only come from the stored copy, as the host no longer
  // answers.
  remote().keyMap.clear();
  app::RefreshOptions options;
  options.timeout = app::Milliseconds(5000);
  EXPECT_FALSE(await(BackendRemoteConfig::refresh(options)).failed());
  EXPECT_EQ(remote().keyMap.value("domain_check_period"), "2");

  // With a resolved host there is no fallback: the version falls back to "3".
  app::service<app::HostState>().domainsResolved = true;
  // Again a value other than "3", this time to show that the reset does happen. The only
  // difference from the successful call above is the resolved host.
  remote().apiVersion = QStringLiteral("get");
  auto failed = await(BackendRemoteConfig::refresh(options));
  ASSERT_TRUE(failed.failed());
  EXPECT_EQ(remote().apiVersion, "3");
  EXPECT_TRUE(app::failureText(failed.failure).startsWith("ApiException: "));
}

TEST_F(RemoteConfigTest, LanguageChangeDuringAFetchFetchesAgainAndCachedCopiesReapply) {
  startStack();
  useHost(hub(0));
  // Keeps the first answer back long enough for the language to change while the fetch is running.
  host(hub(0))->setDelayMs(150);
  auto refresh = BackendRemoteConfig::refresh();
  // Set after the first request took "en" as its language. When that answer arrives the language
  // no longer fits, and the same refresh fetches once more.
  remote().language = QStringLiteral("zh_hans");
  EXPECT_FALSE(await(std::move(refresh)).failed());
  const Json log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["params"]["lang"], "en");
  EXPECT_EQ(log[1]["params"]["lang"], "zh_hans");
  EXPECT_EQ(remote().keyMap.value("currentLang"), "zh_hans");
  // The overtaken English answer is not thrown away; configurations are kept per language.
  EXPECT_TRUE(remote().perLanguageConfig.contains("en"));

  // Fresh within a minute: no fetch, but the cached copy is applied again when asked.
  host(hub(0))->setDelayMs(0);
  // Emptied so that the map shows whether the cached copy was applied: it stays empty after the
  // first call below and is filled after the second, though both succeed.
  remote().keyMap.clear();
  app::RefreshOptions fresh;
  fresh.maxAge = app::Milliseconds(60000);
  EXPECT_FALSE(await(BackendRemoteConfig::refresh(fresh)).failed());
  EXPECT_TRUE(remote().keyMap.isEmpty());
  fresh.reapplyCached = true;
  EXPECT_FALSE(await(BackendRemoteConfig::refresh(fresh)).failed());
  EXPECT_EQ(remote().keyMap.value("currentLang"), "zh_hans");
  EXPECT_EQ(requests().size(), 2u);
  // One second past the maximum age of 60000 ms, so the cached copy no longer counts as fresh.
  clock->advance(app::Milliseconds(61000));
  EXPECT_FALSE(await(BackendRemoteConfig::refresh(fresh)).failed());
  EXPECT_EQ(requests().size(), 3u) << "older than the maximum age";
}

TEST_F(RemoteConfigTest, ScheduleRefreshesOnceTheConfigurationIsOlderThanTheInterval) {
  startStack();
  useHost(hub(0));
  ASSERT_FALSE(await(BackendRemoteConfig::refresh()).failed());
  ASSERT_TRUE(BackendRemoteConfig::configRefreshTimerActive())
      << "the first apply set the interval and started it";
  EXPECT_EQ(remote().scheduleFrequency, 15);
  // Advanced minute by minute so that the timer's ticks come one at a time. After the fifteenth
  // the age equals the interval, and only a greater age starts a refresh.
  for (int minute = 1; minute <= 15; ++minute) clock->advance(app::Milliseconds(60000));
  testsupport::waitFor([] { return false; }, 50);
  EXPECT_EQ(requests().size(), 1u) << "not older than 15 minutes at the fifteenth tick";
  // Now 16 minutes against an interval of 15. The tick only starts the refresh, so the second
  // request has to be waited for.
  clock->advance(app::Milliseconds(60000));
  ASSERT_TRUE(testsupport::waitFor([&] { return requests().size() == 2u; }));
}

}  // namespace
}  // namespace backendtest
