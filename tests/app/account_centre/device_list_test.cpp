// The device list page against the development backend (own devices, unbinding, this
// installation's row, the device-limit hand-over) and the account-required prompt with its
// results; the page's view loads offscreen without warnings.

#include "user_world.h"

#include "app/account_centre/account_prompts.h"
#include "app/account_centre/device_list_page.h"
#include "app/core/core.h"
#include "app/shell/route_args.h"
#include "app/shell/shell.h"

#include "app/core/service_locator.h"
#include "qml_harness.h"

#include <gtest/gtest.h>

namespace {

using usertest::UserWorld;

// Drives the page state directly, without QML, against the backend of UserWorld; the last test
// loads the real view instead. Tests call page() for a finished state, poll with until() while the
// backend answers, and compare rows column by column. A test either signs in with signedIn() or
// calls users() to start with nobody signed in.
class DeviceListTest : public UserWorld {
 protected:
  // A page state as its view makes it.
  std::unique_ptr<app::DeviceListPageState> page(const QVariantList& tokens = {},
                                                 const QVariant& login = {}) {
    // Properties go in first and componentComplete() comes last, the order in which QML sets up an
    // object, so the state already has its tokens and login callback when it starts.
    auto state = std::make_unique<app::DeviceListPageState>();
    state->setView(&pageView);
    state->setTokenArgument(tokens);
    state->setLogin(login);
    state->componentComplete();
    return state;
  }
  static QStringList column(const app::DeviceListPageState& s, const char* key) {
    QStringList out;
    // Each cell is compared as text: a bool becomes "true" or "false", and a key the row lacks
    // gives an empty string.
    for (const QVariant& row : s.rows())
      out << row.toMap().value(QString::fromLatin1(key)).toString();
    return out;
  }
  // Signs the demo account in on another device too (it allows three).
  void signInElsewhere() {
    // The device id in the app's configuration is swapped for this one sign-in and then put back.
    // Without the restore, the following sign-in would count as the other device and no row of
    // this installation would be marked as current.
    const QString mine = app::service<app::AppConfigService>().deviceId;
    app::service<app::AppConfigService>().deviceId =
        QStringLiteral("ffffffffffffffffffffffffffffffff");
    signIn();
    app::service<app::AppConfigService>().deviceId = mine;
  }
  // The states hold a plain pointer to this object. It is a fixture member, so it outlives the
  // states, which are locals of the test bodies.
  QObject pageView;
};

TEST_F(DeviceListTest, OwnDevicesLoadAndAnotherDeviceIsUnbound) {
  // The other device signs in first, so its row comes first and this installation's row second;
  // the expected "false", "true" and the index passed to unbind() depend on that order.
  signInElsewhere();
  app::AppUserModel& model = signedIn();
  auto state = page();
  ASSERT_TRUE(until([&] { return state->rows().size() == 2; }));
  EXPECT_EQ(column(*state, "current"), (QStringList{"false", "true"}));
  EXPECT_EQ(column(*state, "title"), (QStringList{"box", "box"}));
  EXPECT_EQ(column(*state, "platformLine"), (QStringList{"macOS Debian 12", "macOS Debian 12"}));
  EXPECT_TRUE(column(*state, "lastUsedLine").first().startsWith("Last used 20"));

  // Row 0 is the other device. Its loading flag is checked without waiting because it is set
  // within the call, before the backend has answered.
  state->unbind(0);
  EXPECT_EQ(column(*state, "loading").first(), "true");
  ASSERT_TRUE(until([&] { return state->rows().size() == 1; }));
  EXPECT_EQ(column(*state, "current"), QStringList{"true"});
  // The client's own count and the backend's token list are both checked, so a row that only
  // vanished from the page would not pass.
  EXPECT_EQ(model.user()->deviceCount, 1);
  EXPECT_EQ(tokenIdsOf("demo").size(), 1);
  ASSERT_EQ(events("device_unbind").size(), 1);
  EXPECT_EQ(events("device_unbind").first()["type"], "user action");

  // This installation's row signs out.
  state->unbind(0);
  // With the other row gone, index 0 is now this installation, and unbinding it ends the session:
  // the model no longer has a user.
  ASSERT_TRUE(until([&] { return !model.user(); }));
}

TEST_F(DeviceListTest, RowsReadTheirTokenMaps) {
  users();
  // The first map has no name and an epoch date, the second no date at all. Both must read as
  // "Last use unknown", so the epoch counts as never used and not as a day in 1970.
  const QVariantList tokens = {
      QVariantMap{{"id", 7}, {"last_used", "1970-01-01 00:00:00"}},
      QVariantMap{
          {"id", 8}, {"device_name", "laptop"}, {"device_model", "X1"}, {"platform", "linux"}},
  };
  app::RouteCallback login;
  QStringList asked;
  // Stands in for the sign-in that was stopped by the device limit. It records the token id it
  // receives, which arrives as something readable as text.
  login.call = [&](const QVariantList& args) {
    asked << args.value(0).toString();
    return QVariant();
  };
  auto state = page(tokens, QVariant::fromValue(login));
  EXPECT_TRUE(state->deviceLimitMode());
  EXPECT_EQ(column(*state, "title"), (QStringList{"Unknown device", "laptop"}));
  EXPECT_EQ(column(*state, "model"), (QStringList{"", "X1"}));
  // The platform and the system text are joined by a blank, so a platform alone keeps its trailing
  // blank, while a map without a platform gives an empty line.
  EXPECT_EQ(column(*state, "platformLine"), (QStringList{"", "Linux "}));
  EXPECT_EQ(column(*state, "lastUsedLine"), (QStringList{"Last use unknown", "Last use unknown"}));
  EXPECT_FALSE(state->qrTilesShown());

  // In device-limit mode the row's id goes to the login callback, and the row does not turn to
  // loading. The event is logged as "max reached" where the signed-in page logs "user action".
  state->unbind(1);
  EXPECT_EQ(asked, QStringList{"8"});
  EXPECT_EQ(column(*state, "loading"), (QStringList{"false", "false"}));
  ASSERT_EQ(events("device_unbind").size(), 1);
  EXPECT_EQ(events("device_unbind").first()["type"], "max reached");

  // Not a list of maps: ignored.
  auto other = page(QVariantList{QVariant("x")});
  EXPECT_TRUE(other->rows().isEmpty());
}

TEST_F(DeviceListTest, SignedOutThePromptStandsInForThePage) {
  users();
  auto state = page();
  ASSERT_TRUE(until([&] { return topDialog() != nullptr; }));
  EXPECT_TRUE(app::accountPromptOpen());
  EXPECT_EQ(topDialog()->viewProperties().value("title").toString(),
            app::service<app::LocaleModel>().translate("account_required_title"));
  EXPECT_TRUE(state->rows().isEmpty());
  // The result a dialog is closed with decides the next route; "login" leads to the sign-in page.
  // The prompt's task continues only once the event loop runs, hence the wait on the next line.
  app::service<app::AppRouter>().closeDialog(QStringLiteral("login"));
  ASSERT_TRUE(until([] { return !app::accountPromptOpen(); }));
  EXPECT_EQ(app::service<app::AppRouter>().shellNavigator()->top()->name(), "login");
}

TEST_F(DeviceListTest, OnePromptAtATimeAndItsResults) {
  users();
  struct Case {
    const char* name;
    QVariant result;
    QString route;
  };
  // Pairs the result the prompt is closed with and the route that must be on top afterwards. An
  // empty result leaves the user where they were, which is home here.
  const std::vector<Case> cases = {
      {"register", QVariant(true), "code"},
      {"sign in", QVariant(QStringLiteral("login")), "login"},
      {"dismissed", QVariant(), "home"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from home, so the route left by the case before cannot satisfy the next
    // expectation.
    app::service<app::AppRouter>().goNamed(QStringLiteral("home"));
    // Both prompts are started without waiting for either. The first stays pending until its
    // dialog closes; the second must finish at once and add no dialog.
    auto first = coretest::finish(clock.get(), app::showAccountRequired(&rootContext));
    auto second = coretest::finish(clock.get(), app::showAccountRequired(&rootContext));
    EXPECT_TRUE(second->done) << "a second prompt is not shown";
    EXPECT_EQ(dialogCount(), 1);
    app::service<app::AppRouter>().closeDialog(c.result);
    ASSERT_TRUE(until([&] { return first->done; }));
    EXPECT_EQ(app::service<app::AppRouter>().shellNavigator()->top()->name(), c.route);
    EXPECT_FALSE(app::accountPromptOpen());
  }
}

TEST_F(DeviceListTest, ThePageViewShowsItsRows) {
  // The real page is created from QML here, so the services of the core, the shell and the account
  // centre are registered before it loads.
  app::ServiceLocator& locator = app::ServiceLocator::instance();
  app::registerCore(locator);
  app::registerShell(locator);
  app::registerAccountCentre(locator);
  users();
  testsupport::QmlHarness harness;
  // Row 0 carries this installation's device id and so must show the current-device mark in place
  // of the unbind button; row 1 has no device id and keeps the button.
  const QVariantList tokens = {
      QVariantMap{{"id", 1},
                  {"device", app::service<app::AppConfigService>().deviceId},
                  {"device_name", "mine"}},
      QVariantMap{{"id", 2}, {"device_name", "other"}}};
  app::RouteCallback login;
  login.call = [](const QVariantList&) { return QVariant(); };
  QQuickItem* root =
      harness.load(QUrl("qrc:/qt/qml/Plenvik/AccountCentre/DeviceListPage.qml"),
                   QVariantMap{{"tokens", tokens}, {"login", QVariant::fromValue(login)}});
  ASSERT_NE(root, nullptr) << harness.warningText().toStdString();
  harness.capture();
  // Repeater rows are found through the visual tree.
  std::function<QQuickItem*(QQuickItem*, const QString&)> find =
      [&](QQuickItem* at, const QString& name) -> QQuickItem* {
    if (at->objectName() == name) return at;
    // childItems() follows the visual parent, which can differ from the QObject parent that
    // findChild() searches by.
    for (QQuickItem* child : at->childItems())
      if (QQuickItem* hit = find(child, name)) return hit;
    return nullptr;
  };
  // A missing item gives an empty string, so the comparison fails with a readable message and no
  // null pointer is followed.
  auto textOf = [&](const char* name) {
    QQuickItem* item = find(root, QString::fromLatin1(name));
    return item ? item->property("text").toString() : QString();
  };
  EXPECT_EQ(textOf("deviceTitle_0"), "mine");
  EXPECT_EQ(textOf("deviceTitle_1"), "other");
  ASSERT_NE(find(root, "currentDevice_0"), nullptr);
  EXPECT_TRUE(find(root, "currentDevice_0")->isVisible());
  EXPECT_FALSE(find(root, "unbindButton_0")->isVisible())
      << "this installation has no unbind button";
  EXPECT_TRUE(find(root, "unbindButton_1")->isVisible());
  harness.savePng("app.account_centre", "device_list");
  EXPECT_TRUE(harness.warnings().isEmpty()) << harness.warningText().toStdString();
}

}  // namespace
