// The routing-mode page on the shell's views, tried as a new user would: from the settings to
// a split mode, a site added, connected, the notice at the next edit; the page in global and
// split mode in each theme.

#include "../shell/shell_world.h"

#include "app/backend/remote_config.h"
#include "app/connection/connection_service.h"
#include "app/connection/connection_setup.h"
#include "app/connection/routing_modes.h"
#include "app/connection/rule_sets.h"
#include "app/core/analytics.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/core/toolkit.h"
#include "app/core/vpn_channel.h"
#include "platform/channel/method_channel.h"

#include "tunnel_carrier.h"

#include <QBuffer>
#include <QImage>

using namespace app;

namespace {

// Expected texts are looked up by key in the LocaleModel service, so a check compares with the
// wording in use instead of a copy of it.
QString tr(const char* key) { return service<LocaleModel>().translate(key); }

// The shell with a real TunnelConnectionService, whose channel calls end in a handler of this
// fixture. A test that wants a connected state sets both tunnelRuns, the host's answer to
// get_status, and the service's own state through setTunnelUp; the handler does not link the two.
class RoutingModeViews : public shelltest::ShellWorld {
 protected:
  void SetUp() override {
    ShellWorld::SetUp();
    testsupport::setTunnelCarrier(platform::TunnelCarrier::Helper);
    auto& locator = ServiceLocator::instance();
    prefs = std::make_shared<PreferenceStore>(std::make_unique<platform::MemoryPreferences>());
    locator.registerSingleton(prefs);
    locator.registerSingleton(std::make_shared<AnalyticsService>(sink));
    registerConnection(locator);
    // The excluded split mode, which the second test enters, is offered only with "dynamic": under
    // "fixed" the service falls back to the included one. The value has to be in place before
    // applySplitSettings below.
    service<RemoteConfig>().routingModes = Json{{"split_app", false}, {"split_domain", "dynamic"}};
    service<RemoteConfig>().keyMap.insert(QStringLiteral("routing_mode_read_more_link"),
                                          QStringLiteral("https://help.plenvik.test/routing"));
    // One site for each kind of logo: inline image data, none at all, and a web address.
    service<RemoteConfig>().popularSites = Json::array(
        {Json{{"name", "White"}, {"aliasURL", {"white.test"}}, {"logo", tinyPng()}},
         Json{{"name", "YouTube"}, {"aliasURL", Json::array()}},
         Json{{"name", "Wide"}, {"aliasURL", Json::array()}, {"logo", "https://x.test/a.png"}}});
    applySplitSettings();
    tunnel = std::make_shared<TunnelConnectionService>();
    locator.registerSingleton<ConnectionService>(tunnel);
    // The host answers every tunnel command at once.
    registry.hostChannel(kVpnChannelName)
        ->setMethodCallHandler([this](const platform::MethodCall& call, platform::MethodResult r) {
          // The name is noted before the answer, so sent also shows calls whose result nobody
          // looks at. tunnelRuns is read at the time of the call, so a test can change the answer
          // midway.
          sent << call.method;
          if (call.method == QLatin1String("get_status"))
            r.success(tunnelRuns);
          else
            r.success(call.method == QLatin1String("on") ? QVariant(QStringLiteral("0"))
                                                         : QVariant());
        });
  }
  // The harness goes first, while the services and the channel registry that its views use are
  // still there.
  void TearDown() override {
    harness.reset();
    ShellWorld::TearDown();
  }
  // Gives bare base64 without a "data:" prefix, made in memory, so this logo needs neither a file
  // nor the network.
  static std::string tinyPng() {
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(QColor(0xE5, 0x39, 0x35));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toBase64().toStdString();
  }
  // Reaches the page by a click in the settings, as a user does. The method returns void because
  // the ASSERT macros leave by a plain return; a failure here therefore ends this helper, not the
  // calling test.
  void openPage() {
    loadRoot();
    service<Toolkit>().attach(&harness->engine(), &harness->window(), &registry);
    settle();
    router().goNamed(QStringLiteral("setting"));
    settle();
    ASSERT_TRUE(clickShown(QStringLiteral("settingRoutingMode")))
        << shellNames().join(", ").toStdString();
    settle();
    ASSERT_NE(shown("routingModePage"), nullptr) << shellNames().join(", ").toStdString();
  }
  // Scrolls the page so that the item is in the window, then clicks it.
  bool clickInView(const QString& name) {
    harness->capture();
    QQuickItem* item = shown(name);
    QQuickItem* flick = shown(QStringLiteral("routingModeScroll"));
    if (!item || !flick) return false;
    QQuickItem* content = flick->property("contentItem").value<QQuickItem*>();
    // Measured against the content item, the position does not depend on how far the page is
    // scrolled already.
    const qreal y = item->mapToItem(content, QPointF(0, 0)).y();
    const qreal most = std::max(0.0, flick->property("contentHeight").toReal() - flick->height());
    // Puts the item a third of the way down the view, within the scroll range. With a view of 600,
    // content of 1500 and the item at 1400, the wish is 1200 and the result 900, which shows the
    // item at 500. The lower bound of 0 in most keeps the clamp valid for content shorter than the
    // view.
    flick->setProperty("contentY", std::clamp(y - flick->height() / 3, 0.0, most));
    return clickShown(name);
  }
  void closeDialogs() {
    while (topDialog()) router().closeDialog();
    settle();
  }

  std::shared_ptr<PreferenceStore> prefs;
  std::shared_ptr<RecordingAnalyticsSink> sink = std::make_shared<RecordingAnalyticsSink>();
  std::shared_ptr<TunnelConnectionService> tunnel;
  platform::ChannelRegistry registry;
  QStringList sent;
  bool tunnelRuns = false;
};

TEST_F(RoutingModeViews, ANewUserChoosesASplitModeAddsASiteAndSeesTheNoticeWhileConnected) {
  openPage();
  EXPECT_NE(shown("mode_global_tun"), nullptr);
  EXPECT_EQ(shown("routingRulesPage"), nullptr) << "no rules in global mode";
  ASSERT_TRUE(clickShown(QStringLiteral("mode_split_tun_domain_included")));
  settle();
  ASSERT_NE(topDialog(), nullptr) << "the tip";
  // The tip lies over the page, so it has to go before the rules below it are used.
  closeDialogs();
  EXPECT_EQ(tunnel->routingModeKey(), "split_tun_domain_included");
  ASSERT_NE(shown("routingRulesPage"), nullptr);
  EXPECT_TRUE(sent.contains("set_split_rules"));

  QQuickItem* input = shown("ruleInput");
  ASSERT_NE(input, nullptr);
  input->setProperty("text", "https://www.white.test/page");
  // Qt raises textEdited for a user's typing only, not for a text set from code, so the signal is
  // sent by hand.
  QMetaObject::invokeMethod(input, "textEdited");
  ASSERT_TRUE(clickInView(QStringLiteral("addRuleButton")));
  settle(Milliseconds(3500));
  ASSERT_NE(shown("selectedSet_www.white.test"), nullptr);
  // The tunnel mode's sets are kept under the proxy mode's key, since both share one list.
  EXPECT_EQ(savedRuleSets()["split_proxy_domain_included"][0]["name"], "www.white.test");
  EXPECT_TRUE(prefs->getString("splitRouteRules")->contains("www.white.test")) << "saved";
  EXPECT_TRUE(service<SnackBar>().text().isEmpty()) << "no notice while disconnected";

  // Connected, the next edit tells that the rules apply at the restart.
  tunnelRuns = true;
  tunnel->setTunnelUp(true);
  ASSERT_TRUE(clickInView(QStringLiteral("addPopularSet")));
  settle();
  EXPECT_EQ(service<SnackBar>().text(), tr("routing_rules_update_notice"));
  EXPECT_EQ(savedRuleSets()["split_proxy_domain_included"][0]["name"], "White");
  harness->capture();
  harness->savePng("app.connection", "routing_mode_split_notice");
  EXPECT_TRUE(harness->warningText().isEmpty()) << harness->warningText().toStdString();
}

TEST_F(RoutingModeViews, ThePageInGlobalAndSplitModeInEachTheme) {
  // web.test is there to be entered again below; the address range has no logo, so both looks of a
  // chosen set get drawn.
  savedRuleSets()["split_proxy_domain_excluded"] = Json::array(
      {Json{{"name", "default"}},
       Json{{"name", "10.0.0.0/8"}, {"aliasURL", {"10.0.0.0/8"}}, {"matchType", "contains"}},
       Json{{"name", "web.test"},
            {"aliasURL", {"web.test"}},
            {"matchType", "equals"},
            {"logo", "https://x.test/logo.png"}}});
  runGuarded(saveSplitRouteRules());  // the page reads them from the preference
  settle();
  openPage();
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    SCOPED_TRACE(theme);
    applyBrandTheme(QString::fromLatin1(theme));
    // Each round leaves the page in split mode, so the next one has to go back to global first.
    tunnel->applyModeEntry(QStringLiteral("global_tun"));
    settle();
    harness->capture();
    EXPECT_NE(shown("routingModeReadMore"), nullptr);
    EXPECT_NE(shown("mode_split_tun_domain_excluded"), nullptr);
    harness->savePng("app.connection", QStringLiteral("routing_mode_global-%1").arg(theme));

    tunnel->applyModeEntry(QStringLiteral("split_tun_domain_excluded"));
    settle();
    harness->capture();
    ASSERT_NE(shown("splitRulesEditor"), nullptr);
    EXPECT_NE(shown("selectedSet_10.0.0.0/8"), nullptr);
    EXPECT_NE(shown("popularSet_White"), nullptr);
    QQuickItem* input = shown("ruleInput");
    ASSERT_NE(input, nullptr);
    // Differs from the saved "web.test" in case only and still counts as a duplicate. As nothing
    // is added, the same entry fails alike in the next theme.
    input->setProperty("text", "WEB.test");
    QMetaObject::invokeMethod(input, "textEdited");
    ASSERT_TRUE(clickInView(QStringLiteral("addRuleButton")));
    harness->capture();
    EXPECT_EQ(textOf("ruleErrorText"), tr("duplicate_entry_msg"));
    harness->savePng("app.connection", QStringLiteral("routing_mode_split-%1").arg(theme));
    settle(Milliseconds(3100));

    // The rules header folds the mode list away.
    ASSERT_TRUE(clickInView(QStringLiteral("routingRulesHeader")));
    EXPECT_EQ(shown("mode_global_tun"), nullptr);
    // The second click unfolds the list again, which the next round needs for its check of the
    // mode entries.
    ASSERT_TRUE(clickInView(QStringLiteral("routingRulesHeader")));
    EXPECT_NE(shown("mode_global_tun"), nullptr);
  }
  EXPECT_TRUE(harness->warningText().isEmpty()) << harness->warningText().toStdString();
}

}  // namespace
