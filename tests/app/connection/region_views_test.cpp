// The node choice's views: the region list of a type, the nodes page's tabs and the home
// screen's region selector, over the connection folder's node state.

#include "../shell/shell_world.h"
#include "route_cases.h"

#include "app/backend/api_client.h"
#include "app/connection/connection_setup.h"
#include "app/connection/node_catalogue.h"
#include "app/connection/node_state_service.h"
#include "app/connection/nodes_page.h"
#include "app/connection/region_list.h"
#include "app/connection/region_selector.h"
#include "app/core/models/enums.h"
#include "app/shell/navigate.h"
#include "app/shell/shell_services.h"

#include "app/core/service_locator.h"
#include "platform/preferences/preferences.h"

using namespace app;

namespace {

// A user model whose answers are plain fields. Setting a field sends no signal, so a test that
// needs a mounted view to react emits changed() itself.
class RoleUser : public UserModel {
 public:
  std::optional<UserRecord> record;
  QString type = QStringLiteral("free");
  bool admin = false;
  // Points into the optional, so the result is good until the record is reset; without a record it
  // is null, in step with isSignedIn().
  const UserRecord* currentUser() const override { return record ? &*record : nullptr; }
  bool isSignedIn() const override { return record.has_value(); }
  QString userType() const override { return type; }
  // Knows the one role "admin"; a question about another role is answered with false even when the
  // flag is set.
  bool hasRole(const QString& role) const override {
    return admin && role == QLatin1String("admin");
  }
};

// Owned plans: one active plan or none.
class PlanAccess : public AccessModel {
 public:
  bool owned = false;
  QList<Access> enabledAccesses() const override {
    return owned ? QList<Access>{Access{}} : QList<Access>{};
  }
};

// Puts test models behind the shell's services and fills the node catalogue by hand. The raw
// pointers to the models let a test change the user or the plans after the views have been
// mounted.
class RegionViews : public shelltest::ShellWorld {
 protected:
  void SetUp() override {
    ShellWorld::SetUp();
    registerConnection(ServiceLocator::instance());
    // A new store for each test, so popup counts written by one test do not reach the next.
    prefs = std::make_shared<PreferenceStore>(std::make_unique<platform::MemoryPreferences>());
    ServiceLocator::instance().registerSingleton(prefs);
    api = std::make_shared<BackendApiClient>();
    ServiceLocator::instance().registerSingleton<ApiClient>(api);
    // The raw pointer is taken before ownership passes to the provider. It stays good as long as
    // the provider keeps this model.
    StateProvider<AccessModel>::setFactory([this] {
      auto a = std::make_unique<PlanAccess>();
      plans = a.get();
      return a;
    });
    // Called for its effect: asking for the model makes the provider run the factory, and that
    // fills the plans pointer the tests use without a null check.
    accessModel();
    installNodeState();
    StateProvider<UserModel>::setFactory([this] {
      auto u = std::make_unique<RoleUser>();
      users = u.get();
      return u;
    });
    // As with the access model, this fills the users pointer before a test body touches it.
    userModel();
    ConnectionNodeState& ns = connectionNodeState();
    // Three free nodes and one regular node. us_1 and us_2 share the country us, so they form a
    // group, while jp and de stand alone in their countries.
    const Json list = Json::array({
        Json{{"type", "free"}, {"region", "us_1"}, {"ip", "192.0.2.1"}, {"name", "US 1"}},
        Json{{"type", "free"}, {"region", "us_2"}, {"ip", "192.0.2.2"}, {"name", "US 2"}},
        Json{{"type", "free"}, {"region", "jp"}, {"ip", "192.0.2.3"}, {"name", "JP"}},
        Json{{"type", "regular"}, {"region", "de"}, {"ip", "192.0.2.4"}, {"name", "DE"}},
    });
    ns.catalogue = groupNodes(list);
    // us_1 and de are left without a name on purpose of the fallbacks: us_1 takes the name of its
    // country us, and de, with no country name either, shows its key.
    ns.regionNames[app::service<LocaleModel>().language()] = {
        {"us", "United States"}, {"us_2", "US West"}, {"jp", "Japan"}};
  }
  // Takes a state object through the steps the QML engine uses: classBegin, then the initial
  // properties, then componentComplete. The before callback runs in the middle, so what it sets is
  // already there when the object completes.
  template <typename T>
  std::unique_ptr<T> mount(std::function<void(T&)> before = {}) {
    auto s = std::make_unique<T>();
    s->classBegin();
    if (before) before(*s);
    s->componentComplete();
    return s;
  }
  // Opens the nodes page on the root.
  void openNodesPage(const QString& type = QStringLiteral("free")) {
    loadRoot();
    settle();
    router().goNamed(QStringLiteral("nodes"), QVariantMap{{QStringLiteral("type"), type}});
    settle();
    harness->capture();
  }
  // A count that was never written reads as 0.
  qint64 nodeDiffCount() const {
    return prefs->getInt(popupCountKey(PopupId::nodeDiff)).value_or(0);
  }

  // Owned by its state provider, not by the fixture.
  RoleUser* users = nullptr;
  PlanAccess* plans = nullptr;
  std::shared_ptr<PreferenceStore> prefs;
  std::shared_ptr<BackendApiClient> api;
};

// Reads the rows three times from one model: without a choice, with jp chosen, and after the type
// has changed. No signal is sent in between, so rows() has to work from the current state.
TEST_F(RegionViews, RegionListGroupsByCountryAndMarksTheChoice) {
  auto list = mount<RegionListModel>();
  QVariantList rows = list->rows();
  ASSERT_EQ(rows.size(), 2);
  // Regions by their order (no weights: by key), countries by their first region.
  EXPECT_EQ(rows[0].toMap().value("code").toString(), "jp");
  // Puts the us group at index 0 for the checks that follow. This reorders the local copy and
  // leaves the model's own order, jp before us, as it is.
  std::swap(rows[0], rows[1]);
  const QVariantMap us = rows[0].toMap();
  EXPECT_EQ(us.value("kind").toString(), "group");
  EXPECT_EQ(us.value("name").toString(), "United States");
  const QVariantList usRegions = us.value("regions").toList();
  ASSERT_EQ(usRegions.size(), 2);
  EXPECT_EQ(usRegions[0].toMap().value("name").toString(), "United States")
      << "the region falls back to its country";
  EXPECT_EQ(usRegions[1].toMap().value("name").toString(), "US West");
  EXPECT_EQ(rows[1].toMap().value("kind").toString(), "region");
  EXPECT_EQ(rows[1].toMap().value("name").toString(), "Japan");

  NodeSelection chosen;
  chosen.type = "free";
  chosen.region = "jp";
  chosen.selected = connectionNodeState().catalogue.enabled["free"]["jp"].first();
  connectionNodeState().setSelection(chosen);
  // Read afresh, so the swap above no longer applies: index 0 is jp again and index 1 is us.
  rows = list->rows();
  EXPECT_TRUE(rows[0].toMap().value("selected").toBool());
  EXPECT_FALSE(rows[1].toMap().value("selected").toBool());

  // The regular type has the single region de. The selection still says free and jp, so nothing in
  // this list may be marked.
  list->setNodeType("regular");
  ASSERT_EQ(list->rows().size(), 1);
  EXPECT_FALSE(list->rows()[0].toMap().value("selected").toBool())
      << "the choice is of another type";
}

// The first part maps the route's type to a tab index, the second reads the tabs themselves for
// two kinds of user.
TEST_F(RegionViews, NodesPageTabsByUserAndRouteType) {
  struct Case {
    QString routeType;
    int index;
  };
  for (const Case& c : {Case{"regular", 1}, Case{"vip", 2}, Case{"", 0}, Case{"free", 0}}) {
    // The route type is set before the page completes, as a property given in QML would be. An
    // empty type falls back to the first tab, the same as "free".
    auto page = mount<NodesPageState>([&](NodesPageState& p) { p.setRouteType(c.routeType); });
    EXPECT_EQ(page->initialIndex(), c.index) << c.routeType.toStdString();
  }
  auto page = mount<NodesPageState>();
  QStringList types;
  for (const QVariant& t : page->tabs()) types << t.toMap().value("type").toString();
  EXPECT_EQ(types, QStringList({"free", "regular", "vip"}));

  // A new user with sign-up nodes sees them on the first tab; an administrator also the fourth.
  connectionNodeState().catalogue = groupNodes(
      Json::array({Json{{"type", "free_signup"}, {"region", "sg"}, {"ip", "192.0.2.9"}}}));
  // The same page is asked again without a signal, so tabs() must read the user and the catalogue
  // when it is called. The free_signup tab takes the first place, and for the administrator the
  // free tab moves to the end.
  users->type = "new";
  users->admin = true;
  types.clear();
  for (const QVariant& t : page->tabs()) types << t.toMap().value("type").toString();
  EXPECT_EQ(types, QStringList({"free_signup", "regular", "vip", "free"}));
}

// The tour service as the pages call it.
class RecordingTours : public FeatureTourService {
 public:
  // Keeps the requests in order, so a tour asked for twice would show up as a second entry.
  void requestTour(QString page) override { pages << page; }
  QStringList pages;
};

TEST_F(RegionViews, TheNodesPageAsksForItsTourOnceItsNodesAreLoaded) {
  auto tours = std::make_shared<RecordingTours>();
  ServiceLocator::instance().registerSingleton<FeatureTourService>(tours);
  auto page = mount<NodesPageState>();
  // Compared as a whole list below: one entry after a full second means the page asked once and
  // did not repeat itself.
  settle(Milliseconds(1000));
  EXPECT_EQ(tours->pages, QStringList{"nodes"});
  EXPECT_FALSE(page->loading()) << "asked once the node list's load has ended";
}

TEST_F(RegionViews, SelectorShowsTheChoiceOrAHintAndOpensTheNodesPage) {
  users->record = UserRecord{};
  // The record says regular while the model's own userType() still answers "free", so this user is
  // not a new one for the automatic pick.
  users->record->type = "regular";
  auto selector = mount<RegionSelectorState>();
  EXPECT_FALSE(selector->hasSelection());
  EXPECT_EQ(selector->hint(), app::service<LocaleModel>().translate("not_selected"));
  EXPECT_FALSE(selector->autoPick().has_value()) << "only a new user gets an automatic pick";

  NodeSelection chosen;
  chosen.type = "regular";
  chosen.region = "de";
  chosen.selected = connectionNodeState().catalogue.enabled["regular"]["de"].first();
  connectionNodeState().setSelection(chosen);
  EXPECT_TRUE(selector->hasSelection());
  // The chosen node itself is named DE, yet the selector shows the region's key: a node's name
  // does not stand in for a missing region name.
  EXPECT_EQ(selector->regionName(), "de") << "no name anywhere: the region key";
  // The regular type is labelled with the text under the key node_vip, not with one named after
  // the type.
  EXPECT_EQ(selector->typeLabel(), app::service<LocaleModel>().translate("node_vip"));
}

TEST_F(RegionViews, ASignUpChoiceThatNoLongerFitsIsDroppedAfterTheChange) {
  users->record = UserRecord{};
  NodeSelection chosen;
  chosen.type = "free_signup";
  chosen.region = "us_1";
  // The catalogue has no free_signup nodes, so the node is borrowed from the free list. What makes
  // this a sign-up choice is the selection's type.
  chosen.selected = connectionNodeState().catalogue.enabled["free"]["us_1"].first();
  connectionNodeState().setSelection(chosen);
  // Set before the mount, so the selector finds the domains resolved from its start.
  app::service<HostState>().domainsResolved = true;
  auto selector = mount<RegionSelectorState>();
  EXPECT_TRUE(selector->hasSelection()) << "not while the change is handled";
  // The drop happens once the event loop runs. Straight after the mount the choice is still there,
  // which the check above holds fast.
  settle();
  EXPECT_FALSE(selector->hasSelection());
}

TEST_F(RegionViews, NodesPageRendersTheRegions) {
  loadRoot();
  settle();
  router().goNamed(QStringLiteral("nodes"),
                   QVariantMap{{QStringLiteral("type"), QStringLiteral("free")}});
  settle();
  ASSERT_NE(shown("nodesPage"), nullptr) << shellNames().join(", ").toStdString();
  // A country with one region gets a plain region row, a country with several gets a country row;
  // jp and us cover the two.
  EXPECT_NE(shown("region_jp"), nullptr);
  EXPECT_NE(shown("country_us"), nullptr);
  harness->savePng("app.connection", "nodes_page");
  EXPECT_TRUE(harness->warningText().isEmpty()) << harness->warningText().toStdString();
}

// The setting is ALL or a list of country codes split by "|", and case does not matter on either
// side: "us|ca" hides the button for "CA". Being an administrator overrides a match.
TEST(CountryButton, HiddenByTheRemoteSetExceptForAdministrators) {
  struct Case {
    std::optional<QString> setting;
    QString chosen;
    bool admin, hidden;
  };
  // The empty choice shows the difference between the two forms: "ALL" hides the button even with
  // no country chosen, while "US|CA" needs a chosen country to match and leaves it shown.
  const Case cases[] = {
      {std::nullopt, "us", false, false},  // absent: shown
      {"", "", false, false},
      {"all", "us", false, true},  // compared in upper case
      {"ALL", "", false, true},
      {"ALL", "us", true, false},  // administrators always see it
      {"US|CA", "us", false, true},
      {"us|ca", "CA", false, true},
      {"US|CA", "de", false, false},
      {"US|CA", "", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(countryButtonHidden(c.setting, c.chosen, c.admin), c.hidden)
        << c.setting.value_or("(none)").toStdString() << " " << c.chosen.toStdString() << " "
        << c.admin;
}

// The message is split at the placeholder and the bold name is put between the pieces. "In
// {{country}}, and {{country}}." gives the three pieces "In ", ", and " and ".", so the name
// appears twice; a message without the placeholder is one piece and gets no name.
TEST(CountryLocationText, TheNameInBoldBeforeEveryPieceButTheFirst) {
  struct Case {
    QString message, name, text;
  };
  // Markup in the message or the name must come out as text, because the result is shown as rich
  // text and the bold tags have to be the only ones that work.
  const Case cases[] = {
      {"In {{country}}, and {{country}}.", "Japan", "In <b>Japan</b>, and <b>Japan</b>."},
      {"{{country}}", "Japan", "<b>Japan</b>"},
      {"No placeholder", "Japan", "No placeholder"},
      {"<i>{{country}}</i>", "A & B",
       "&lt;i&gt;<b>A &amp; B</b>&lt;/i&gt;"},  // pieces and name escaped
  };
  for (const Case& c : cases)
    EXPECT_EQ(countryLocationText(c.message, c.name), c.text) << c.message.toStdString();
}

TEST_F(RegionViews, OneTimePopupCountsItsShowingsUpToTheLimit) {
  // Fixed at 2 so that the counts below do not depend on the default limit.
  app::service<RemoteConfig>().popupDisplayLimit = 2;
  EXPECT_TRUE(popupCanShow(PopupId::nodeDiff));
  recordPopupShown(PopupId::nodeDiff, false);
  settle();
  EXPECT_EQ(nodeDiffCount(), 1);
  EXPECT_TRUE(popupCanShow(PopupId::nodeDiff));
  recordPopupShown(PopupId::nodeDiff, false);
  settle();
  EXPECT_FALSE(popupCanShow(PopupId::nodeDiff));
  resetPopupCount(PopupId::nodeDiff);
  settle();
  // The reset brought the count back to 0, so the 2 read below comes from this one ticked showing;
  // an ordinary showing would give 1.
  recordPopupShown(PopupId::nodeDiff, true);
  settle();
  EXPECT_EQ(nodeDiffCount(), 2) << "ticked: the count jumps to the limit";
  EXPECT_FALSE(popupCanShow(PopupId::nodeDiff));
}

// Goes from the route's tab to the vip tab twice. The first popup is closed without the box and
// counts as one showing, the second is ticked and uses up the rest. The limit stays at its
// default, which has to be above 1 for the second popup to appear.
TEST_F(RegionViews, TappingTheVipTabShowsTheRegularVsVipPopupUntilNotShownAgain) {
  openNodesPage(QStringLiteral("regular"));
  ASSERT_NE(shown("nodesTabs"), nullptr);
  EXPECT_EQ(shown("nodesTabs")->property("currentIndex").toInt(), 1) << "the route's tab";
  ASSERT_TRUE(clickShown("nodesTab0"));
  // A change of the page's state (a node list or its probes) leaves the tab chosen.
  app::service<LocaleModel>().notifyListeners();
  settle();
  EXPECT_EQ(shown("nodesTabs")->property("currentIndex").toInt(), 0) << "not back to the route's";
  ASSERT_TRUE(clickShown("nodesTab1"));
  settle();
  EXPECT_EQ(topDialog(), nullptr) << "other tabs never show it";
  ASSERT_TRUE(clickShown("nodesTab2"));
  settle();
  ASSERT_NE(topDialog(), nullptr);
  EXPECT_EQ(topDialog()->pageProperties().value("title").toString(),
            app::service<LocaleModel>().translate("regular_vs_vip_title"));
  router().closeDialog();  // dismissed without the box
  settle();
  EXPECT_EQ(nodeDiffCount(), 1);

  // Going by way of tab 0 makes the next tap on tab 2 a real change of tab.
  ASSERT_TRUE(clickShown("nodesTab0"));
  ASSERT_TRUE(clickShown("nodesTab2"));
  settle();
  ASSERT_NE(topDialog(), nullptr) << "shown again below the limit";
  ASSERT_TRUE(clickShown("dialogCheckbox"));
  router().closeDialog(true);
  settle();
  // Read from the configuration rather than written as a number, so the check follows the default
  // limit. The count was 1 before this showing.
  EXPECT_EQ(nodeDiffCount(), app::service<RemoteConfig>().popupDisplayLimit);
  ASSERT_TRUE(clickShown("nodesTab0"));
  ASSERT_TRUE(clickShown("nodesTab2"));
  settle();
  EXPECT_EQ(topDialog(), nullptr) << "ticked: not shown again";
  EXPECT_TRUE(harness->warningText().isEmpty()) << harness->warningText().toStdString();
}

TEST_F(RegionViews, TheCountryDialogNamesTheCountryInBoldAndOpensTheCountryPage) {
  LocaleModel& locale = app::service<LocaleModel>();
  TranslationTable extra;
  // Two placeholders in a known text let the test compare the whole message, whatever the shipped
  // translation says.
  extra.insert("country_location_empty_msg", "None set: {{country}} and {{country}}");
  // Applied under the current language, since that is the table the dialog's text is looked up in.
  locale.applyDownloadedTable(locale.language(), extra);
  openNodesPage();
  ASSERT_NE(shown("nodesCountryButton"), nullptr);
  ASSERT_TRUE(clickShown("nodesCountryButton"));
  settle();
  ASSERT_NE(topDialog(), nullptr);
  const QVariantList items = topDialog()->pageProperties().value("textItems").toList();
  ASSERT_EQ(items.size(), 1);
  // With no country chosen, the text for not_applicable takes the place of the name. It is escaped
  // here because the dialog escapes it too.
  const QString name = locale.translate("not_applicable").toHtmlEscaped();
  EXPECT_EQ(items[0].toMap().value("text").toString(),
            "None set: <b>" + name + "</b> and <b>" + name + "</b>")
      << "no chosen country: the empty-country message";
  EXPECT_TRUE(items[0].toMap().value("rich").toBool());
  // The answer true stands for the confirming button, and it is this answer that leads on to the
  // country page.
  router().closeDialog(true);
  settle();
  EXPECT_EQ(shellNames().last(), "country");
  EXPECT_TRUE(harness->warningText().isEmpty()) << harness->warningText().toStdString();
}

TEST_F(RegionViews, NodesPageNoticeBarCountryButtonAndProgress) {
  // The remote values are in place before the page opens, so its first reading already has them.
  app::service<RemoteConfig>().keyMap.insert("nodes_notice_bar", "Maintenance tonight");
  app::service<RemoteConfig>().keyMap.insert("nodes_notice_bar_link", "https://example.com/notice");
  app::service<RemoteConfig>().keyMap.insert("country_icon_hidden", "ALL");
  openNodesPage();
  EXPECT_EQ(shown("nodesCountryButton"), nullptr) << "hidden for every country";
  ASSERT_NE(shown("nodesNoticeBar"), nullptr);
  ASSERT_TRUE(clickShown("nodesNoticeBar"));
  settle();
  EXPECT_EQ(openedUrls, QStringList({"https://example.com/notice"}));

  EXPECT_EQ(shown("nodesProgress"), nullptr);
  // Marking the request sends no signal by itself. The node state's changed() is emitted by hand
  // so that the page looks at the flag again, and the same goes for clearing it.
  api->setInFlight("node_list", true);
  Q_EMIT nodeState().changed();
  harness->capture();
  EXPECT_NE(shown("nodesProgress"), nullptr) << "while the node list is fetched";
  api->setInFlight("node_list", false);
  Q_EMIT nodeState().changed();
  harness->capture();
  EXPECT_EQ(shown("nodesProgress"), nullptr);

  // The hidden setting is still ALL, so the button can come back only through the administrator's
  // exception.
  users->admin = true;
  Q_EMIT userModel().changed();
  harness->capture();
  EXPECT_NE(shown("nodesCountryButton"), nullptr) << "administrators always see it";
  EXPECT_TRUE(harness->warningText().isEmpty()) << harness->warningText().toStdString();
}

TEST_F(RegionViews, TheAutomaticPickWaitsForAnOwnedPlan) {
  users->record = UserRecord{};
  users->type = "new";
  // Replaces the real probe with one that fails at once, so the pick tries its nodes without
  // touching the network.
  connectionNodeState().prober = [](NodePtr, ProbeResult, ProbeFailure) -> QCoro::Task<bool> {
    co_return false;
  };
  auto selector = mount<RegionSelectorState>();
  EXPECT_FALSE(selector->autoPick().has_value()) << "no active plan yet";
  plans->owned = true;
  // The selector is already mounted and has to start the pick from this signal; it is not mounted
  // again after the plan arrives.
  Q_EMIT accessModel().changed();
  EXPECT_TRUE(selector->autoPick().has_value()) << "the plan arrived: the pick starts";
  // The pick runs on after it has started, so the loop is given time while the selector it belongs
  // to still exists.
  settle(std::chrono::seconds(30));
}

// The round trip is always printed, as 0ms when missing. A delay or isp part that is missing or 0
// is left out, and the sum appears once there is more than the round trip: 35 + 12 + 200 gives "=
// 247ms", while 40 alone stays "rtt 40ms".
TEST(LatencyBreakdown, Table) {
  struct Case {
    std::optional<qint64> rtt, delay, isp;
    const char* text;
  };
  const Case cases[] = {
      {35, 12, 200, "rtt 35ms + delay 12ms + isp 200ms = 247ms"},
      {40, std::nullopt, 0, "rtt 40ms"},
      {40, 5, 300, "rtt 40ms + delay 5ms + isp 300ms = 345ms"},
      {10, 0, 5, "rtt 10ms + isp 5ms = 15ms"},
      {std::nullopt, 1, std::nullopt, "rtt 0ms + delay 1ms = 1ms"},
  };
  for (const Case& c : cases) {
    Node n;
    n.rttMs = c.rtt;
    n.serverDelayMs = c.delay;
    n.ispPenaltyMs = c.isp;
    EXPECT_EQ(latencyBreakdownText(n).toStdString(), c.text);
  }
}

TEST_F(RegionViews, AdministratorsSeeEveryNodeOfTheTypeWithItsDetails) {
  // Three shapes of node: one with full details, one disabled with just an id, and one with
  // neither name nor id.
  connectionNodeState().catalogue = groupNodes(Json::array({
      Json{{"type", "free"},
           {"region", "us_1"},
           {"id", "a"},
           {"ip", "192.0.2.1"},
           {"name", "US A"},
           {"provider", "P1"},
           {"isp", "alpha, beta"},
           {"tls_mode", "31"},
           {"version", "2"},
           {"core_versions", Json{{"edge", "1.1"}, {"hub", "1.2"}}}},
      Json{{"type", "free"},
           {"region", "us_2"},
           {"id", "b"},
           {"ip", "192.0.2.2"},
           {"disable", "true"}},
      Json{{"type", "free"},
           {"region", "jp"},
           {"ip", "192.0.2.3"},
           {"core_versions", Json{{"edge", "1.1"}}}},
  }));
  auto list = mount<RegionListModel>();
  EXPECT_TRUE(list->adminRows().isEmpty()) << "nobody but administrators";
  users->admin = true;
  // The pointer shares the node with the catalogue, so the round trip set on the next line turns
  // up in the row built from the catalogue.
  NodePtr a = connectionNodeState().catalogue.enabled["free"]["us_1"].first();
  a->rttMs = 40;
  NodeSelection chosen;
  chosen.type = "free";
  chosen.region = "us_1";
  chosen.selected = a;
  connectionNodeState().setSelection(chosen);

  const QVariantList groups = list->adminRows();
  QStringList codes;
  for (const QVariant& g : groups) codes << g.toMap().value("code").toString();
  EXPECT_EQ(codes, QStringList({"jp", "us"}));
  EXPECT_EQ(list->rows().size(), 2) << "the disabled us_2 stays out of the main list";

  const QVariantMap jp = groups[0].toMap();
  EXPECT_EQ(jp.value("name").toString(), "Japan") << "one region: the region's name";
  EXPECT_FALSE(jp.value("expanded").toBool());
  // A country with one region holds its nodes directly, while us below holds regions that hold the
  // nodes. value(0) gives an empty value for an empty list, so a missing row fails a check instead
  // of crashing.
  const QVariantMap jpNode = jp.value("children").toList().value(0).toMap();
  EXPECT_EQ(jpNode.value("title").toString(), "192.0.2.3") << "no name, no id: the address";
  EXPECT_TRUE(jpNode.value("lines").toStringList().isEmpty()) << "one core: no hops line";

  const QVariantMap us = groups[1].toMap();
  EXPECT_TRUE(us.value("expanded").toBool()) << "the country of the choice starts open";
  const QVariantList usRegions = us.value("children").toList();
  ASSERT_EQ(usRegions.size(), 2);
  const QVariantMap us1 = usRegions[0].toMap();
  EXPECT_TRUE(us1.value("expanded").toBool());
  EXPECT_FALSE(usRegions[1].toMap().value("expanded").toBool());
  const QVariantMap aRow = us1.value("children").toList().value(0).toMap();
  EXPECT_EQ(aRow.value("title").toString(), "US A (P1)");
  EXPECT_TRUE(aRow.value("selected").toBool());
  // The lines keep a fixed order: isp, tls and version, hops, then latency. The hops line is here
  // because this node has two cores.
  EXPECT_EQ(
      aRow.value("lines").toStringList(),
      QStringList({"isp: alpha, beta", "tls: 31  ver: 2", "hops: edge 1.1, hub 1.2", "rtt 40ms"}));
  const QVariantMap bRow = usRegions[1].toMap().value("children").toList().value(0).toMap();
  // The title goes from the name to the id and then to the address. This node has an id and an
  // address, so the id wins.
  EXPECT_EQ(bRow.value("title").toString(), "b");
  EXPECT_TRUE(bRow.value("disabled").toBool());
  EXPECT_EQ(bRow.value("lines").toStringList().value(0), "Disabled");
  EXPECT_FALSE(bRow.value("selected").toBool());

  list->setNodeType("regular");
  EXPECT_TRUE(list->adminRows().isEmpty()) << "a type without nodes: an empty section";
  // The section is empty for lack of regular nodes, not for lack of rights, and admin() lets the
  // view tell the two apart.
  EXPECT_TRUE(list->admin());
}

TEST_F(RegionViews, NodesPageShowsTheAdministratorsSection) {
  users->admin = true;
  openNodesPage();
  EXPECT_NE(shown("regionListAdminDivider"), nullptr);
  ASSERT_NE(shown("adminCountry_jp"), nullptr);
  // No node is chosen in this test, so no country starts open and the node's row does not exist
  // before the tap.
  EXPECT_EQ(shown("adminNode_jp_0"), nullptr) << "closed until tapped";
  ASSERT_TRUE(clickShown("adminCountry_jp"));
  harness->capture();
  EXPECT_NE(shown("adminNode_jp_0"), nullptr);
  harness->savePng("app.connection", "nodes_page_admin");
  EXPECT_TRUE(harness->warningText().isEmpty()) << harness->warningText().toStdString();
}

TEST_F(RegionViews, AdministratorsSeeTheChosenNodesFactsUnderTheSelector) {
  connectionNodeState().catalogue = groupNodes(Json::array({
      Json{{"type", "free"},
           {"region", "jp"},
           {"ip", "192.0.2.3"},
           {"name", "JP 1"},
           {"provider", "P"},
           {"isp", "alpha,beta"},
           {"disable", "true"}},
  }));
  NodeSelection chosen;
  chosen.type = "free";
  chosen.region = "jp";
  // Disabled nodes are kept in a list of their own. A choice may still point at one, and the
  // selector must then flag it.
  chosen.selected = connectionNodeState().catalogue.disabled["free"]["jp"].first();
  connectionNodeState().setSelection(chosen);
  auto selector = mount<RegionSelectorState>();
  EXPECT_TRUE(selector->adminFacts().isEmpty()) << "only for administrators";
  users->admin = true;
  // The isp text comes in as "alpha,beta" and is shown with a space after the comma.
  EXPECT_EQ(selector->adminFacts(), QStringList({"JP 1", "P", "alpha, beta"}));
  EXPECT_TRUE(selector->chosenNodeDisabled()) << "shown in red";
  // Changes the shared node behind the selection, so the selector sees it without a new
  // setSelection(). An empty name and an unset provider are the two ways a fact can be missing.
  chosen.selected->name = QString();
  chosen.selected->provider.reset();
  EXPECT_EQ(selector->adminFacts(), QStringList({"alpha, beta"}))
      << "empty or missing facts are left out";
}

// The nodes page as the folder registers it: "type" picks the list ("kind" 1 or 2, 0 for both).
TEST_F(RegionViews, TheNodesPageReadsTheListItShows) {
  using testsupport::map;
  // vip gives kind 2, regular gives kind 1, and a path without a query gives 0.
  testsupport::expectRouteCases(
      service<AppRouter>(),
      {
          {"/nodes?type=vip", {}, "nodes", map({{"type", "vip"}, {"kind", 2}}), {}},
          {"/nodes?type=regular", {}, "nodes", map({{"kind", 1}}), {}},
          {"/nodes", {}, "nodes", map({{"kind", 0}}), {"type"}},
      },
      false);
}

}  // namespace
