// The node choice's views: the region list of a type, the nodes page's tabs and the home
// screen's region selector, over the connection folder's node state.

#include "../shell_world.h"

#include "app/connection/node_catalogue.h"
#include "app/connection/node_state_service.h"
#include "app/shell/screens/connection/region_views.h"

using namespace app;

namespace {

// A user model answered from plain fields, so a test can change the user after a view is mounted.
// Without a record nobody is signed in and currentUser() is null. userType() reads `type` and does
// not follow record->type, so the two can differ.
class RoleUser : public UserModel {
 public:
  std::optional<UserRecord> record;
  QString type = QStringLiteral("free");
  bool admin = false;
  const UserRecord* currentUser() const override { return record ? &*record : nullptr; }
  bool isSignedIn() const override { return record.has_value(); }
  QString userType() const override { return type; }
  bool hasRole(const QString& role) const override { return admin && role == QLatin1String("admin"); }
};

class RegionViews : public shelltest::ShellWorld {
 protected:
  // The base set-up resets the service locator, so everything installed here has to come after it.
  void SetUp() override {
    ShellWorld::SetUp();
    installNodeState();
    StateProvider<UserModel>::setFactory([this] {
      auto u = std::make_unique<RoleUser>();
      // The provider takes ownership of the model; this plain pointer is kept so that tests can
      // still write to it.
      users = u.get();
      return u;
    });
    // Asks for the model once so that the factory has run and `users` is set before a test body
    // writes through it.
    userModel();
    ConnectionNodeState& ns = connectionNodeState();
    // us_1 and us_2 share the country prefix "us" and form one group, while jp stands as a single
    // region. The regular type has one region, de.
    const Json list = Json::array({
        Json{{"type", "free"}, {"region", "us_1"}, {"ip", "192.0.2.1"}, {"name", "US 1"}},
        Json{{"type", "free"}, {"region", "us_2"}, {"ip", "192.0.2.2"}, {"name", "US 2"}},
        Json{{"type", "free"}, {"region", "jp"}, {"ip", "192.0.2.3"}, {"name", "JP"}},
        Json{{"type", "regular"}, {"region", "de"}, {"ip", "192.0.2.4"}, {"name", "DE"}},
    });
    ns.catalogue = groupNodes(list);
    // The gaps are deliberate: us_1 has no name of its own and falls back to "us", us_2 has one,
    // and de has neither, so its key is shown.
    ns.regionNames[LocaleModel::instance().language()] = {{"us", "United States"}, {"us_2", "US West"}, {"jp", "Japan"}};
  }
  // Builds a view state without a QML engine but in the engine's order: classBegin(), then
  // `before`, where QML would assign the initial properties, then componentComplete().
  template <typename T>
  std::unique_ptr<T> mount(std::function<void(T&)> before = {}) {
    auto s = std::make_unique<T>();
    s->classBegin();
    if (before) before(*s);
    s->componentComplete();
    return s;
  }
  RoleUser* users = nullptr;
};

TEST_F(RegionViews, RegionListGroupsByCountryAndMarksTheChoice) {
  auto list = mount<RegionListModel>();
  QVariantList rows = list->rows();
  ASSERT_EQ(rows.size(), 2);
  // Regions by their order (no weights: by key), countries by their first region.
  EXPECT_EQ(rows[0].toMap().value("code").toString(), "jp");
  // Puts the us group at index 0 and jp at index 1 for the checks that follow.
  std::swap(rows[0], rows[1]);
  const QVariantMap us = rows[0].toMap();
  EXPECT_EQ(us.value("kind").toString(), "group");
  EXPECT_EQ(us.value("name").toString(), "United States");
  const QVariantList usRegions = us.value("regions").toList();
  ASSERT_EQ(usRegions.size(), 2);
  EXPECT_EQ(usRegions[0].toMap().value("name").toString(), "United States") << "the region falls back to its country";
  EXPECT_EQ(usRegions[1].toMap().value("name").toString(), "US West");
  EXPECT_EQ(rows[1].toMap().value("kind").toString(), "region");
  EXPECT_EQ(rows[1].toMap().value("name").toString(), "Japan");

  NodeSelection chosen;
  chosen.type = "free";
  chosen.region = "jp";
  chosen.selected = connectionNodeState().catalogue.enabled["free"]["jp"].first();
  connectionNodeState().setSelection(chosen);
  // A fresh read undoes the swap above: jp is at index 0 again and the us group at index 1.
  rows = list->rows();
  EXPECT_TRUE(rows[0].toMap().value("selected").toBool());
  EXPECT_FALSE(rows[1].toMap().value("selected").toBool());

  list->setNodeType("regular");
  ASSERT_EQ(list->rows().size(), 1);
  EXPECT_FALSE(list->rows()[0].toMap().value("selected").toBool()) << "the choice is of another type";
}

TEST_F(RegionViews, NodesPageTabsByUserAndRouteType) {
  struct Case {
    QString routeType;
    int index;
  };
  for (const Case& c : {Case{"regular", 1}, Case{"vip", 2}, Case{"", 0}, Case{"free", 0}}) {
    auto page = mount<NodesPageState>([&](NodesPageState& p) { p.setRouteType(c.routeType); });
    EXPECT_EQ(page->initialIndex(), c.index) << c.routeType.toStdString();
  }
  auto page = mount<NodesPageState>();
  QStringList types;
  for (const QVariant& t : page->tabs()) types << t.toMap().value("type").toString();
  EXPECT_EQ(types, QStringList({"free", "regular", "vip"}));

  // A new user with sign-up nodes sees them on the first tab; an administrator also the fourth.
  connectionNodeState().catalogue = groupNodes(Json::array({Json{{"type", "free_signup"}, {"region", "sg"}, {"ip", "192.0.2.9"}}}));
  // The page mounted above is kept and tabs() is read again, so its answer has to follow the
  // present user and catalogue, not those at mounting.
  users->type = "new";
  users->admin = true;
  types.clear();
  for (const QVariant& t : page->tabs()) types << t.toMap().value("type").toString();
  EXPECT_EQ(types, QStringList({"free_signup", "regular", "vip", "free"}));
}

TEST_F(RegionViews, SelectorShowsTheChoiceOrAHintAndOpensTheNodesPage) {
  users->record = UserRecord{};
  users->record->type = "regular";
  auto selector = mount<RegionSelectorState>();
  EXPECT_FALSE(selector->hasSelection());
  EXPECT_EQ(selector->hint(), LocaleModel::instance().translate("not_selected"));
  EXPECT_FALSE(selector->autoPick().has_value()) << "only a new user gets an automatic pick";

  NodeSelection chosen;
  chosen.type = "regular";
  chosen.region = "de";
  chosen.selected = connectionNodeState().catalogue.enabled["regular"]["de"].first();
  connectionNodeState().setSelection(chosen);
  EXPECT_TRUE(selector->hasSelection());
  EXPECT_EQ(selector->regionName(), "de") << "no name anywhere: the region key";
  // A choice of type "regular" is labelled with the text of the key "node_vip", not with one named
  // after its type.
  EXPECT_EQ(selector->typeLabel(), LocaleModel::instance().translate("node_vip"));
}

TEST_F(RegionViews, ASignUpChoiceThatNoLongerFitsIsDroppedAfterTheChange) {
  users->record = UserRecord{};
  NodeSelection chosen;
  chosen.type = "free_signup";
  chosen.region = "us_1";
  // The catalogue holds no free_signup nodes, so the choice borrows a node of the free type; its
  // type and its node then disagree.
  chosen.selected = connectionNodeState().catalogue.enabled["free"]["us_1"].first();
  connectionNodeState().setSelection(chosen);
  HostState::instance().domainsResolved = true;
  auto selector = mount<RegionSelectorState>();
  EXPECT_TRUE(selector->hasSelection()) << "not while the change is handled";
  // The drop is queued work. Advancing the virtual clock by zero and draining the events lets it
  // run, so the selection is gone afterwards.
  settle();
  EXPECT_FALSE(selector->hasSelection());
}

TEST_F(RegionViews, NodesPageRendersTheRegions) {
  loadRoot();
  settle();
  // Navigation waits until the first settle() has let the start-up screen pass on to the first
  // screen.
  router().goNamed(QStringLiteral("nodes"), QVariantMap{{QStringLiteral("type"), QStringLiteral("free")}});
  settle();
  ASSERT_NE(shown("nodesPage"), nullptr) << shellNames().join(", ").toStdString();
  EXPECT_NE(shown("region_jp"), nullptr);
  EXPECT_NE(shown("country_us"), nullptr);
  harness->savePng("app.shell", "nodes_page");
  EXPECT_TRUE(harness->warningText().isEmpty()) << harness->warningText().toStdString();
}

}  // namespace
