// Translation lookups with placeholders, the choice of the language, the merge of shipped and
// delivered tables, and the country selection.

#include "core_fixture.h"

#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"
#include "app/core/standin_services.h"
#include "app/core/user_state.h"

#include <QFile>
#include <QSignalSpy>

namespace {

using app::parseJson;
using app::toQString;
using app::toStd;

using app::LocaleModel;
using app::Placeholders;

// Puts an in-memory preference store and an analytics service into the service locator before a
// test touches the model. Tests set up preferences, locale and install source first and then call
// model(), because the model takes its state from them when it is built.
class LocaleModelTest : public coretest::CoreWorld {
 protected:
  void SetUp() override {
    CoreWorld::SetUp();
    auto platformStore = std::make_unique<platform::MemoryPreferences>();
    // The raw pointer is taken before the move hands ownership to the store. Tests write through
    // it to prepare saved values, so it is usable only while the store keeps the object.
    platformPrefs = platformStore.get();
    prefs = std::make_shared<app::PreferenceStore>(std::move(platformStore));
    app::ServiceLocator::instance().registerSingleton(prefs);
    app::ServiceLocator::instance().registerSingleton(analytics);
  }
  // Looked up on each call instead of being kept in a member: after forget<LocaleModel>() the next
  // call yields a new model that reads the current preferences and locale.
  LocaleModel& model() { return app::service<LocaleModel>(); }
  // The machine's locale reads as `name`.
  static void useSystemLocale(const QString& name) {
    // The old entry is dropped before the new one is registered, so a test can switch the locale
    // more than once. A model that already exists has made its choice of language, so tests call
    // this before building one.
    auto& locator = app::ServiceLocator::instance();
    locator.forget<app::SystemLocale>();
    locator.registerSingleton<app::SystemLocale>(std::make_shared<app::FixedSystemLocale>(name));
  }
  // Reads back through the store rather than the platform map; an absent key gives no value, which
  // the language cases tell apart from a saved one.
  std::optional<QString> stored(const char* key) { return prefs->getString(key); }

  platform::MemoryPreferences* platformPrefs = nullptr;
  std::shared_ptr<app::PreferenceStore> prefs;
  std::shared_ptr<app::AnalyticsService> analytics = std::make_shared<app::AnalyticsService>();
};

// A fixed signed-in user whose name, uid and token are the values that the {{name}}, {{uid}} and
// {{token}} placeholders must turn into.
class SignedInUser : public app::UserStateView {
 public:
  SignedInUser() {
    record.token = "tok-1";
    record.name = "alice";
    record.uid = "42";
  }
  const app::UserRecord* currentUser() const override { return &record; }
  bool isSignedIn() const override { return true; }
  app::UserRecord record;
};

// The order of fallbacks under test is the table's text, then the default text, then the key
// itself. The table's text and the key have their placeholders filled, but the default is returned
// as given: "{{app}} default" stays, while "missing {{app}}" becomes "missing plenvik".
TEST_F(LocaleModelTest, TranslateFillsPlaceholdersAndFallsBack) {
  app::ServiceLocator::instance().registerSingleton<app::UserStateView>(
      std::make_shared<SignedInUser>());
  // The lookup gets the address of this local table, so the cases don't depend on the shipped
  // texts, and the table has to outlive every translate() call below.
  app::TranslationTables tables;
  tables["en"] = {{"greeting", "Hello {{name}} from {{app}}"},
                  {"src", "get {{source}}"},
                  {"three", "{{{app}}}"},
                  {"spaced", "{{ app }}"},
                  {"two", "{{uid}}-{{token}}"},
                  {"unknown", "{{nothing}} stays"},
                  {"platform", "on {{platform}} {{lang}}"}};
  tables["zh_hans"] = {{"greeting", "你好 {{name}}"}};
  struct Case {
    const char* name;
    QString key;
    std::optional<QString> language;
    Placeholders params;
    std::optional<QString> defaultText;
    QString expected;
  } cases[] = {
      {"placeholders from the user and the brand",
       "greeting",
       {},
       {},
       {},
       "Hello alice from plenvik"},
      {"source is the fixed word", "src", {}, {}, {}, "get plenvik"},
      {"the caller's value wins", "src", {}, {{"source", "mine"}}, {}, "get mine"},
      {"three braces stay", "three", {}, {}, {}, "{{{app}}}"},
      {"spaces make the name unknown", "spaced", {}, {}, {}, "{{ app }}"},
      {"two placeholders", "two", {}, {}, {}, "42-tok-1"},
      {"a name without a value", "unknown", {}, {}, {}, "{{nothing}} stays"},
      {"built-in platform and language", "platform", {}, {}, {}, "on macos en"},
      {"another language", "greeting", QString("zh_hans"), {}, {}, "你好 alice"},
      {"missing key, default unfilled",
       "missing",
       {},
       {},
       QString("{{app}} default"),
       "{{app}} default"},
      {"missing key, the key filled", "missing {{app}}", {}, {}, {}, "missing plenvik"},
      {"a language without a table", "greeting", QString("fr"), {}, {}, "greeting"},
  };
  for (const auto& c : cases) {
    app::TranslationLookup lookup;
    // Without a language the current one applies, here "en". A language that has no table, such as
    // "fr", does not fall back to the English text: the key comes back.
    lookup.language = c.language;
    lookup.params = c.params;
    lookup.table = &tables;
    lookup.defaultText = c.defaultText;
    EXPECT_EQ(model().translate(c.key, lookup), c.expected) << c.name;
  }
  // An absent text stays absent instead of turning into an empty one.
  EXPECT_FALSE(app::fillPlaceholders(std::optional<QString>()).has_value());
}

TEST_F(LocaleModelTest, TranslateFirstTakesTheFirstKeyTheTableHolds) {
  app::TranslationTables tables;
  tables["en"] = {{"mode_title", "Mode {{app}}"}, {"only_en", "x"}};
  // The specific key exists only in the Chinese table. If the lookup's language counted, the first
  // case would return "中文"; getting "Mode plenvik" shows that the search went through the English
  // table.
  tables["zh_hans"] = {{"code_email_register_title", "中文"}};
  struct Case {
    const char* name;
    QStringList keys;
    std::optional<QString> defaultText;
    QString expected;
  } cases[] = {
      {"generic when the specific is missing",
       {"code_email_register_title", "mode_title"},
       {},
       "Mode plenvik"},
      {"the last key when none exists", {"a_title", "b_title"}, {}, "b_title"},
      {"the default when none exists", {"a_title"}, QString("dflt"), "dflt"},
      {"an empty list", {}, {}, ""},
  };
  // When no key is found the default is returned, and without a default the last key. An empty
  // list has no last key, so the result is an empty text.
  for (const auto& c : cases) {
    app::TranslationLookup lookup;
    lookup.table = &tables;
    lookup.defaultText = c.defaultText;
    lookup.language = QString("zh_hans");  // ignored: always the current language
    EXPECT_EQ(model().translateFirst(c.keys, lookup), c.expected) << c.name;
  }
}

// The forced language goes first, then a stored one if it is supported, then the system locale,
// where every zh variant listed gives "zh_hans" and the others "en". A choice made from the locale
// alone is not saved, but it does overwrite an unsupported stored value: "fr" with zh_CN leaves
// "zh_hans" in the store.
TEST_F(LocaleModelTest, TheLanguageComesFromTheCommandLineTheStoreOrTheSystem) {
  struct Case {
    const char* name;
    std::optional<QString> forced;
    std::optional<QString> saved;
    QString locale;
    QString language;
    std::optional<QString> storedAfter;
  } cases[] = {
      {"zh_Hans_CN", {}, {}, "zh_Hans_CN", "zh_hans", {}},
      {"zh_CN", {}, {}, "zh_CN", "zh_hans", {}},
      {"zh_TW", {}, {}, "zh_TW", "zh_hans", {}},
      {"zh_Hant_HK", {}, {}, "zh_Hant_HK", "zh_hans", {}},
      {"en_GB", {}, {}, "en_GB", "en", {}},
      {"fr_FR", {}, {}, "fr_FR", "en", {}},
      {"a stored language", {}, QString("zh_hans"), "en_US", "zh_hans", QString("zh_hans")},
      {"an unsupported stored language is replaced",
       {},
       QString("fr"),
       "zh_CN",
       "zh_hans",
       QString("zh_hans")},
      {"the command line wins and is stored",
       QString("zh_hans"),
       {},
       "en_US",
       "zh_hans",
       QString("zh_hans")},
      {"the command line over the stored one", QString("en"), QString("zh_hans"), "zh_CN", "en",
       QString("en")},
  };
  // Each round registers a new analytics service over the previous one without forgetting it
  // first, which needs reassignment to be allowed.
  app::ServiceLocator::instance().setAllowReassignment(true);
  for (const auto& c : cases) {
    // Both objects carry the language of the previous round, so they are dropped to make the next
    // access start afresh.
    app::ServiceLocator::instance().forget<app::LocaleModel>();
    app::ServiceLocator::instance().forget<app::ServerContext>();
    // A new service has no default parameters left from earlier rounds, so the lang_code check can
    // pass only through this round's model. It is registered before model() is called.
    analytics = std::make_shared<app::AnalyticsService>();
    app::ServiceLocator::instance().registerSingleton(analytics);
    platformPrefs->values.clear();
    if (c.saved) platformPrefs->values["langCode"] = c.saved->toStdString();
    // Set in every round, also with no value, so that a language forced by one case does not reach
    // the next.
    app::setForcedLanguage(c.forced);
    useSystemLocale(c.locale);
    // This call builds the model. The checks after it look at what the choice of language wrote
    // elsewhere: preferences, remote configuration, analytics defaults and server context, so they
    // must not run before it.
    EXPECT_EQ(model().language(), c.language) << c.name;
    EXPECT_EQ(stored("langCode"), c.storedAfter) << c.name;
    EXPECT_EQ(app::service<app::RemoteConfig>().language, c.language) << c.name;
    EXPECT_EQ(analytics->defaultParameters().value("lang_code", ""), c.language.toStdString())
        << c.name;
    EXPECT_EQ(app::serverContext().value("lang_code", ""), c.language.toStdString()) << c.name;
  }
}

TEST_F(LocaleModelTest, TheShippedTablesHoldTheSameKeysInBothLanguages) {
  // Returns the sorted keys of a table from the Qt resources. Sorting lets the two files list
  // their entries in different orders and still compare equal.
  auto keysOf = [](const QString& code) {
    QFile f(":/assets/l10n/" + code + ".json");
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << code.toStdString();
    QStringList keys;
    const Json j = parseJson(f.readAll());
    for (auto it = j.begin(); it != j.end(); ++it) keys << QString::fromStdString(it.key());
    keys.sort();
    return keys;
  };
  EXPECT_EQ(keysOf("en"), keysOf("zh_hans"));
  useSystemLocale("en_US");
  EXPECT_EQ(model().language(), "en");
  clock->advance(app::Milliseconds(0));  // the other language loads after the first turn
  EXPECT_EQ(model().translate("storage_unavailable_title"), "Storage unavailable");
  app::TranslationLookup zh;
  zh.language = QString("zh_hans");
  EXPECT_EQ(model().translate("storage_unavailable_title", zh), "存储不可用");
  // Only the first eight characters are compared, the brand's seven letters and a space, so the
  // rest of the message can be reworded freely.
  EXPECT_EQ(model().translate("storage_unavailable_msg").left(8), "plenvik ");
}

TEST_F(LocaleModelTest, DeliveredTranslationsWinWhicheverArrivesFirst) {
  useSystemLocale("en_US");
  // Taking the model's address builds it, so the spy listens before either delivery is applied.
  QSignalSpy changed(&model(), &LocaleModel::changed);
  // Chinese is loaded after the first turn; its delivery comes before.
  model().applyDownloadedTable("zh_hans", {{"cancel", "算了"}, {"extra", "新"}});
  clock->advance(app::Milliseconds(0));
  // The shipped Chinese table is loaded by the clock step above, after the delivery. It must add
  // its entries without replacing "算了".
  EXPECT_EQ(model().tables()["zh_hans"]["cancel"], "算了");
  EXPECT_EQ(model().tables()["zh_hans"]["extra"], "新");
  EXPECT_EQ(model().tables()["zh_hans"]["confirm"], "确定") << "the shipped entries are there too";
  // English: delivered after the shipped table.
  model().applyDownloadedTable("en", {{"confirm", "Yes"}});
  EXPECT_EQ(model().translate("confirm"), "Yes");
  // The delivered entries are also kept apart from the merged table: one was delivered for
  // English, so the count is 1 however many the shipped table holds.
  EXPECT_EQ(model().downloadedTables()["en"].size(), 1);
  EXPECT_GE(changed.count(), 2);
}

TEST_F(LocaleModelTest, TheDisplayNameFollowsTheInstallSource) {
  useSystemLocale("en_US");
  app::service<app::AppConfigService>().setSource("tivara|quorvane");
  // The keys run from specific to general: the whole source, each part between the bars, and the
  // built-in brand last. The first key with a text gives the name, here "Tivara".
  EXPECT_EQ(model().appNameKeys(), (QStringList{"app_name_tivara|quorvane", "app_name_tivara",
                                                "app_name_quorvane", "app_name_plenvik"}));
  EXPECT_EQ(model().appName(), "Tivara");
  EXPECT_EQ(window.title(), "Tivara") << "the window title is set when the table is merged";
  // The current model was built for English; dropping it makes the appName() call below build one
  // for the Chinese locale.
  app::ServiceLocator::instance().forget<app::LocaleModel>();
  app::service<app::AppConfigService>().setSource("unknown");
  useSystemLocale("zh_CN");
  EXPECT_EQ(model().appName(), "普兰维克");
}

// Records each mark instead of doing any work; a trailing "*" shows that the `all` flag was set.
class CountingApiClient : public app::ApiClient {
 public:
  void markFetched(const QString& key, std::optional<QString>, bool all) override {
    marks << key + (all ? "*" : "");
  }
  QStringList marks;
};

// The preference holds the manual country and, after an underscore, either "auto" or the detected
// country. With "us_auto" both countries read as "us"; "us_cn" is manual with a separate detected
// one; "us" alone has none detected. An absent preference means automatic with both empty.
TEST_F(LocaleModelTest, TheCountrySelectionReadsItsPreference) {
  struct Case {
    std::optional<QString> stored;
    bool automatic;
    QString manual;
    QString detected;
  } cases[] = {
      {{}, true, "", ""},
      {QString("us_auto"), true, "us", "us"},
      {QString("us_cn"), false, "us", "cn"},
      {QString("us"), false, "us", ""},
  };
  for (const auto& c : cases) {
    app::ServiceLocator::instance().forget<app::LocaleModel>();
    platformPrefs->values.clear();
    if (c.stored) platformPrefs->values["countryCode"] = c.stored->toStdString();
    EXPECT_EQ(model().automaticCountry(), c.automatic) << c.stored.value_or("absent").toStdString();
    EXPECT_EQ(model().manualCountry(), c.manual);
    EXPECT_EQ(model().detectedCountry(), c.detected);
  }
}

TEST_F(LocaleModelTest, ADetectedCountryInAutomaticModeBecomesTheManualOne) {
  auto api = std::make_shared<CountingApiClient>();
  app::ServiceLocator::instance().registerSingleton<app::ApiClient>(api);
  // Written before the spy below builds the model, which reads the preference then.
  platformPrefs->values["countryCode"] = "us_auto";
  QSignalSpy changed(&model(), &LocaleModel::changed);
  // In automatic mode "us_auto" becomes "jp_auto", the node list is marked for all, and one change
  // is notified.
  model().setCountry("jp");
  EXPECT_EQ(model().manualCountry(), "jp");
  EXPECT_EQ(stored("countryCode"), "jp_auto");
  EXPECT_EQ(api->marks, QStringList{"node_list*"});
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(analytics->defaultParameters()["country"], "jp");
  EXPECT_EQ(analytics->defaultParameters()["country_manual"], "jp");

  // A new model is needed to pick up the manual preference, and a new spy with it, since the first
  // one was attached to the old model.
  app::ServiceLocator::instance().forget<app::LocaleModel>();
  platformPrefs->values["countryCode"] = "us_cn";
  QSignalSpy quiet(&model(), &LocaleModel::changed);
  model().setCountry("jp");
  // The manual "us" stays and only the detected half is replaced.
  EXPECT_EQ(stored("countryCode"), "us_jp");
  EXPECT_EQ(quiet.count(), 0) << "outside automatic mode nothing is notified";
  model().setCountry("jp");
  // The single mark dates from the automatic part of the test; neither call in manual mode added
  // another.
  EXPECT_EQ(api->marks.size(), 1);
}

TEST_F(LocaleModelTest, RegionCountryCodes) {
  // The part before the underscore is taken in lower case; with the flag set, "tw" is turned into
  // "cn".
  EXPECT_EQ(app::regionCountryCode("TW_3", true), "cn");
  EXPECT_EQ(app::regionCountryCode("TW_3"), "tw");
  EXPECT_EQ(app::regionCountryCode("us_12"), "us");
  EXPECT_EQ(app::regionCountryCode(""), "");
}

}  // namespace
