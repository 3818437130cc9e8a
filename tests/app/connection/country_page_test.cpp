// The country setting: country names in both languages, the display name, and the country
// page's switch and list.

#include "../shell/shell_world.h"

#include "app/connection/connection_setup.h"
#include "app/connection/country_page.h"
#include "app/core/connection_state.h"
#include "app/core/service_locator.h"

#include <QSignalSpy>

using namespace app;

namespace {

// The core's connection state, its tunnel flag set by the test.
class TunnelState : public ConnectionService {
 public:
  using ConnectionService::storeTunnelUp;
};

// Codes match whatever their case, so "us" and "US" are the same country. An unknown, empty or
// three-letter code gives no value at all, which a caller can tell apart from an empty name.
TEST(CountryNames, BothLanguagesFromTheTerritoryNames) {
  EXPECT_EQ(countryName("us", "en"), QStringLiteral("United States"));
  EXPECT_EQ(countryName("US", "zh_hans"), QStringLiteral("美国"));
  EXPECT_EQ(countryName("jp", "zh_hans"), QStringLiteral("日本"));
  EXPECT_FALSE(countryName("xx", "en").has_value());
  EXPECT_FALSE(countryName("", "en").has_value());
  EXPECT_FALSE(countryName("usa", "en").has_value());
  const QList<Country>& en = countryList("en");
  // A lower bound, so the test does not hang on the exact number of territories.
  EXPECT_GT(en.size(), 240);
  for (const Country& c : en) {
    EXPECT_EQ(c.code.size(), 2) << c.code.toStdString();
    // "EU" has two letters and would pass the check above, but it is not a country to choose.
    EXPECT_NE(c.code, "EU");
  }
  // Sorted by name in the language.
  EXPECT_EQ(en.first().code, "AF") << en.first().name.toStdString();
  // Only names and order may differ between languages; an equal size shows that no country is
  // dropped for want of a translated name.
  EXPECT_EQ(countryList("zh_hans").size(), en.size());
}

// Tests call stored() first and then mount() or loadRoot(), because the locale model takes its
// country from the preferences when it is built.
class CountryPage : public shelltest::ShellWorld {
 protected:
  void SetUp() override {
    ShellWorld::SetUp();
    // Comes before the registration of the tunnel below, so that the service with the settable
    // flag is the one in force.
    registerConnection(ServiceLocator::instance());
    prefs = std::make_shared<PreferenceStore>(std::make_unique<platform::MemoryPreferences>());
    ServiceLocator::instance().registerSingleton(prefs);
    // The tunnel as the page sees it: the core's connection service.
    tunnel = std::make_shared<TunnelState>();
    ServiceLocator::instance().registerSingleton<ConnectionService>(tunnel);
  }
  void TearDown() override {
    // The page state goes first, while the services and the shell it was built on still exist.
    page.reset();
    ShellWorld::TearDown();
  }
  // Stores "countryCode" before the locale model reads it.
  void stored(const QString& value) {
    // The lambda has a name because a coroutine reaches its captures through the closure object,
    // which must live until the write is done.
    auto body = [&]() -> QCoro::Task<> {
      const QString key = QStringLiteral("countryCode");
      co_await prefs->setString(key, value);
    };
    body();
    // Drops a model that may already hold an older country; the next request for it builds one
    // from the value just stored.
    app::ServiceLocator::instance().forget<app::LocaleModel>();
  }
  // Makes the page state without QML, so the two parser calls are made by hand in the engine's
  // order. The reference holds until the next mount() or TearDown().
  CountryPageState& mount() {
    page = std::make_unique<CountryPageState>();
    page->classBegin();
    page->componentComplete();
    return *page;
  }
  QString storedCode() {
    return prefs->getString(QStringLiteral("countryCode")).value_or(QString());
  }

  std::shared_ptr<PreferenceStore> prefs;
  std::shared_ptr<TunnelState> tunnel;
  std::unique_ptr<CountryPageState> page;
};

TEST_F(CountryPage, AnUnknownOrEmptyCountryShowsNotApplicable) {
  // The stored text is the country in force, an underscore, then the detected code or "auto". Here
  // the first part is empty, so there is no country to name.
  stored("_auto");
  EXPECT_EQ(countryDisplayName(), app::service<LocaleModel>().translate("not_applicable"));
  stored("DE_fr");
  EXPECT_EQ(countryDisplayName(), "Germany");
}

TEST_F(CountryPage, AutomaticOnWhileConnectedShowsWhyAndStaysOff) {
  stored("DE_fr");
  CountryPageState& p = mount();
  // The second part is "fr", not "auto", so the switch starts off; otherwise the check after
  // setAutomatic(true) would prove nothing.
  ASSERT_FALSE(p.automatic());
  tunnel->storeTunnelUp(true);
  p.setAutomatic(true);
  EXPECT_FALSE(p.automatic());
  ASSERT_NE(topDialog(), nullptr);
  EXPECT_EQ(topDialog()->pageProperties().value("title").toString(),
            app::service<LocaleModel>().translate("country_fetch_failed"));
  // A refused switch writes nothing: even the lower-case "fr" is still as it was stored.
  EXPECT_EQ(storedCode(), "DE_fr");
}

TEST_F(CountryPage, AutomaticOnTakesTheDetectedCountryOffKeepsTheChoice) {
  // DE is in force and FR was detected. Switching on replaces DE with FR and stores "FR_auto";
  // switching off keeps FR and stores "FR_FR", so DE does not come back.
  stored("DE_FR");
  CountryPageState& p = mount();
  p.setAutomatic(true);
  EXPECT_TRUE(p.automatic());
  EXPECT_EQ(app::service<LocaleModel>().manualCountry(), "FR");
  EXPECT_EQ(storedCode(), "FR_auto");
  EXPECT_EQ(p.chosenName(), "France");
  p.setAutomatic(false);
  EXPECT_FALSE(p.automatic());
  EXPECT_EQ(app::service<LocaleModel>().manualCountry(), "FR");
  EXPECT_EQ(storedCode(), "FR_FR") << "stored with the detected code instead of auto";
}

TEST_F(CountryPage, ChoosingFromTheListAndAgainChangesOnce) {
  stored("DE_FR");
  CountryPageState& p = mount();
  // Attached after mount(), so changes made while the page starts are not counted.
  QSignalSpy spy(&app::service<LocaleModel>(), &LocaleModel::changed);
  p.choose("JP");
  EXPECT_EQ(app::service<LocaleModel>().manualCountry(), "JP");
  EXPECT_EQ(spy.count(), 1);
  p.choose("JP");
  EXPECT_EQ(spy.count(), 1) << "the same country again changes nothing";
  // Part of a name is enough and case does not matter: "japa" finds Japan alone.
  const QVariantList found = p.countries("japa");
  ASSERT_EQ(found.size(), 1);
  EXPECT_EQ(found[0].toMap().value("code").toString(), "JP");
  EXPECT_EQ(p.countries("jp").size(), 1) << "a code finds its country";
}

TEST_F(CountryPage, PageRendersAndOpensTheList) {
  stored("DE_FR");
  loadRoot();
  settle();
  router().goNamed(QStringLiteral("country"));
  settle();
  ASSERT_NE(shown("countryPage"), nullptr) << shellNames().join(", ").toStdString();
  EXPECT_EQ(textOf("countryName"), "Germany");
  ASSERT_TRUE(clickShown("countryRow"));
  ASSERT_NE(shown("countrySheet"), nullptr);
  harness->capture();  // lays the list out
  EXPECT_NE(shown("country_AF"), nullptr) << "the list starts with the first name";
  harness->savePng("app.connection", "country_page_list");
  EXPECT_TRUE(harness->warningText().isEmpty()) << harness->warningText().toStdString();
}

// Scrolled to its end, the sheet's last row is whole above the bottom navigation bar (the
// Tivara family) and above the window's edge (Quorvane).
TEST_F(CountryPage, TheSheetsLastRowStaysAboveTheBottomBar) {
  stored("DE_FR");
  // This page state only supplies the full list in display order, so the code of the last row is
  // known without fixing it in the test.
  const QVariantList all = mount().countries(QString());
  ASSERT_FALSE(all.isEmpty());
  loadRoot();
  settle();
  // The order matters: the theme with a bar comes first, so the second pass also shows that the
  // sheet grows down again once the bar is gone.
  for (const char* brand : {"tivara", "quorvane"}) {
    SCOPED_TRACE(brand);
    app::applyBrandTheme(QString::fromLatin1(brand));
    // As a user gets there: the settings page's country row opens the page from the root.
    router().goNamed(QStringLiteral("setting"));
    settle();
    ASSERT_TRUE(clickShown("settingCountry")) << shellNames().join(", ").toStdString();
    settle();
    ASSERT_NE(shown("countryPage"), nullptr);
    // The sheet may still be open from the pass before, and then the row is not clicked again.
    if (!shown("countrySheet")) {
      ASSERT_TRUE(clickShown("countryRow"));
    }
    QQuickItem* list = shown("countryList");
    ASSERT_NE(list, nullptr);
    harness->capture();
    // Called by name because the list's C++ class is not public in Qt. The captures around it lay
    // the list out, first so that it has an end to go to, then so that the last row exists.
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    harness->capture();
    const QString lastName = "country_" + all.last().toMap().value("code").toString();
    QQuickItem* last = shown(lastName);
    ASSERT_NE(last, nullptr) << lastName.toStdString();
    // Row, bar and sheet have different parents, so their edges are compared in scene coordinates.
    const double bottom = last->mapToScene(QPointF(0, last->height())).y();
    double limit = harness->window().height();
    if (app::AppTheme::current().hasBottomNavigationBar()) {
      QQuickItem* bar = shown("navigationBarHolder");
      ASSERT_NE(bar, nullptr);
      // A bar without height would set the limit at its own position and leave nothing to keep
      // clear of.
      ASSERT_GT(bar->height(), 0);
      limit = bar->mapToScene(QPointF(0, 0)).y();
    }
    // Half a pixel is allowed for rounding in the layout.
    EXPECT_LE(bottom, limit + 0.5)
        << "the last row ends at " << bottom << ", the bar starts at " << limit;
    // The sheet reaches down to the bar, or to the window's edge without one (after a switch
    // from a theme with a bar, too).
    QQuickItem* sheet = shown("countrySheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_NEAR(sheet->mapToScene(QPointF(0, sheet->height())).y(), limit, 0.5);
    harness->savePng("app.connection", QStringLiteral("country_page_list_end_%1").arg(brand));
  }
  app::applyBrandTheme(QStringLiteral("quorvane"));
  EXPECT_TRUE(harness->warningText().isEmpty()) << harness->warningText().toStdString();
}

}  // namespace
