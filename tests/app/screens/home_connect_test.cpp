// The home connect action against the real connection service, whose tunnel bridge is a
// scripted host end: the full command sequence from "set_token" on, and the refusals.

#include "../connection/connection_world.h"

#include "app/screens/home/home_screen_state.h"
#include "app/screens/home/home_services.h"
#include "app/shell/state_providers.h"

using namespace connectiontest;
using app::Milliseconds;

namespace {

// A HomeScreenState is created by hand and toggled over the real connection service, while the
// scripted bridge records the commands it receives. The prompts are replaced by a recorder that
// turns each one into a short string, so a refusal shows up as an entry and not as a dialog. The
// node to connect to comes from environment->node, which is set before the toggle. The results are
// the order of the bridge's methods, the recorded prompts and the screen's status word.
class Prompts : public app::HomePrompts {
 public:
  QStringList shown;
  void showConnectionError(QObject*, const QString& code) override { shown << "error " + code; }
  QCoro::Task<bool> showNoLocation(QPointer<QObject>) override {
    shown << "no location";
    co_return false;
  }
  QCoro::Task<QVariant> showPlanExpired(QPointer<QObject>, bool) override {
    shown << "plan expired";
    co_return QVariant();
  }
};

class SignedIn : public app::UserModel {
 public:
  app::UserRecord record;
  // The pointer refers to the model's own member and is valid only as long as the model lives. It
  // is never null, which matches isSignedIn().
  const app::UserRecord* currentUser() const override { return &record; }
  bool isSignedIn() const override { return true; }
  // One day in milliseconds, so the plan has not run out and the expiry prompt stays away.
  Milliseconds remainingPlanTime() const override { return Milliseconds(86400000); }
};

class HomeConnect : public ConnectionWorld {
 protected:
  void SetUp() override {
    ConnectionWorld::SetUp();
    app::StateProvider<app::UserModel>::setFactory([] {
      auto u = std::make_unique<SignedIn>();
      u->record.token = QStringLiteral("tok-1");
      u->record.flow = std::nullopt;
      return u;
    });
    auto p = std::make_shared<Prompts>();
    // The locator shares ownership of the recorder; this pointer only gives the tests access to
    // its list.
    prompts = p.get();
    app::ServiceLocator::instance().registerSingleton<app::HomePrompts>(p);
    // Lets the node's name resolve to a loopback address, without a real lookup. The same address
    // must later appear in "set_hive".
    addresses["node1.example.test"] = "127.0.1.1";
  }
  void TearDown() override {
    // The screen goes first, since it listens to the service that the base class takes down.
    home.reset();
    ConnectionWorld::TearDown();
  }
  // Makes the two QQmlParserStatus calls that the QML engine would make, in the same order. There
  // is no engine here, so whatever the screen starts in them would otherwise not run.
  app::HomeScreenState& mount() {
    home = std::make_unique<app::HomeScreenState>();
    home->classBegin();
    home->componentComplete();
    return *home;
  }
  static Json node() {
    return Json{{"ip", "node1.example.test"},
                {"port", "443"},
                {"host", "us-1.nodes.plenvik.test"},
                {"name", "US 1"},
                {"type", "free"}};
  }

  Prompts* prompts = nullptr;
  std::unique_ptr<app::HomeScreenState> home;
};

TEST_F(HomeConnect, ConnectSendsTokenNodeAndModeThenOnAndPollsUntilUp) {
  environment->node = [] { return std::optional<Json>(node()); };
  app::HomeScreenState& state = mount();
  settle(Milliseconds(200));
  runDone(state.toggleConnection());
  EXPECT_TRUE(prompts->shown.isEmpty()) << prompts->shown.join(", ").toStdString();
  EXPECT_EQ(state.statusWord(), "connected");
  const QStringList methods = bridge->methods();
  // indexOf gives -1 when "on" was not sent, so the assertion below has to come before the list is
  // cut at that place.
  const int on = int(methods.indexOf("on"));
  ASSERT_GE(on, 0) << methods.join(", ").toStdString();
  const QStringList before = methods.mid(0, on);
  ASSERT_TRUE(before.contains("set_token")) << methods.join(", ").toStdString();
  ASSERT_TRUE(before.contains("set_hive"));
  EXPECT_LT(before.indexOf("set_token"), before.indexOf("set_hive"))
      << "the locks order the preparations";
  // Polling starts directly after "on": the command alone does not count as connected, only a
  // status that reports the tunnel up.
  EXPECT_EQ(methods.value(on + 1), "get_status");
  // The command carries the resolved address and not the host name from the node record.
  EXPECT_EQ(bridge->callsOf({"set_hive"}).back().arguments.value("ip"), "127.0.1.1");

  // A second toggle disconnects.
  settle(Milliseconds(200));
  runDone(state.toggleConnection());
  EXPECT_EQ(bridge->count("off"), 1);
  EXPECT_EQ(state.statusWord(), "disconnected");
}

TEST_F(HomeConnect, WithoutANodeRecordNothingIsSwitchedOn) {
  // A selection whose node carries no address is no node to connect to.
  environment->node = [] { return std::optional<Json>(Json{{"name", "US 1"}}); };
  app::HomeScreenState& state = mount();
  runDone(state.toggleConnection());
  // The refusal comes before anything is switched on, and the answer false from the prompt ends
  // the attempt.
  EXPECT_EQ(prompts->shown, QStringList({"no location"}));
  EXPECT_EQ(bridge->count("on"), 0);
  EXPECT_EQ(state.statusWord(), "disconnected");
}

TEST_F(HomeConnect, ATunnelThatStaysDownShowsTheError2007) {
  environment->node = [] { return std::optional<Json>(node()); };
  // The bridge accepts "on", but its status never reports the tunnel up, so the polling has to
  // give up by itself.
  bridge->tunnelComesUp = false;
  app::HomeScreenState& state = mount();
  runDone(state.toggleConnection());
  EXPECT_EQ(prompts->shown, QStringList({"error 2007"}));
  EXPECT_EQ(state.statusWord(), "disconnected");
  // The screen must leave its busy state after the failure, or the button could not be used for
  // another try.
  EXPECT_FALSE(state.busy());
}

TEST_F(HomeConnect, TheHostsHelperLossReachesTheServiceOnlyWhileTheHomeScreenLives) {
  mount();
  settle(Milliseconds(200));
  // The state is set directly, without a connect, so a change to false can only come from the
  // host's call.
  service->setTunnelUp(true);
  bridge->callLibrary("vpn_helper_unavailable");
  settle(Milliseconds(50));
  EXPECT_FALSE(service->tunnelUp()) << "the host's call takes the tunnel state down";

  // Destroying the screen removes its listener for the host's call. The same call then finds
  // nobody to pass it on, and the service keeps its state.
  home.reset();
  service->setTunnelUp(true);
  bridge->callLibrary("vpn_helper_unavailable");
  settle(Milliseconds(50));
  EXPECT_TRUE(service->tunnelUp()) << "the listener went with the screen";
}

}  // namespace
