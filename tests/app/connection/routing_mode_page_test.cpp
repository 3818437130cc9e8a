// The routing-mode page's state: the rows over back end, remote routing modes and proxy
// preference, the method switch, the events and the tip of a choice, the restart of a running
// tunnel; the routing-rules section's notice; and the split-rules editor's edits.

#include "connection_world.h"

#include "app/connection/routing_mode_page.h"
#include "app/core/locale_model.h"
#include "app/core/models/enums.h"
#include "app/shell/navigate.h"
#include "app/shell/router.h"
#include "app/shell/snack_bar.h"

using namespace connectiontest;
using app::Milliseconds;

namespace {

// Looks the text up in the registered locale model, so it can be called only while the world's
// services exist.
QString tr(const char* key) { return app::service<app::LocaleModel>().translate(key); }

class RoutingModePage : public ConnectionWorld {
 protected:
  // The states are destroyed before the world goes down, because they use its services. Left to
  // the fixture's destructor, they would outlive ConnectionWorld::TearDown().
  void TearDown() override {
    editor.reset();
    rules.reset();
    page.reset();
    ConnectionWorld::TearDown();
  }
  // Sets the remote split_domain value, with split_app kept off, and applies it at once so the
  // service follows the new configuration. "off" gives no split rows, "fixed" the included one and
  // "dynamic" both filters.
  void modes(const char* splitDomain) {
    app::service<app::RemoteConfig>().routingModes =
        Json{{"split_app", false}, {"split_domain", splitDomain}};
    app::applySplitSettings();
  }
  template <typename T>
  T& mount(std::unique_ptr<T>& slot) {
    // The assignment destroys the state mounted before in this slot, so a reference from an
    // earlier mount must not be used after this.
    slot = std::make_unique<T>();
    slot->classBegin();
    slot->componentComplete();
    return *slot;
  }
  app::RoutingModePageState& mountPage() { return mount(page); }
  static QStringList keysOf(const QVariantList& rows) {
    QStringList out;
    for (const QVariant& r : rows) out << r.toMap().value("key").toString();
    return out;
  }
  // Leaves out screen_view, so pages and dialogs that open along the way do not mix with the
  // events of a choice.
  QStringList eventNames() const {
    QStringList out;
    for (const auto& c : analyticsSink->events())
      if (c.name != QLatin1String("screen_view")) out << c.name;
    return out;
  }
  // Null when the top entry is a page, so a test can use it to check that no dialog is open.
  app::RouteEntry* topDialog() {
    auto* top = app::service<app::AppRouter>().rootNavigator()->top();
    return top && top->isDialog() ? top : nullptr;
  }

  std::unique_ptr<app::RoutingModePageState> page;
  std::unique_ptr<app::RoutingRulesPageState> rules;
  std::unique_ptr<app::SplitRulesEditorState> editor;
};

// The carrier and the proxy preference choose the stem of the keys: tun or proxy with the helper,
// net_ext with the packet tunnel. The last case shows that the packet tunnel ignores the proxy
// preference and offers no second method.
TEST_F(RoutingModePage, TheRowsOverBackEndRoutingModesAndProxyPreference) {
  struct Case {
    bool packetTunnel;
    const char* splitDomain;
    bool proxy;
    QStringList rows;
    bool hasBoth;
    bool methodOpen;
  } cases[] = {
      {false, "fixed", false, {"global_tun", "split_tun_domain_included"}, true, false},
      {false, "fixed", true, {"global_proxy", "split_proxy_domain_included"}, true, true},
      {false,
       "dynamic",
       false,
       {"global_tun", "split_tun_domain_included", "split_tun_domain_excluded"},
       true,
       false},
      {false, "off", false, {"global_tun"}, true, false},
      {true,
       "dynamic",
       false,
       {"global_net_ext", "split_net_ext_domain_included", "split_net_ext_domain_excluded"},
       false,
       false},
      {true, "fixed", true, {"global_net_ext", "split_net_ext_domain_included"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QStringLiteral("%1 %2 proxy %3")
                     .arg(c.packetTunnel ? "packet tunnel" : "helper", c.splitDomain)
                     .arg(c.proxy)
                     .toStdString());
    // The carrier, the modes and the preference are set before the page is mounted, so each case
    // gets a new page that starts from them.
    testsupport::setTunnelCarrier(c.packetTunnel ? platform::TunnelCarrier::PacketTunnelExtension
                                                 : platform::TunnelCarrier::Helper);
    modes(c.splitDomain);
    service->setProxyPreferred(c.proxy);
    app::RoutingModePageState& p = mountPage();
    EXPECT_EQ(keysOf(p.modes()), c.rows);
    EXPECT_EQ(p.hasBoth(), c.hasBoth);
    EXPECT_EQ(p.methodSectionOpen(), c.methodOpen);
  }
  // "fixed" titles the split row with the method's stem.
  testsupport::setTunnelCarrier(platform::TunnelCarrier::Helper);
  modes("fixed");
  service->setProxyPreferred(false);
  const QVariantList rows = mountPage().modes();
  // The row's key is still split_tun_domain_included; with one filter on offer, the title leaves
  // the filter out.
  EXPECT_EQ(rows[1].toMap().value("title").toString(), tr("split_tun_mode"));
  EXPECT_EQ(rows[0].toMap().value("title").toString(), tr("global_tun_mode"));
}

// A switch replaces the method inside the key and keeps the rest: split_tun_domain_excluded
// becomes split_proxy_domain_excluded, and global_tun becomes global_proxy.
TEST_F(RoutingModePage, TheMethodSwitchKeepsGlobalOrSplitAndTheFilter) {
  struct Case {
    const char* splitDomain;
    const char* from;
    bool proxy;
    const char* to;
  } cases[] = {
      {"fixed", "global_tun", true, "global_proxy"},
      {"fixed", "split_tun_domain_included", true, "split_proxy_domain_included"},
      {"dynamic", "split_tun_domain_excluded", true, "split_proxy_domain_excluded"},
      {"dynamic", "split_proxy_domain_excluded", false, "split_tun_domain_excluded"},
      {"dynamic", "global_proxy", false, "global_tun"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    modes(c.splitDomain);
    service->applyModeEntry(QString::fromLatin1(c.from));
    // Makes sure the starting mode was accepted under this configuration; otherwise the switch
    // would be tested from the wrong place.
    ASSERT_EQ(service->routingModeKey(), c.from);
    app::RoutingModePageState& p = mountPage();
    // A newly mounted page may show the section open only when the proxy is in use.
    EXPECT_FALSE(p.methodSectionOpen() && !service->usesProxy());
    p.selectMethod(c.proxy);
    EXPECT_EQ(service->routingModeKey(), c.to);
    // The section stays open after a switch in either direction, also after leaving the proxy,
    // when a new page would start with it closed.
    EXPECT_TRUE(p.methodSectionOpen());
    EXPECT_EQ(prefs->getBool("proxyPreferred"), c.proxy);
    // Lets the tip of the choice come up and then clears the dialogs, so the next case starts
    // without one.
    settle(Milliseconds(500));
    while (topDialog()) app::service<app::AppRouter>().closeDialog();
  }
  // With the proxy in use the header does not close the section.
  app::RoutingModePageState& p = mountPage();
  // The last case ended in global_tun, so the right-hand side normally runs: it switches to the
  // proxy and then asks again.
  ASSERT_TRUE(service->usesProxy() || (p.selectMethod(true), service->usesProxy()));
  p.toggleMethodSection();
  EXPECT_TRUE(p.methodSectionOpen());
}

TEST_F(RoutingModePage, AChoiceSendsAndLogsOnlyWhatChanged) {
  modes("dynamic");
  service->applyModeEntry(QStringLiteral("global_tun"));
  settle();
  app::RoutingModePageState& p = mountPage();
  // Clears what the setup sent and logged, so the checks below see the effects of the choices
  // alone.
  bridge->calls.clear();
  analyticsSink->calls.clear();

  p.chooseMode(QStringLiteral("global_tun"));
  settle(Milliseconds(500));
  EXPECT_TRUE(bridge->calls.empty()) << "the same mode sends nothing";
  EXPECT_TRUE(eventNames().isEmpty()) << "and logs nothing";
  EXPECT_EQ(topDialog(), nullptr);

  // From global to split within the tun method. global_mode_change therefore reports 0, and there
  // is no proxy_mode_change.
  p.chooseMode(QStringLiteral("split_tun_domain_included"));
  settle(Milliseconds(500));
  ASSERT_EQ(eventNames(), (QStringList{"global_mode_change", "routing_mode_change"}));
  EXPECT_EQ(events("global_mode_change").front()["value"], 0);
  EXPECT_EQ(events("routing_mode_change").front()["value"], "split_tun_domain_included");
  EXPECT_EQ(prefs->getString("splitModeFilter"), "domain_included");
  // The order counts: the routing mode goes to the bridge before the rules.
  EXPECT_EQ(bridge->methods({"set_force_routing", "set_split_rules"}),
            (QStringList{"set_force_routing", "set_split_rules"}));
  EXPECT_EQ(bridge->count("on"), 0) << "a tunnel that is down stays down";

  analyticsSink->calls.clear();
  // Only the method differs from the mode before. The choice stays split with the same filter, so
  // global_mode_change is not logged again.
  p.chooseMode(QStringLiteral("split_proxy_domain_included"));
  settle(Milliseconds(500));
  EXPECT_EQ(eventNames(), (QStringList{"proxy_mode_change", "routing_mode_change"}));
  EXPECT_EQ(events("proxy_mode_change").front()["value"], 1);
}

TEST_F(RoutingModePage, TheTipShowsUntilItsBoxIsTicked) {
  modes("dynamic");
  app::RoutingModePageState& p = mountPage();
  p.chooseMode(QStringLiteral("split_tun_domain_included"));
  settle();
  app::RouteEntry* tip = topDialog();
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->pageProperties().value("title").toString(), tr("routing_mode_title"));
  // Closed without the box, so this counts as a single showing.
  app::service<app::AppRouter>().closeDialog(true);
  settle();
  EXPECT_EQ(prefs->getInt("routeModePopupCount"), 1);

  p.chooseMode(QStringLiteral("global_tun"));
  settle();
  ASSERT_NE(topDialog(), nullptr) << "shown again below the limit";
  // The box lives in the page's state, not in the dialog's answer, so it is ticked while the
  // dialog is still open.
  p.setNotShowAgain(true);
  app::service<app::AppRouter>().closeDialog();
  settle();
  // An ordinary second showing would give 2; the tick takes the count from 1 straight to 3.
  EXPECT_EQ(prefs->getInt("routeModePopupCount"), 3) << "the ticked box reaches the limit";
  EXPECT_FALSE(app::popupCanShow(app::PopupId::routeMode));

  p.chooseMode(QStringLiteral("split_tun_domain_excluded"));
  settle();
  EXPECT_EQ(topDialog(), nullptr) << "after not_show_again no tip";
}

TEST_F(RoutingModePage, AChoiceWhileConnectedRestartsTheTunnelInTheNewMode) {
  modes("dynamic");
  service->applyModeEntry(QStringLiteral("global_tun"));
  bridge->tunnelRuns = true;
  service->setTunnelUp(true);
  // Applies the global mode first, so the restart below is caused by the choice and not by a mode
  // still waiting to be applied.
  runDone(service->applyRoutingMode());
  app::RoutingModePageState& p = mountPage();  // reloads the saved sets
  // Added after the mount, because the reload there would replace it. The set is stored under the
  // proxy key although a tun mode is chosen below: the two methods share one list for each filter.
  app::savedRuleSets()["split_proxy_domain_included"] = Json::array(
      {Json{{"name", "white.test"}, {"aliasURL", {"white.test"}}, {"matchType", "contains"}}});
  bridge->calls.clear();
  p.chooseMode(QStringLiteral("split_tun_domain_included"));
  ASSERT_TRUE(until([&] { return !p.applying(); }));
  // The tunnel goes down first, takes the new mode and rules while it is down, and comes up last.
  EXPECT_EQ(bridge->methods({"off", "set_force_routing", "set_split_rules", "on"}),
            (QStringList{"off", "set_force_routing", "set_split_rules", "on"}));
  const auto rules = bridge->callsOf({"set_split_rules"});
  ASSERT_EQ(rules.size(), 1u);
  // The rule is sent as a pattern, so the dot in white.test arrives with a backslash before it.
  EXPECT_TRUE(rules[0].arguments.value("domainWhitelist").contains("white\\.test"))
      << rules[0].arguments.value("domainWhitelist").toStdString();
  EXPECT_TRUE(service->tunnelUp());
}

TEST_F(RoutingModePage, TheRulesHeaderFoldsTheModeListAndOnlyDomainFiltersEdit) {
  modes("dynamic");
  app::RoutingModePageState& p = mountPage();
  EXPECT_FALSE(p.rulesShown()) << "global mode";
  // Changed through the service and not through the page, so the mounted page has to read the
  // current mode when asked.
  service->applyModeEntry(QStringLiteral("split_tun_domain_excluded"));
  EXPECT_TRUE(p.rulesShown());
  EXPECT_TRUE(p.modeListExpanded());
  p.toggleModeList();
  EXPECT_FALSE(p.modeListExpanded());
  p.toggleModeList();
  EXPECT_TRUE(p.modeListExpanded());
  modes("fixed");
  EXPECT_FALSE(p.rulesShown()) << "a fixed split mode has no rules to configure";

  app::RoutingRulesPageState& r = mount(rules);
  r.setModeKey(QStringLiteral("split_tun_domain_included"));
  EXPECT_TRUE(r.editorShown());
  // The tun mode edits the list saved under the proxy key, so the rules survive a switch of
  // method. The text below still names the tun mode.
  EXPECT_EQ(r.rulesKey(), "split_proxy_domain_included");
  EXPECT_EQ(r.modeText(), tr("split_tun_domain_included_mode"));
  r.setModeKey(QStringLiteral("global_tun"));
  EXPECT_FALSE(r.editorShown()) << "header only without a domain filter";
}

TEST_F(RoutingModePage, QuickEditsWhileUpShowOneNoticeNoneWhileDown) {
  app::RoutingRulesPageState& r = mount(rules);
  r.setModeKey(QStringLiteral("split_tun_domain_included"));
  int notices = 0;
  QObject::connect(&app::service<app::SnackBar>(), &app::SnackBar::changed, [&] {
    // Compares the text, so the change that clears the notice and messages from elsewhere are not
    // counted.
    if (app::service<app::SnackBar>().text() == tr("routing_rules_update_notice")) ++notices;
  });
  r.afterEdit();
  settle();
  EXPECT_EQ(notices, 0) << "down: saved without a notice";
  // The rules are written even with the tunnel down; what is missing then is just the notice.
  EXPECT_TRUE(prefs->getString("splitRouteRules").has_value());
  service->setTunnelUp(true);
  // These two edits and the one a second later fall within the time of the first notice and must
  // not bring up another.
  r.afterEdit();
  r.afterEdit();
  settle(Milliseconds(1000));
  r.afterEdit();
  EXPECT_EQ(notices, 1);
  EXPECT_TRUE(r.noticeShowing());
  // 1000 + 2500 ms is past the 3 s of the first notice. Had the edit at 1 s restarted the time,
  // the notice would last until 4 s and still be showing here.
  settle(Milliseconds(2500));
  EXPECT_FALSE(r.noticeShowing()) << "the notice went after 3 s";
  r.afterEdit();
  EXPECT_EQ(notices, 2);
}

// Adds a counter of reported edits and readers by name to the page's fixture. The readers use the
// mounted editor, so mountEditor() has to come first.
class SplitRulesEditor : public RoutingModePage {
 protected:
  app::SplitRulesEditorState& mountEditor(const char* key = "split_proxy_domain_included") {
    app::SplitRulesEditorState& e = mount(editor);
    e.setRulesKey(QString::fromLatin1(key));
    // Connected after the key is set, so the counter starts with the edits of the test and not
    // with the editor's own loading.
    e.changedAction = [this] { ++edits; };
    return e;
  }
  QStringList selectedNames() const {
    QStringList out;
    for (const QVariant& r : editor->selectedSets()) out << r.toMap().value("name").toString();
    return out;
  }
  QStringList popularNames() const {
    QStringList out;
    for (const QVariant& r : editor->popularSets()) out << r.toMap().value("name").toString();
    return out;
  }
  // Gives an empty map when no selected set has this name.
  QVariantMap selected(const QString& name) const {
    for (const QVariant& r : editor->selectedSets())
      if (r.toMap().value("name").toString() == name) return r.toMap();
    return {};
  }
  void type(const QString& text) {
    editor->setInputText(text);
    editor->addRule();
  }
  int edits = 0;
};

// The typed text is cleaned before it becomes a set: a web address is cut down to its host, spaces
// around it are removed, and 300 characters are shortened to 253. An address range keeps its slash
// and is labelled as a range instead of by its match type.
TEST_F(SplitRulesEditor, TypedRulesBecomeSets) {
  struct Case {
    QString typed;
    const char* matchType;
    QString name;
    QString subtitle;
  } cases[] = {
      {"https://www.white.test/some/page?q=1", "contains", "www.white.test",
       tr("regex_operator") + ": " + tr("regex_operator_contains")},
      {"10.0.0.0/8", "contains", "10.0.0.0/8", tr("cidr_rule_label")},
      {"  spaced.test  ", "equals", "spaced.test",
       tr("regex_operator") + ": " + tr("regex_operator_equals")},
      {QString(300, QLatin1Char('a')), "wildcard", QString(253, QLatin1Char('a')),
       tr("regex_operator") + ": " + tr("regex_operator_wildcard")},
  };
  app::SplitRulesEditorState& e = mountEditor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.left(40).toStdString());
    e.setMatchType(QString::fromLatin1(c.matchType));
    const int before = edits;
    type(c.typed);
    EXPECT_EQ(selectedNames().front(), c.name) << "new sets go first";
    EXPECT_EQ(selected(c.name).value("subtitle").toString(), c.subtitle);
    EXPECT_EQ(edits, before + 1);
    EXPECT_TRUE(e.inputText().isEmpty()) << "the input is emptied";
    EXPECT_FALSE(e.errorShowing());
    // Looks at the stored set as well as the shown row: the cleaned name is what is saved as the
    // address, not the text as typed.
    const Json& set = app::savedRuleSets()["split_proxy_domain_included"][0];
    EXPECT_EQ(set["aliasURL"], Json::array({app::toStd(c.name)}));
    EXPECT_EQ(set["matchType"], c.matchType);
  }
  EXPECT_EQ(selectedNames().back(), "default") << "the first-run default stays last";
}

TEST_F(SplitRulesEditor, RefusedInputShowsItsMessageFor3SecondsNotRestarted) {
  app::SplitRulesEditorState& e = mountEditor();
  type(QStringLiteral("white.test"));
  const int before = edits;
  const qsizetype count = app::savedRuleSets()["split_proxy_domain_included"].size();
  // Differs from the saved rule in case alone, which is enough to be refused as a duplicate.
  type(QStringLiteral("WHITE.Test"));
  EXPECT_TRUE(e.errorShowing());
  EXPECT_EQ(e.errorKey(), "duplicate_entry_msg");
  EXPECT_EQ(e.inputText(), "WHITE.Test") << "a refused rule stays in the input";

  e.setInputText(QStringLiteral("   "));
  e.addRule();
  EXPECT_EQ(e.errorKey(), "required_field_empty") << "another message replaces it";
  // The second message came up at 0 s and is asked for again at 2 s. At 2.9 s it still shows and
  // at 3.1 s it is gone; a restarted timer would have kept it until 5 s.
  settle(Milliseconds(2000));
  e.addRule();  // the same message again: its timer is not restarted
  settle(Milliseconds(900));
  EXPECT_TRUE(e.errorShowing());
  settle(Milliseconds(200));
  EXPECT_FALSE(e.errorShowing()) << "3 s after the first showing";
  EXPECT_TRUE(e.errorKey().isEmpty());
  EXPECT_EQ(edits, before);
  EXPECT_EQ(app::savedRuleSets()["split_proxy_domain_included"].size(), size_t(count));
}

TEST_F(SplitRulesEditor, PopularSetsMoveUpAndBackAndDefaultIsASetLikeAnother) {
  // White differs from the saved "white" in case alone. Plain has rules but no desc, so its
  // description has to be put together from the rules.
  app::service<app::RemoteConfig>().popularSites = Json::array(
      {Json{{"name", "White"}, {"aliasURL", {"white.test"}}, {"desc", "The lab's web server"}},
       Json{{"name", "Plain"}, {"rules", {"plain.test", "plain2.test"}}}});
  app::savedRuleSets()["split_proxy_domain_included"] =
      Json::array({Json{{"name", "default"}}, Json{{"name", "white"}}});
  app::SplitRulesEditorState& e = mountEditor();
  EXPECT_EQ(popularNames(), (QStringList{"White", "Plain"}))
      << "only an exact name hides a popular set";
  // Hiding a popular set compares names exactly while adding one ignores case, so White is on
  // offer and yet changes nothing.
  e.addPopularSet(QStringLiteral("White"));
  EXPECT_EQ(selectedNames(), (QStringList{"default", "white"})) << "a case-only duplicate";
  EXPECT_EQ(edits, 0);

  e.addPopularSet(QStringLiteral("Plain"));
  EXPECT_EQ(selectedNames(), (QStringList{"Plain", "default", "white"}));
  EXPECT_EQ(popularNames(), (QStringList{"White"}));
  EXPECT_EQ(app::SplitRulesEditorState::descriptionOf(
                app::savedRuleSets()["split_proxy_domain_included"][0]),
            "plain.test, plain2.test");
  e.removeSet(0, QStringLiteral("Plain"));
  EXPECT_EQ(popularNames(), (QStringList{"White", "Plain"}));
  // One edit for adding Plain and one for removing it; the refused White added none.
  EXPECT_EQ(edits, 2);

  // The default set has a title and a description of its own from the translations, in place of
  // its name and rules.
  const QVariantMap def = selected(QStringLiteral("default"));
  EXPECT_EQ(def.value("title").toString(), tr("split_routing_rules_label"));
  EXPECT_TRUE(def.value("subtitle").toString().isEmpty());
  EXPECT_EQ(app::SplitRulesEditorState::descriptionOf(Json{{"name", "default"}}),
            tr("split_routing_rules_desc"));
  e.removeSet(0, QStringLiteral("default"));
  EXPECT_EQ(selectedNames(), (QStringList{"white"}));
  // The name is right but the position is not, and the position has to exist for a set to be
  // removed.
  e.removeSet(5, QStringLiteral("white"));
  EXPECT_EQ(selectedNames(), (QStringList{"white"})) << "a position outside the list";
  EXPECT_EQ(app::savedRuleSets()["split_proxy_domain_excluded"],
            Json::array({Json{{"name", "default"}}}))
      << "the other modes keep their sets";
}

TEST_F(SplitRulesEditor, ALateLogoFindsItsSetByName) {
  app::SplitRulesEditorState& e = mountEditor();
  type(QStringLiteral("late.test"));
  type(QStringLiteral("first.test"));
  // New sets go first, so the list is first.test, late.test, default. Removing index 2 leaves
  // late.test at index 1, away from the front when its logo arrives.
  e.removeSet(2, QStringLiteral("default"));
  settle();
  const int before = edits;
  // The logo comes with the set's name and not its position, because the list may have changed
  // while it was being fetched.
  e.onLogo(QStringLiteral("iVBORw0KGgoLOGO"), QStringLiteral("late.test"));
  EXPECT_EQ(app::savedRuleSets()["split_proxy_domain_included"][1]["name"], "late.test");
  EXPECT_EQ(app::savedRuleSets()["split_proxy_domain_included"][1]["logo"], "iVBORw0KGgoLOGO");
  EXPECT_FALSE(app::savedRuleSets()["split_proxy_domain_included"][0].contains("logo"));
  EXPECT_FALSE(e.logosLoadingByName().contains("late.test"));
  EXPECT_EQ(edits, before + 1) << "the logo is saved";
  // An empty logo means none was found, so the sets stay as they are and no edit is reported.
  e.onLogo(QString(), QStringLiteral("first.test"));
  EXPECT_EQ(edits, before + 1) << "no logo: nothing to save";
}

}  // namespace
