// The diagnostics views on the about page: shown to administrators and testers only, the DNS
// test's table and the port check's dialog, captured in each theme.

#include "app/diagnostics/diagnostics.h"
#include "app/diagnostics/dns_latency_test.h"
#include "app/screens/shell_pages.h"

#include "../shell/shell_world.h"

namespace {

// Takes the place of a signed-in account, so that a test sets the roles by filling the record.
// currentUser() points into the object, so the pointer is good as long as the model lives.
class RoleUser : public app::UserModel {
 public:
  app::UserRecord record;
  const app::UserRecord* currentUser() const override { return &record; }
  bool isSignedIn() const override { return true; }
};

class DiagnosticsViewsTest : public shelltest::ShellWorld {
 protected:
  void SetUp() override {
    ShellWorld::SetUp();
    app::registerDiagnostics(app::ServiceLocator::instance());
    app::registerScreens(app::ServiceLocator::instance());
    app::service<app::LocaleModel>().setLanguage("en");
  }
  void openAboutAs(const QStringList& roles) {
    // Made with new because the factory hands it over in a unique_ptr. Record and factory are in
    // place before loadRoot(), so the root view is built for this user.
    auto* user = new RoleUser;
    user->record.uid = QStringLiteral("7");
    user->record.roles = roles;
    app::StateProvider<app::UserModel>::setFactory(
        [user] { return std::unique_ptr<app::UserModel>(user); });
    loadRoot();
    settle();
    router().goNamed("about");
    settle();
    harness->capture();
  }
};

TEST_F(DiagnosticsViewsTest, TheSectionsShowForTheirRolesOnly) {
  struct Case {
    QStringList roles;
    bool tests;
  };
  for (const Case& c : {Case{{}, false}, Case{{"tester"}, true}, Case{{"admin"}, true}}) {
    SCOPED_TRACE(c.roles.join(",").toStdString());
    // Starts the round from a fresh world, which is why the folders, the diagnostics and the
    // screens are registered again although SetUp has run.
    shelltest::resetShellWorld();
    shelltest::registerShellFolders();
    app::registerDiagnostics(app::ServiceLocator::instance());
    app::registerScreens(app::ServiceLocator::instance());
    openAboutAs(c.roles);
    // Without this check, a page that failed to load would pass the round without roles, where
    // both sections have to be absent.
    ASSERT_NE(shown("aboutPage"), nullptr) << harness->warningText().toStdString();
    EXPECT_EQ(shown("dnsLatencyTest") != nullptr, c.tests);
    EXPECT_EQ(shown("portCheckEntry") != nullptr, c.tests);
    harness.reset();
  }
}

TEST_F(DiagnosticsViewsTest, TheAboutPageSectionsInEachTheme) {
  for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
    SCOPED_TRACE(brand);
    app::applyBrandTheme(QString::fromLatin1(brand));
    openAboutAs({"admin"});
    ASSERT_NE(shown("dnsLatencyTest"), nullptr) << harness->warningText().toStdString();
    EXPECT_EQ(textOf("dnsTestStatus"),
              app::service<app::LocaleModel>().translate("dns_fast_test_msg"));
    auto* list = qobject_cast<QQuickItem*>(shown("aboutPage"));
    Q_UNUSED(list);
    harness->savePng("app.diagnostics", QStringLiteral("about_diagnostics_%1").arg(brand));
    // The table of a finished run.
    auto* section = shown("dnsLatencyTest");
    auto* state = section->property("testState").value<app::DnsLatencyTestState*>();
    ASSERT_NE(state, nullptr);
    // Fills the table without a resolver: (20 + 22 + 25 + 30 + 23) / 5 = 24.00.
    state->setResultsForTests({20, 22, 25, 30, 23});
    settle();
    EXPECT_EQ(textOf("dnsTestValue_average"), "24.00");
    harness->savePng("app.diagnostics", QStringLiteral("dns_results_%1").arg(brand));
    // The port check's dialog over the page.
    app::service<app::AppRouter>().showDialog(
        QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Diagnostics/PortCheckDialog.qml")),
        {{QStringLiteral("resultText"), QStringLiteral("1234: OPEN\n9876: closed")}});
    settle();
    EXPECT_EQ(textOf("portCheckText"), "1234: OPEN\n9876: closed");
    harness->savePng("app.diagnostics", QStringLiteral("port_check_dialog_%1").arg(brand));
    EXPECT_TRUE(harness->warnings().isEmpty()) << harness->warningText().toStdString();
    // Lets the root view go before the next round loads one under another theme.
    harness.reset();
  }
}

TEST_F(DiagnosticsViewsTest, TheDiagnosticsPanelInEachTheme) {
  // Set before the page is loaded, so that the panel's "fact_source" line finds it.
  app::service<app::AppConfigService>().launchParameters.insert("source", "poster");
  for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
    SCOPED_TRACE(brand);
    app::applyBrandTheme(QString::fromLatin1(brand));
    openAboutAs({"admin"});
    QQuickItem* panel = shown("brainPage");
    ASSERT_NE(panel, nullptr) << harness->warningText().toStdString();
    EXPECT_EQ(textOf("fact_source"), "poster");
    // Climbs from the panel to the nearest Flickable around it; the loop also ends above the
    // topmost item, with null, which the check below catches.
    QQuickItem* flick = panel;
    while (flick && !flick->inherits("QQuickFlickable")) flick = flick->parentItem();
    ASSERT_NE(flick, nullptr);
    // Measured in the content item's coordinates, so the value does not depend on how far the page
    // is scrolled and can serve as contentY.
    const qreal top =
        panel->mapToItem(flick->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)).y();
    // The three pictures start at the panel's upper edge and at 600 and 1200 below it.
    for (int part = 0; part < 3; ++part) {
      flick->setProperty("contentY", top + part * 600.0);
      settle();
      harness->savePng("app.diagnostics", QStringLiteral("brain_page_%1_%2").arg(brand).arg(part));
    }
    EXPECT_TRUE(harness->warnings().isEmpty()) << harness->warningText().toStdString();
    harness.reset();
  }
}

}  // namespace
