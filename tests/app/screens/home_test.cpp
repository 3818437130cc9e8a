// The home screen: the status word, the status-text keys, the byte sizes, the tap guard and the
// connect action against a scripted connection.

#include "../shell/shell_world.h"

#include "app/backend/host_state.h"
#include "app/content/content.h"
#include "app/core/analytics.h"
#include "app/core/async.h"
#include "app/core/preference_store.h"
#include "app/screens/home/home_screen_state.h"
#include "app/screens/home/home_services.h"
#include "app/screens/home/home_status.h"
#include "app/shell/shell_services.h"

#include "connect_control_check.h"
#include "platform/preferences/preferences.h"
#include "test_env.h"
#include "tunnel_carrier.h"

#include <QDir>
#include <QSignalSpy>

#include <limits>

using namespace app;
using namespace std::chrono_literals;

namespace {

// formatByteSize

struct SizeCase {
  qint64 bytes;
  const char* text;
};

// Checks the text at each unit edge, where the divisor changes, and at both ends of the range. The
// expected strings are plain bytes without a locale, so a failure prints readable text beside the
// count.
TEST(FormatByteSize, Table) {
  // Each unit is 1024 times the one before, so EB is 2^60. 7 * EB still fits a qint64 while 8 * EB
  // would overflow; the largest count lies one byte below it and therefore rounds to "8 EB".
  const qint64 KB = 1024, MB = KB * KB, GB = MB * KB, TB = GB * KB, PB = TB * KB, EB = PB * KB;
  const SizeCase cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "2 KB"},  // the quotient is rounded half away from zero
      {1535, "1 KB"},
      {MB - 1, "1024 KB"},  // the unit is chosen before the rounding
      {MB, "1 MB"},
      {5 * GB + GB / 2, "6 GB"},
      {3 * TB, "3 TB"},
      {PB, "1 PB"},
      {7 * EB, "7 EB"},
      {std::numeric_limits<qint64>::max(), "8 EB"},
      {-1, "0 B"},  // a negative count is no data
      {std::numeric_limits<qint64>::min(), "0 B"},
  };
  for (const SizeCase& c : cases)
    EXPECT_EQ(formatByteSize(c.bytes).toStdString(), c.text) << c.bytes;
  // The same count as MB - 1 passed as a double: 1048575 / 1024 is about 1023.999, which rounds to
  // 1024 while the unit stays KB.
  EXPECT_EQ(formatByteSize(1048575.0).toStdString(), "1024 KB");
  // 1e30 is far beyond what a qint64 can hold, where a plain conversion would be undefined. The
  // text must equal that of the largest count in the table.
  EXPECT_EQ(formatByteSize(1e30).toStdString(), "8 EB") << "clamped to the largest count";
  EXPECT_EQ(formatByteSize(-5.5).toStdString(), "0 B");
}

// Two kinds of absence mean opposite things here: no record at all is no data, while a record
// whose flow is nullopt is an unlimited allowance.
TEST(RemainingTraffic, ByAllowance) {
  EXPECT_EQ(remainingTrafficText(nullptr), kZeroTraffic);
  EXPECT_TRUE(trafficExhausted(nullptr));
  UserRecord u;
  u.flow = std::nullopt;
  EXPECT_EQ(remainingTrafficText(&u), kUnlimitedTraffic);
  EXPECT_FALSE(trafficExhausted(&u));
  u.flow = 2048.0;
  EXPECT_EQ(remainingTrafficText(&u), QStringLiteral("2 KB"));
  EXPECT_FALSE(trafficExhausted(&u));
  // 0.4 is above zero but gives the zero text, so it must count as exhausted too. The flag has to
  // agree with what the user reads, not with the sign of the number.
  for (double none : {0.0, -3.0, 0.4}) {
    u.flow = none;
    EXPECT_EQ(remainingTrafficText(&u), kZeroTraffic) << none;
    EXPECT_TRUE(trafficExhausted(&u)) << none;
  }
}

// The status word

struct WordCase {
  // The rows below fill these fields by position. Several neighbours are bools, so swapping two of
  // them would still compile and quietly change what each row tests.
  bool reconnecting, tunnelUp, busy;
  ToggleDirection direction;
  bool isConnected;
  // In this suite 0 stands for a verification without an answer yet, 1 for a successful one and -1
  // for a failed one.
  int internet;
  bool packetTunnel;
  const char* word;
};

TEST(StatusWord, Table) {
  using D = ToggleDirection;
  // The rows fix the precedence. Reconnecting wins even with the tunnel up and an action running.
  // A running disconnect wins over a live tunnel. An idle tunnel that is up reads "connecting"
  // only while isConnected is false and the internet state is still 0.
  const WordCase cases[] = {
      {true, false, false, D::None, false, 0, false, "reconnecting"},
      {true, true, true, D::Connect, true, 1, true, "reconnecting"},
      {false, false, false, D::None, false, 0, false, "disconnected"},
      {false, true, false, D::None, true, 1, false, "connected"},
      {false, true, false, D::None, false, -1, false, "connected"},  // internet state not 0
      {false, true, false, D::None, false, 0, false, "connecting"},
      {false, true, true, D::Connect, true, 1, false, "connected"},  // helper back end
      {false, true, true, D::Connect, false, 0, false, "connecting"},
      {false, true, true, D::Connect, true, 1, true, "connecting"},  // packet tunnel while busy
      // The running action's direction decides while it runs:
      {false, false, true, D::Connect, false, 0, false, "connecting"},
      {false, false, true, D::Disconnect, false, 0, false, "disconnecting"},
      {false, true, true, D::Disconnect, true, 1, false, "disconnecting"},
  };
  for (const WordCase& c : cases) {
    StatusInputs in{c.reconnecting, c.tunnelUp, c.busy,        c.direction,
                    c.isConnected,  c.internet, c.packetTunnel};
    EXPECT_EQ(statusWordFor(in).toStdString(), c.word)
        << c.reconnecting << c.tunnelUp << c.busy << int(c.direction) << c.isConnected << c.internet
        << c.packetTunnel;
  }
}

// The status-text keys

TEST(StatusTextKeys, Cascade) {
  // The keys run from the most specific to the bare status word. Their order is part of the
  // contract, because the lookup takes the first one that has a translation.
  struct Case {
    bool global, proxy, ext;
    QStringList keys;
  };
  // The mode's own key comes first in each row. Global mode replaces the split keys, and in the
  // second row proxy and ext are both set, which shows that the proxy key wins over the extension
  // key.
  const Case cases[] = {
      {true,
       false,
       false,
       {"connected_mode_x", "connected_global_tun", "connected_global", "connected"}},
      {false,
       true,
       true,
       {"connected_mode_x", "connected_split_proxy", "connected_split", "connected"}},
      {false,
       false,
       true,
       {"connected_mode_x", "connected_split_net_ext", "connected_split", "connected"}},
  };
  for (const Case& c : cases) {
    StatusKeyInputs in{QStringLiteral("connected"), QStringLiteral("mode_x"), c.global, c.proxy,
                       c.ext};
    EXPECT_EQ(statusTextKeys(in), c.keys);
  }
}

// The tap guard

TEST(TapGuard, Decisions) {
  // These records carry an allowance only. Plan time reaches decideTap separately through the left
  // column, so no end time is needed here.
  UserRecord withData;
  withData.flow = 5000.0;
  UserRecord noData;
  noData.flow = 0.0;
  struct Case {
    bool signedIn;
    const UserRecord* user;
    std::chrono::milliseconds left;
    // Milliseconds since the last toggle ended. The limit is inclusive: 100 is dropped and 101
    // passes.
    qint64 sinceToggle;
    TapOutcome outcome;
  };
  // A signed-in user is not checked for time or data, so the first row toggles with no record and
  // 0 ms left; the debounce still applies to them. A guest needs at least a second of plan time,
  // so 999 ms brings the guest offer, and data is looked at only after that.
  const Case cases[] = {
      {true, nullptr, 0ms, 500, TapOutcome::Toggle},
      {true, &noData, 0ms, 100, TapOutcome::Debounced},
      {false, &withData, 2s, 101, TapOutcome::Toggle},
      {false, &withData, 999ms, 500, TapOutcome::OfferGuest},
      {false, nullptr, 10s, 500, TapOutcome::OfferGuest},
      {false, &noData, 10s, 500, TapOutcome::AccountRequired},  // plan time but "0 B"
  };
  for (const Case& c : cases)
    EXPECT_EQ(decideTap({c.signedIn, c.user, c.left, c.sinceToggle}), c.outcome)
        << c.signedIn << c.left.count() << c.sinceToggle;
}

// The screen's state against a scripted connection

class ScriptedConnection : public HomeConnection {
 public:
  // Tests write these fields directly. A write is silent, so a test that wants the screen to react
  // has to emit changed() afterwards.
  bool up = false, connectedFlag = false, reconnect = false, global = false, failDisconnect = false;
  int internet = 0;
  bool node = true;
  // "0" is the answer for a successful connect, other text is a refusal code, and nullopt means
  // that no answer came.
  std::optional<QString> connectCode = QStringLiteral("0");
  QString lastError;
  // When set, connect() logs its call and then parks on the release event until the test sets it,
  // which keeps the action running for as long as the test needs.
  bool holdConnect = false;
  std::unique_ptr<AsyncEvent> release = std::make_unique<AsyncEvent>();
  // Logs the calls in the order they arrive, so one list comparison checks both which steps ran
  // and their sequence.
  QStringList calls;

  bool tunnelUp() const override { return up; }
  int internetState() const override { return internet; }
  bool isConnected() const override { return connectedFlag; }
  bool reconnecting() const override { return reconnect; }
  bool isGlobalMode() const override { return global; }
  bool usesProxy() const override { return false; }
  // Together with the word "disconnected" this yields keys such as
  // "disconnected_split_tun_domain_excluded", which StatusTextTakesTheFirstKeyThatExists relies
  // on.
  QString routingModeTextKey() const override {
    return QStringLiteral("split_tun_domain_excluded");
  }
  bool disconnectOnInternetFailure() const override { return failDisconnect; }
  QCoro::Task<> refreshOnResume() override {
    calls << "resume status";
    co_return;
  }
  QString lastErrorCode() const override { return lastError; }
  bool hasSelectedNode() const override { return node; }
  std::optional<QString> selectedNodeText() const override { return QStringLiteral("n1|free"); }
  // Both flags are cleared before the signal, because listeners read the state from inside
  // changed() and must already see the tunnel down.
  QCoro::Task<> disconnect() override {
    calls << "disconnect";
    up = false;
    connectedFlag = false;
    Q_EMIT changed();
    co_return;
  }
  QCoro::Task<> refreshUserStatus(std::optional<QString> nodeText) override {
    calls << "refresh " + nodeText.value_or(QString());
    co_return;
  }
  QCoro::Task<> prepare() override {
    calls << "prepare";
    co_return;
  }
  QCoro::Task<std::optional<QString>> connect() override {
    calls << "connect";
    if (holdConnect) co_await release->wait();
    if (connectCode && *connectCode == QLatin1String("0")) {
      up = true;
      // With failDisconnect set, the tunnel comes up but isConnected() stays false. The action is
      // then left waiting for the verification until the test changes the flags itself.
      connectedFlag = internet >= 0 && !failDisconnect;
      Q_EMIT changed();
    } else {
      // A missing answer leaves an empty code behind, and the screen is expected to show that as
      // "N/A".
      lastError = connectCode.value_or(QString());
    }
    co_return connectCode;
  }
  QCoro::Task<> periodicRefresh() override {
    calls << "periodic";
    co_return;
  }
  bool accessError = false, accessFixedByRecheck = false;
  bool hasAccessError() const override { return accessError; }
  QString accessCode() const override { return QStringLiteral("2000"); }
  // The recheck can clear the error or leave it standing. This lets a test tell a passing failure
  // from a lasting one by setting accessFixedByRecheck.
  QCoro::Task<> initAccess() override {
    calls << "access";
    if (accessFixedByRecheck) accessError = false;
    co_return;
  }
};

// Notes each prompt in order and answers at once with a fixed result, so no test has to close a
// dialog. Arguments that matter are folded into the recorded text.
class RecordingPrompts : public HomePrompts {
 public:
  QStringList shown;
  QStringList wordsAtPrompt;  // the screen's status word and busy mark while a prompt is up
  // The context may be gone or may be something other than the home screen, such as the plan-time
  // tile. The cast then gives null and nothing is noted.
  void noteScreen(const QPointer<QObject>& context) {
    if (auto* home = qobject_cast<HomeScreenState*>(context.data()))
      wordsAtPrompt << home->statusWord() + (home->busy() ? " busy" : "");
  }
  void showConnectionError(QObject*, const QString& code) override { shown << "error " + code; }
  void showAccessError(QObject*, const QString& code) override { shown << "access " + code; }
  QCoro::Task<bool> showNoLocation(QPointer<QObject> context) override {
    shown << "no location";
    noteScreen(context);
    co_return false;
  }
  QCoro::Task<QVariant> showPlanExpired(QPointer<QObject> context, bool signedIn) override {
    // The bool is formatted as a number, so a signed-in user gives "plan expired 1". The guest
    // offer below marks its connectAfter argument the same way.
    shown << QStringLiteral("plan expired %1").arg(signedIn);
    noteScreen(context);
    co_return QVariant();
  }
  QCoro::Task<> showAccountRequired(QPointer<QObject>) override {
    shown << "account required";
    co_return;
  }
  QCoro::Task<> offerGuestMode(QPointer<QObject>, bool connectAfter) override {
    shown << QStringLiteral("guest offer %1").arg(connectAfter);
    co_return;
  }
  void openRoute(QObject*, const QString& route, const QVariantMap&) override {
    shown << "route " + route;
  }
  void pushRoute(QObject*, const QString& route, const QVariantMap&) override {
    shown << "push " + route;
  }
};

// A user model whose answers come straight from its fields. Refreshing returns the record without
// altering it or emitting a signal, so only the test decides when the user's state changes.
class TestUserModel : public UserModel {
 public:
  std::optional<UserRecord> record;
  bool signedIn = false;
  QList<qint64> refreshAges;  // the freshness window of each status refresh (ms)
  std::optional<QDateTime> nextCheckIn;
  int checkInRefreshes = 0;
  QCoro::Task<UserRecord> refreshStatus(StatusRefreshOptions options) override {
    // A refresh asked for without an age limit is recorded as -1, which keeps it distinct from a
    // real limit of 0 ms.
    refreshAges << (options.maxAge ? options.maxAge->count() : -1);
    co_return record.value_or(UserRecord());
  }
  std::optional<QDateTime> nextCheckInTime() const override { return nextCheckIn; }
  QCoro::Task<> refreshCheckInStatus() override {
    ++checkInRefreshes;
    co_return;
  }
  // Points into the record held here, so a test can edit the record in place and the next read
  // sees it. Observers are told only when the test emits changed().
  const UserRecord* currentUser() const override { return record ? &*record : nullptr; }
  bool isSignedIn() const override { return signedIn; }
  Milliseconds remainingPlanTime() const override {
    // The qualifier is needed: this method has the same name as the free function and hides it, so
    // an unqualified call would not reach it.
    const auto left = app::remainingPlanTime(currentUser(), app::clock().now());
    // Less than a full second counts as no time at all. With 500 ms left this returns 0, and a tap
    // by a guest then brings the guest offer.
    return left < std::chrono::seconds(1) ? Milliseconds(0) : left;
  }
};

// Puts a scripted connection, recorded prompts and an in-memory user model behind the home screen,
// while the clock stays under the test's control. The raw pointers are for the test's access;
// ownership lies with the locator and the state provider.
class HomeStateTest : public shelltest::ShellWorld {
 protected:
  void SetUp() override {
    ShellWorld::SetUp();
    auto c = std::make_shared<ScriptedConnection>();
    connection = c.get();
    ServiceLocator::instance().registerSingleton<HomeConnection>(c);
    auto p = std::make_shared<RecordingPrompts>();
    prompts = p.get();
    ServiceLocator::instance().registerSingleton<HomePrompts>(p);
    // The pointer to the model is captured when the factory runs, since the provider creates the
    // model itself and takes ownership of it.
    StateProvider<UserModel>::setFactory([this] {
      auto u = std::make_unique<TestUserModel>();
      users = u.get();
      return u;
    });
    // Asking for the model here makes the factory run during set-up. Without it users would still
    // be null when a test body first writes to it.
    userModel();
  }
  void TearDown() override {
    // The screen goes before the services it listens to and calls into are torn down.
    state.reset();
    ShellWorld::TearDown();
  }
  // Makes by hand the two calls that the QML engine makes around setting an object's properties.
  // The screen built by an earlier call is destroyed here, so a reference taken from that call
  // must no longer be used.
  HomeScreenState& mount() {
    state = std::make_unique<HomeScreenState>();
    state->classBegin();
    state->componentComplete();
    return *state;
  }
  // Replaces the whole record: three days of plan time and unlimited data. Tests change single
  // fields after calling it, since calling it again would undo their changes. It emits no signal.
  void signInWithPlan() {
    users->signedIn = true;
    UserRecord u;
    u.endTime = clock->now().addDays(3);
    u.flow = std::nullopt;
    users->record = u;
  }
  // A tap of a signed-in user with plan time whose connect waits for the internet verification
  // (a failure disconnects); the tunnel is up, the verification not answered yet.
  HomeScreenState& tapAwaitingTheVerification() {
    signInWithPlan();
    // This makes the scripted connect() succeed without reporting isConnected(), so the tapped
    // action stays busy after the tunnel is up.
    connection->failDisconnect = true;
    HomeScreenState& home = mount();
    settle(1s);
    home.onConnectPressed();
    return home;
  }

  ScriptedConnection* connection = nullptr;
  RecordingPrompts* prompts = nullptr;
  TestUserModel* users = nullptr;
  std::unique_ptr<HomeScreenState> state;
};

TEST_F(HomeStateTest, TwoTapsEightyMillisecondsApartStartOneToggle) {
  signInWithPlan();
  // Holding the connect keeps the first toggle running across the second tap. Otherwise the
  // scripted calls would finish at once and the test would meet the debounce instead.
  connection->holdConnect = true;
  HomeScreenState& home = mount();
  settle(1s);
  home.onConnectPressed();
  settle(80ms);
  home.onConnectPressed();
  EXPECT_EQ(home.toggleCount(), 1) << "a tap while the toggle runs does nothing";
  EXPECT_EQ(home.statusWord(), "connecting");
  connection->release->set();
  settle();
  EXPECT_EQ(home.statusWord(), "connected");
  // Each step appears once and in this order: the user's status is refreshed for the chosen node,
  // then the connection is prepared, then opened. A second toggle would have repeated them.
  EXPECT_EQ(connection->calls, QStringList({"refresh n1|free", "prepare", "connect"}));

  // A tap within 100 ms of the end of the last toggle is dropped; a later one disconnects.
  home.onConnectPressed();
  EXPECT_EQ(home.toggleCount(), 1);
  // 101 ms is the first value past the debounce, the same edge as in the tap guard's table. No
  // time has passed since the dropped tap, so this wait is counted from the end of the toggle.
  settle(101ms);
  home.onConnectPressed();
  settle();
  EXPECT_EQ(home.toggleCount(), 2);
  EXPECT_EQ(home.statusWord(), "disconnected");
  EXPECT_EQ(connection->calls.last(), "disconnect");
}

TEST_F(HomeStateTest, GuestWithPlanTimeButNoTrafficGetsTheAccountPrompt) {
  UserRecord guest;
  // An hour of plan time gets the guest past the time check, so the empty allowance alone decides
  // the outcome.
  guest.endTime = clock->now().addSecs(3600);
  guest.flow = 0.0;  // remainingTrafficText gives "0 B"
  users->record = guest;
  HomeScreenState& home = mount();
  settle(1s);
  home.onConnectPressed();
  settle();
  EXPECT_EQ(prompts->shown, QStringList({"account required"}));
  EXPECT_EQ(home.toggleCount(), 0);

  // Without plan time the guest offer comes instead, with the connect after it.
  users->record->endTime = clock->now().addMSecs(500);
  // 500 ms left counts as none. The allowance is still 0 here, so the guest offer also shows that
  // time is judged before data.
  home.onConnectPressed();
  settle();
  EXPECT_EQ(prompts->shown.last(), "guest offer 1");
  EXPECT_EQ(home.toggleCount(), 0);
}

TEST_F(HomeStateTest, StatusWordFollowsTheConnectWhileTheTunnelIsDown) {
  signInWithPlan();
  connection->holdConnect = true;
  HomeScreenState& home = mount();
  settle(1s);
  // Keeps only changes of the word. The signal may come several times with the same word, and
  // those repeats are not what the test is about.
  QStringList words;
  QObject::connect(&home, &HomeScreenState::statusChanged, [&] {
    if (words.isEmpty() || words.last() != home.statusWord()) words << home.statusWord();
  });
  home.onConnectPressed();
  // A notification while connecting (tunnel still down) keeps "connecting".
  connection->internet = -1;
  Q_EMIT connection->changed();
  EXPECT_EQ(home.statusWord(), "connecting");
  // Back to 0, because the scripted connect() reports isConnected() only when the internet state
  // is not negative.
  connection->internet = 0;
  connection->release->set();
  settle();
  EXPECT_EQ(words, QStringList({"connecting", "connected"}));
}

// Runs the connect action against each reason to stop it or let it through, and compares the
// prompts, the final word and the screen's state at the moment of the prompt.
TEST_F(HomeStateTest, ConnectChecks) {
  struct Case {
    const char* name;
    // resolved decides whether the plan is checked at all: the second row has used-up plan time
    // like the first, yet connects because no host has been resolved.
    bool resolved, node;
    std::optional<QString> code;
    bool planLeft;
    QStringList prompts;
    QString word;
    // noteScreen appends " busy" while an action runs, so a bare "disconnected" proves that the
    // action was over before the prompt came up. Error prompts and pushed routes do not note the
    // screen, which is why their rows are empty.
    QStringList wordsAtPrompt;  // while the plan or location prompt is up the action has ended
  };
  const Case cases[] = {
      {"plan used up",
       true,
       true,
       QStringLiteral("0"),
       false,
       {"plan expired 1"},
       "disconnected",
       {"disconnected"}},
      {"no host: no plan check",
       false,
       true,
       QStringLiteral("0"),
       false,
       {"push topSites"},
       "connected",
       {}},
      {"selection without node",
       true,
       false,
       QStringLiteral("0"),
       true,
       {"no location"},
       "disconnected",
       {"disconnected"}},
      {"refused", true, true, QStringLiteral("2007"), true, {"error 2007"}, "disconnected", {}},
      {"no answer", true, true, std::nullopt, true, {"error N/A"}, "disconnected", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One connection serves all rows, so what the previous row left behind has to be undone. The
    // second row, for example, ends with the tunnel up.
    connection->up = false;
    connection->connectedFlag = false;
    connection->internet = 0;
    connection->lastError.clear();
    connection->node = c.node;
    connection->connectCode = c.code;
    app::service<HostState>().domainsResolved = c.resolved;
    prompts->shown.clear();
    prompts->wordsAtPrompt.clear();
    signInWithPlan();
    // One millisecond in the past is the smallest step that makes the plan used up.
    if (!c.planLeft) users->record->endTime = clock->now().addMSecs(-1);
    HomeScreenState& home = mount();
    settle(1s);
    home.onConnectPressed();
    settle();
    EXPECT_EQ(prompts->shown, c.prompts);
    EXPECT_EQ(prompts->wordsAtPrompt, c.wordsAtPrompt);
    EXPECT_EQ(home.statusWord(), c.word);
    EXPECT_FALSE(home.busy());
  }
}

// A verification that never answers must not keep the action busy for good.
TEST_F(HomeStateTest, InternetWaitIsBounded) {
  HomeScreenState& home = tapAwaitingTheVerification();
  settle(10s);
  EXPECT_TRUE(home.busy()) << "still waiting for the verification";
  // The 10 s above already count, so this step carries the wait safely past its limit. The action
  // then ends with an error although the connect itself returned "0".
  settle(HomeScreenState::kInternetWaitLimit);
  EXPECT_FALSE(home.busy());
  EXPECT_EQ(prompts->shown, QStringList({"error N/A"}));
}

TEST_F(HomeStateTest, TheConnectEndsWhenTheVerificationAnswers) {
  HomeScreenState& home = tapAwaitingTheVerification();
  settle(120ms);
  ASSERT_TRUE(home.busy());
  EXPECT_EQ(home.statusWord(), "connecting");
  // The verification answers: the action ends with it, not at a later look.
  connection->internet = 1;
  connection->connectedFlag = true;
  // Taken before the signal. settle() without a duration handles pending work but leaves the clock
  // alone, so the equal time below proves that the signal ended the wait and not a timer that
  // polls.
  const qint64 answeredAt = app::clock().monotonicMs();
  Q_EMIT connection->changed();
  settle();
  EXPECT_FALSE(home.busy());
  EXPECT_EQ(home.statusWord(), "connected");
  EXPECT_EQ(app::clock().monotonicMs(), answeredAt);
  EXPECT_EQ(prompts->shown, QStringList({"push topSites"})) << "a connect that succeeded";
}

// The failure arrives as two notifications: first the verification fails with the tunnel still up,
// then the tunnel goes down. The error must be shown once for the pair.
TEST_F(HomeStateTest, FailedVerificationDisconnectShowsTheErrorOnce) {
  signInWithPlan();
  connection->up = true;
  connection->connectedFlag = true;
  connection->failDisconnect = true;
  connection->internet = 1;
  HomeScreenState& home = mount();
  EXPECT_EQ(home.statusWord(), "connected");
  connection->internet = -1;
  connection->connectedFlag = false;
  Q_EMIT connection->changed();
  EXPECT_FALSE(home.internetUnverified()) << "no badge when a failure disconnects";
  connection->up = false;
  Q_EMIT connection->changed();
  EXPECT_EQ(prompts->shown, QStringList({"error N/A"}));
  EXPECT_EQ(home.statusWord(), "disconnected");
}

TEST_F(HomeStateTest, RefreshEverySixtySecondsWhileConnected) {
  signInWithPlan();
  connection->up = true;
  connection->connectedFlag = true;
  connection->internet = 1;
  mount();
  // Long enough for the ticks at 60 s and 120 s but not for a third.
  settle(121s);
  EXPECT_EQ(connection->calls.count("periodic"), 2);
  connection->up = false;
  connection->connectedFlag = false;
  Q_EMIT connection->changed();
  // Two more ticks would fall into this span if the timer had kept running after the disconnect.
  settle(120s);
  EXPECT_EQ(connection->calls.count("periodic"), 2) << "no refresh while disconnected";
}

TEST_F(HomeStateTest, StatusTextTakesTheFirstKeyThatExists) {
  HomeScreenState& home = mount();
  ASSERT_EQ(home.statusWord(), "disconnected");
  // The substitute table has to be filed under the language in use, or the lookup would not find
  // its entries.
  const QString language = app::service<LocaleModel>().language();
  // Looks the screen's keys up in a small table of the test's own instead of the shipped one. The
  // lookup holds only a pointer to the local tables, so it must not be kept beyond this call.
  const auto lookupIn = [&](TranslationTable table) {
    TranslationTables tables{{language, std::move(table)}};
    LocaleModel::Lookup lookup;
    lookup.table = &tables;
    return app::service<LocaleModel>().translateFirst(home.statusTextKeys(), lookup);
  };
  EXPECT_EQ(lookupIn({}), "disconnected") << "no key: the bare word";
  // Both entries match, and the longer key wins because the screen lists it earlier. The next
  // check does the same one level further down, where the full routing mode beats "split_tun".
  EXPECT_EQ(lookupIn({{"disconnected", "off"}, {"disconnected_split", "split off"}}), "split off");
  EXPECT_EQ(lookupIn({{"disconnected_split_tun", "tun off"},
                      {"disconnected_split_tun_domain_excluded", "mode off"}}),
            "mode off");
  EXPECT_EQ(home.statusText(), app::service<LocaleModel>().translate("disconnected"))
      << "the shipped table";
}

}  // namespace

namespace {

// Goes through the loaded page instead of a screen state built by hand, so it also covers the
// bindings between the state, the text and the button.
TEST_F(HomeStateTest, HomePageShowsTheStatusAndConnectsOnATap) {
  signInWithPlan();
  // Keeps the connect from finishing, so that the "connecting" text can be read and captured.
  connection->holdConnect = true;
  ASSERT_NE(loadRoot(), nullptr);
  settle();
  ASSERT_NE(shown("homeScreen"), nullptr);
  const auto text = [](const char* key) {
    return app::service<LocaleModel>().translate(QString::fromLatin1(key));
  };
  EXPECT_EQ(textOf("homeStatusText"), text("disconnected"));
  harness->savePng("app.screens", "home_disconnected");
  settle(1s);
  ASSERT_TRUE(clickShown("connectButton"));
  EXPECT_EQ(textOf("homeStatusText"), text("connecting"));
  harness->savePng("app.screens", "home_connecting");
  connection->release->set();
  settle();
  EXPECT_EQ(textOf("homeStatusText"), text("connected"));
  harness->savePng("app.screens", "home_connected");
  EXPECT_EQ(connection->calls, QStringList({"refresh n1|free", "prepare", "connect"}));
  EXPECT_TRUE(harness->warningText().isEmpty()) << harness->warningText().toStdString();
}

// The connect control in every theme, routing mode, tunnel state and focus: its middle (the
// power icon) stands out from the ring's background and the ring's leftmost dash is whole.
// With focus the background is the theme's focus colour, never an accent that would swallow
// the icon and the ring drawn in it.
TEST_F(HomeStateTest, TheConnectControlIsVisibleInEveryThemeStateAndFocus) {
  signInWithPlan();
  ASSERT_NE(loadRoot(), nullptr);
  settle();
  ASSERT_NE(shown("homeScreen"), nullptr);
  QQuickItem* button = shown("connectButton");
  QQuickItem* ring = shown("connectRing");
  ASSERT_TRUE(button && ring);
  // Three themes, two routing modes, two tunnel states and two focus states give 24 pictures, each
  // saved under a name made of its four values.
  for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
    app::applyBrandTheme(QString::fromLatin1(brand));
    for (const bool global : {false, true}) {
      connection->global = global;
      for (const bool up : {false, true}) {
        connection->up = up;
        connection->connectedFlag = up;
        Q_EMIT connection->changed();
        settle();
        // Focus is given first and taken away second, so the unfocused picture shows a control
        // that has really lost focus and not one that never had it.
        for (const bool focused : {true, false}) {
          if (focused)
            button->forceActiveFocus();
          else
            button->setFocus(false);
          settle();
          const QString name = QStringLiteral("home_%1_%2_%3_%4")
                                   .arg(brand, global ? "global" : "split", up ? "up" : "down",
                                        focused ? "focused" : "unfocused");
          SCOPED_TRACE(name.toStdString());
          ASSERT_EQ(button->hasActiveFocus(), focused);
          // The ring has 30 dashes with the tunnel up and 12 with it down. Checking this before
          // the capture ensures that the picture shows the state in its name.
          ASSERT_EQ(ring->property("dashCount").toInt(), up ? 30 : 12);
          const QImage shot = harness->capture();
          // The shape is read from the live item after the page has settled, so the pixel checks
          // follow the ring's actual place, stroke and angle instead of fixed coordinates.
          const testsupport::ConnectRingShape shape{
              QRectF(ring->mapToScene(QPointF(0, 0)), QSizeF(ring->width(), ring->height())),
              ring->property("strokeWidth").toDouble(), ring->property("dashCount").toInt(),
              ring->property("angle").toDouble()};
          EXPECT_GT(testsupport::middlePixelsApart(shot, shape), 100)
              << "the power icon stands out from the ring's background";
          // An empty text means that the dash is whole; otherwise the text itself becomes the
          // failure message.
          EXPECT_EQ(testsupport::leftmostDashGap(shot, shape), QString());
          shot.save(QDir(testsupport::testOutputDir("app.screens")).filePath(name + ".png"));
        }
      }
    }
  }
  app::applyBrandTheme(QStringLiteral("quorvane"));
  EXPECT_TRUE(harness->warningText().isEmpty()) << harness->warningText().toStdString();
}

// The status cards: the plan-time tile, the check-in card and the share card in a row of equal
// cards in the default theme, the check-in above the share card in a column at the side in the
// others; pressing the share card opens the share page.
TEST_F(HomeStateTest, TheShareCardStandsWithTheStatusCardsInEveryTheme) {
  app::registerContentViews();
  app::service<app::AppRouter>().registerView(
      QStringLiteral("ShareHomeCard"),
      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Content/ShareHomeCard.qml")));
  app::service<app::AppRouter>().registerView(
      QStringLiteral("CheckInButton"),
      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/AccountCentre/CheckInButton.qml")));
  signInWithPlan();
  ASSERT_NE(loadRoot(), nullptr);
  settle();
  for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
    SCOPED_TRACE(brand);
    app::applyBrandTheme(QString::fromLatin1(brand));
    settle();
    QQuickItem* row = shown("homeStatusRow");
    QQuickItem* card = shown("shareHomeCard");
    QQuickItem* checkIn = shown("checkInButton");
    ASSERT_TRUE(row && card && checkIn);
    // Both cards are mapped into the row's coordinates, so the comparisons hold wherever the row
    // stands on the page and however deeply the cards are nested.
    const QRectF inRow = card->mapRectToItem(row, QRectF(0, 0, card->width(), card->height()));
    const QRectF checkInRow =
        checkIn->mapRectToItem(row, QRectF(0, 0, checkIn->width(), checkIn->height()));
    // Three equal cards with two gaps of 10 between them. In a row 620 wide each card is 200, the
    // second starts at 210 and the third at 420.
    const double third = (row->width() - 20) / 3;
    if (QString(brand) == "quorvane") {
      EXPECT_NEAR(checkInRow.left(), third + 10, 1) << "the check-in is the second of three";
      EXPECT_NEAR(inRow.left(), 2 * third + 20, 1) << "the share card the third";
      EXPECT_NEAR(inRow.width(), third, 1);
      EXPECT_NEAR(checkInRow.width(), third, 1);
    } else {
      EXPECT_NEAR(inRow.right(), row->width(), 1) << "at the side";
      EXPECT_NEAR(checkInRow.right(), row->width(), 1);
      EXPECT_LE(checkInRow.bottom(), inRow.top()) << "the check-in above the share card";
    }
    EXPECT_LE(std::max(inRow.bottom(), checkInRow.bottom()), row->height() + 0.5);
    harness->savePng("app.screens", QStringLiteral("home_cards_%1").arg(brand));
  }
  // The press is tested in the default theme, which also leaves that theme in place at the end.
  app::applyBrandTheme(QStringLiteral("quorvane"));
  settle();
  ASSERT_TRUE(clickShown("shareHomeCard"));
  settle();
  EXPECT_EQ(app::service<app::AppRouter>().currentPath(), "/share");
  EXPECT_TRUE(harness->warningText().isEmpty()) << harness->warningText().toStdString();
}

}  // namespace

// The plan-time tile

#include "app/core/secure_store.h"
#include "app/core/service_locator.h"
#include "app/screens/home/plan_time_tile.h"
#include "platform/keychain/memory_store.h"
#include "platform/keychain/secure_store.h"

namespace {

// Adds the tile and an in-memory secure store to the home fixture. The store belongs to the
// fixture and not to the tile, so a second tile within a test finds what the first one saved.
class PlanTimeTileTest : public HomeStateTest {
 protected:
  void SetUp() override {
    HomeStateTest::SetUp();
    // The factory captures the fixture and hands out the same store on each call. TearDown clears
    // it again, because it would otherwise outlive the object it points to.
    platform::setSecureStoreFactory([this](const platform::KeychainOptions&) { return secure; });
    ServiceLocator::instance().registerSingleton<SecureStoreOptions>(makeSecureStoreOptions());
  }
  PlanTimeTileState& place() {
    tile = std::make_unique<PlanTimeTileState>();
    tile->classBegin();
    tile->componentComplete();
    return *tile;
  }
  void TearDown() override {
    // The tile goes first, while the store's factory and the services it uses are still there.
    tile.reset();
    platform::setSecureStoreFactory({});
    HomeStateTest::TearDown();
  }
  std::unique_ptr<PlanTimeTileState> tile;
  std::shared_ptr<platform::MemorySecureStore> secure =
      std::make_shared<platform::MemorySecureStore>();
};

TEST(PlanTimeFormat, HoursMinutesSeconds) {
  EXPECT_EQ(formatHms(0ms), "0:00:00");
  // The fraction of a second is cut off, not rounded: 59.999 s still reads 59.
  EXPECT_EQ(formatHms(59s + 999ms), "0:00:59");
  // Hours run on past 24 and are not turned into days.
  EXPECT_EQ(formatHms(std::chrono::hours(26) + 3min + 4s), "26:03:04");
}

TEST_F(PlanTimeTileTest, DaysWithAndWithoutTheirPlus) {
  signInWithPlan();
  // Three days and five hours show as 3 with a plus for the part of a day left over; exactly two
  // days, set below, show no plus.
  users->record->endTime = clock->now().addSecs(3 * 86400 + 5 * 3600);
  PlanTimeTileState& t = place();
  // Builds the expected text through the same translation lookup, so the test depends on the
  // number and the plus but not on the wording of a language.
  const auto days = [](const char* n, const char* plus) {
    LocaleModel::Lookup lookup;
    lookup.params = {{"days", n},
                     {"day_unit", app::service<LocaleModel>().translate("day_unit")},
                     {"day_plus", plus}};
    return app::service<LocaleModel>().translateFirst({"days_display_plus", "days_display"},
                                                      lookup);
  };
  EXPECT_EQ(t.timeText(), days("3", "+"));
  // With days on display there is nothing to count by the second, so no ticker runs.
  EXPECT_FALSE(t.tickerRunning());
  users->record->endTime = clock->now().addSecs(2 * 86400);
  Q_EMIT users->changed();
  EXPECT_EQ(t.timeText(), days("2", ""));
  EXPECT_EQ(t.dataText(), kUnlimitedTraffic);
  EXPECT_FALSE(t.dataExhausted());
}

TEST_F(PlanTimeTileTest, LastSecondsCountDownThenPromptOncePerOrderAndDisconnect) {
  signInWithPlan();
  users->record->endTime = clock->now().addSecs(59);
  users->record->oid = QStringLiteral("order-7");
  connection->up = true;
  app::service<HostState>().domainsResolved = true;
  PlanTimeTileState& t = place();
  EXPECT_EQ(t.timeText(), "0:00:59");
  settle(1s);
  EXPECT_EQ(t.timeText(), "0:00:58");
  settle(58s);
  EXPECT_EQ(t.timeText(), "0:00:00");
  EXPECT_TRUE(t.timeExpired());
  EXPECT_FALSE(t.tickerRunning());
  // The disconnect comes as soon as the time reaches zero and does not wait for the prompt.
  EXPECT_EQ(connection->calls, QStringList({"disconnect"}));
  EXPECT_TRUE(prompts->shown.isEmpty()) << "the prompt waits 350 ms";
  // Each round of the condition moves the clock on by 50 ms, so the delay of 350 ms passes over
  // several rounds. The 5000 only limits the whole wait.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        settle(50ms);
        return !prompts->shown.isEmpty();
      },
      5000));
  EXPECT_EQ(prompts->shown, QStringList({"plan expired 1"}));
  // The same order is not prompted again, also after a new tile.
  ASSERT_TRUE(testsupport::waitFor([&] { return !t.promptInProgress(); }, 5000))
      << "the order is stored";
  tile.reset();
  PlanTimeTileState& again = place();
  // promptDecisions() also rises when the tile decides against a prompt. Waiting for it shows that
  // the decision was really made; otherwise an empty result could just mean that it was still
  // pending.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        settle(100ms);
        return again.promptDecisions() == 1;
      },
      5000));
  // A further second leaves room for the 350 ms delay, so a prompt that was wrongly scheduled
  // would show up in the count below.
  settle(1s);
  EXPECT_TRUE(again.timeExpired());
  EXPECT_EQ(prompts->shown.size(), 1);
}

// The tile opens on the resource that has run out: data first, then, after the record changes,
// time. A press on the tile can still switch to the other one.
TEST_F(PlanTimeTileTest, ShowsWhicheverResourceRanOut) {
  signInWithPlan();
  users->record->flow = 0.0;  // data used up while time remains
  PlanTimeTileState& t = place();
  EXPECT_TRUE(t.dataExhausted());
  EXPECT_TRUE(t.showData());
  EXPECT_EQ(t.dataText(), kZeroTraffic);
  users->record->flow = 1.0e9;
  users->record->endTime = clock->now().addSecs(-5);  // time ran out, data left
  Q_EMIT users->changed();
  EXPECT_FALSE(t.showData());
  EXPECT_TRUE(t.timeExpired());
  // 1.0e9 / 1048576 is about 953.67, which rounds to 954.
  EXPECT_EQ(t.dataText(), "954 MB");
  t.toggle();
  EXPECT_TRUE(t.showData());
}

TEST_F(PlanTimeTileTest, NoRecordIsZeroAndRedWithoutPrompt) {
  PlanTimeTileState& t = place();
  // Longer than the prompt's delay of 350 ms, so the empty list below means that no prompt was
  // scheduled.
  settle(1s);
  EXPECT_EQ(t.timeText(), "0:00:00");
  EXPECT_EQ(t.dataText(), kZeroTraffic);
  EXPECT_TRUE(t.timeExpired());
  EXPECT_TRUE(t.dataExhausted());
  EXPECT_TRUE(prompts->shown.isEmpty());
}

}  // namespace

namespace {

TEST_F(HomeStateTest, WithoutGuestModeTheTapOpensTheAccountPromptAtOnce) {
  // Dropping the recorder lets the shell's prompts answer, so real dialogs can be counted. From
  // here on prompts must not be read, since the locator may have held the last owner of that
  // object.
  ServiceLocator::instance().forget<HomePrompts>();  // the shell's own prompts
  loadRoot();
  settle();
  HomeScreenState& home = mount();
  settle(1s);
  // Measured before the tap, so the check counts only what the tap opens.
  const int before = dialogCount();
  home.onConnectPressed();
  settle();
  ASSERT_EQ(dialogCount(), before + 1) << "one dialog, no busy dialog before it";
  EXPECT_EQ(topDialog()->pageProperties().value("title").toString(),
            app::service<LocaleModel>().translate("account_required_title"));
  EXPECT_EQ(home.toggleCount(), 0);
}

}  // namespace

namespace {

TEST_F(HomeStateTest, TheToolbarLoginOffersGuestModeWithoutAConnect) {
  ASSERT_NE(loadRoot(), nullptr);
  settle();
  ASSERT_TRUE(clickShown("homeLoginButton"));
  settle();
  // The 0 is connectAfter: signing in from the toolbar asks for no connect, whereas a tap on the
  // connect button records "guest offer 1".
  EXPECT_EQ(prompts->shown, QStringList({"guest offer 0"}));
  signInWithPlan();
  Q_EMIT users->changed();
  settle();
  harness->capture();
  EXPECT_EQ(shown("homeLoginButton"), nullptr) << "no login control once signed in";
}

}  // namespace

namespace {

TEST_F(HomeStateTest, ExpiryNoticeForAPaidPlanWithinAWeek) {
  struct Case {
    const char* type;
    qint64 secondsLeft;
    bool shown;
  };
  // The notice needs both a paid type and an end within a week. Eight days are too far off, and a
  // free plan gets no notice even with a single day left.
  for (const Case& c : {Case{"regular", 3 * 86400 + 100, true}, Case{"vip", 100, true},
                        Case{"regular", 8 * 86400, false}, Case{"free", 86400, false}}) {
    signInWithPlan();
    users->record->type = c.type;
    users->record->endTime = clock->now().addSecs(c.secondsLeft);
    HomeScreenState& home = mount();
    home.showExpiryNotice();
    EXPECT_EQ(!home.expiryNotice().isEmpty(), c.shown) << c.type << " " << c.secondsLeft;
    if (c.shown) {
      LocaleModel::Lookup lookup;
      // Whole days by integer division: 259300 s give 3, and 100 s give 0, which still shows a
      // notice.
      lookup.params = {{"days", QString::number(c.secondsLeft / 86400)}};
      EXPECT_EQ(home.expiryNotice(),
                app::service<LocaleModel>().translate("expiry_notice", lookup));
      settle(10s);
      EXPECT_TRUE(home.expiryNotice().isEmpty()) << "gone after 10 s";
    }
  }
}

}  // namespace

namespace {

// The first half leaves the error in place after the recheck and expects one prompt with its code;
// the second half lets the recheck clear it and expects none.
TEST_F(HomeStateTest, AFailedAccessCheckIsAskedAgainThenShown) {
  connection->accessError = true;
  mount();
  settle();
  EXPECT_EQ(connection->calls, QStringList({"access"}));
  EXPECT_EQ(prompts->shown, QStringList({"access 2000"}));
  state.reset();
  prompts->shown.clear();
  connection->accessFixedByRecheck = true;
  mount();
  settle();
  EXPECT_TRUE(prompts->shown.isEmpty()) << "the second check answered";
}

}  // namespace

namespace {

class PopularSites : public HomeStateTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PopularSites, AfterAConnectUnlessSwitchedOff) {
  const bool wanted = GetParam();
  auto prefs = std::make_shared<PreferenceStore>(std::make_unique<platform::MemoryPreferences>());
  ServiceLocator::instance().registerSingleton(prefs);
  // The lambda has a name on purpose. A coroutine reads a lambda's captures from the closure
  // object, so a temporary closure would be gone if the coroutine continued after a suspension.
  auto set = [&]() -> QCoro::Task<> {
    co_await prefs->setBool(QStringLiteral("showSitesOnConnect"), wanted);
  };
  set();
  signInWithPlan();
  HomeScreenState& home = mount();
  settle(1s);
  home.onConnectPressed();
  settle();
  EXPECT_EQ(home.statusWord(), "connected");
  // The connect must succeed with either setting; only the page pushed after it depends on the
  // preference.
  EXPECT_EQ(prompts->shown, wanted ? QStringList({"push topSites"}) : QStringList())
      << prompts->shown.join(", ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(Preference, PopularSites, ::testing::Bool());

}  // namespace

namespace {

// The resume handler (the application's state became active again).

class HomeResumeTest : public HomeStateTest {
 protected:
  // Registers its own preferences, analytics and advert service after the home fixture is set up
  // and before any screen is mounted, so the screen works with these.
  void SetUp() override {
    HomeStateTest::SetUp();
    prefs = std::make_shared<PreferenceStore>(std::make_unique<platform::MemoryPreferences>());
    ServiceLocator::instance().registerSingleton(prefs);
    sink = std::make_shared<RecordingAnalyticsSink>();
    ServiceLocator::instance().registerSingleton(std::make_shared<AnalyticsService>(sink));
    // The advert service writes straight into the fixture's list through a reference, so a test
    // can compare the requested placements after each resume.
    class RecordingAds : public PopupAdService {
     public:
      explicit RecordingAds(QStringList& a) : ads_(a) {}
      void showPopupAd(QString placement) override { ads_ << placement; }

     private:
      QStringList& ads_;
    };
    ServiceLocator::instance().registerSingleton<PopupAdService>(
        std::make_shared<RecordingAds>(ads));
    app::service<HostState>().domainsResolved = true;
  }
  // Writes a preference and returns only once the event loop has settled, so the caller can rely
  // on the stored value. The named closure outlives the coroutine that uses it.
  void store(const QString& key, const QString& value) {
    auto body = [&]() -> QCoro::Task<> { co_await prefs->setString(key, value); };
    body();
    settle();
  }
  int events(const QString& name) const {
    int n = 0;
    // Each matching call adds 1, since the comparison is a bool. Other kinds of calls that share
    // the name are left out.
    for (const auto& c : sink->calls) n += c.kind == QLatin1String("event") && c.name == name;
    return n;
  }
  std::shared_ptr<PreferenceStore> prefs;
  std::shared_ptr<RecordingAnalyticsSink> sink;
  QStringList ads;
};

TEST_F(HomeResumeTest, TheLaunchTimeIsRenewedOnlyWhenAMinuteOld) {
  struct Case {
    const char* name;
    std::optional<qint64> storedAgoMs;  // none: nothing stored
    bool garbage, renewed;
  };
  // The edge is inclusive: at exactly 60 s the time is renewed. A value that cannot be parsed is
  // treated like a missing one.
  const Case cases[] = {
      {"missing", std::nullopt, false, true},
      {"30 s ago", 30000, false, false},
      {"60 s ago", 60000, false, true},
      {"unreadable", std::nullopt, true, true},
  };
  HomeScreenState& home = mount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Moves the clock on between rows, so a time written for one row cannot equal the current time
    // in the next.
    settle(std::chrono::seconds(100));
    const QString key = QStringLiteral("appLaunchTime");
    QString before;
    if (c.storedAgoMs)
      before = clock->now().addMSecs(-*c.storedAgoMs).toUTC().toString(Qt::ISODateWithMs);
    if (c.garbage) before = QStringLiteral("yesterday");
    if (!before.isEmpty())
      store(key, before);
    else {
      // The row before has left a value behind, so "missing" has to be made true by removing it.
      auto drop = [&]() -> QCoro::Task<> { co_await prefs->remove(key); };
      drop();
      settle();
    }
    home.onResumed();
    settle();
    const QString after = prefs->getString(key).value_or(QString());
    if (c.renewed)
      EXPECT_EQ(QDateTime::fromString(after, Qt::ISODateWithMs), clock->now());
    else
      EXPECT_EQ(after, before);
  }
  // One event for each of the four resumes, whether the launch time was renewed or not.
  EXPECT_EQ(events("app_open"), 4);
}

TEST_F(HomeResumeTest, TheWakeUpAdUnlessAnInterstitialTookTheAppAway) {
  HomeScreenState& home = mount();
  auto setInterstitial = [&]() -> QCoro::Task<> {
    const QString key = QStringLiteral("lastInterstitialAdOpened");
    co_await prefs->setBool(key, true);
  };
  setInterstitial();
  settle();
  // The first resume uses up the mark and shows no advert. The second finds it cleared and asks
  // for the "wakeup" placement, so an interstitial holds back one advert and not all later ones.
  home.onResumed();
  settle();
  EXPECT_TRUE(ads.isEmpty());
  EXPECT_EQ(prefs->getBool("lastInterstitialAdOpened"), false) << "the mark is cleared";
  home.onResumed();
  settle();
  EXPECT_EQ(ads, QStringList({"wakeup"}));
}

TEST_F(HomeResumeTest, UsedUpPlanTimeDisconnectsAndRefreshesTheUserSooner) {
  struct Case {
    const char* name;
    bool planLeft;
    QStringList calls;
    // The freshness window in milliseconds: a record up to 5 minutes old will do while time is
    // left, but only 15 seconds once the plan is used up.
    qint64 refreshAge;
  };
  const Case cases[] = {
      {"plan time left", true, {"resume status"}, 300000},
      {"plan time used up", false, {"resume status", "disconnect"}, 15000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signInWithPlan();
    if (!c.planLeft) users->record->endTime = clock->now().addMSecs(-1);
    users->refreshAges.clear();
    // A check-in time one second in the past is what makes the resume refresh the check-in status.
    users->nextCheckIn = clock->now().addSecs(-1);
    users->checkInRefreshes = 0;
    connection->up = true;
    connection->connectedFlag = true;
    connection->internet = 1;
    HomeScreenState& home = mount();
    // Forgets what mounting has called, so the list below holds the resume's own calls. Their
    // order matters: the connection status is refreshed before the decision to disconnect.
    connection->calls.clear();
    home.onResumed();
    settle();
    EXPECT_EQ(connection->calls, c.calls);
    EXPECT_EQ(users->refreshAges, QList<qint64>({c.refreshAge}));
    EXPECT_EQ(users->checkInRefreshes, 1) << "the check-in time has passed";
  }
}

TEST_F(HomeResumeTest, APacketTunnelFoundDownHasItsAccessCheckedAtMostOnceASecond) {
  testsupport::setTunnelCarrier(platform::TunnelCarrier::PacketTunnelExtension);
  HomeScreenState& home = mount();
  connection->calls.clear();
  // Two resumes in a row with no time between them. Both refresh the connection status, but they
  // have to share one access check.
  home.onResumed();
  home.onResumed();
  settle();
  EXPECT_EQ(connection->calls.count("resume status"), 2);
  EXPECT_EQ(connection->calls.count("access"), 1) << "one check while the first is pending";
  settle(std::chrono::seconds(1));
  home.onResumed();
  settle();
  EXPECT_EQ(connection->calls.count("access"), 2);
  // No changed() is emitted, so the resume handler has to ask the connection itself whether the
  // tunnel is up. The second that follows rules out the rate limit as the reason for the missing
  // check.
  connection->up = true;
  settle(std::chrono::seconds(1));
  home.onResumed();
  settle();
  EXPECT_EQ(connection->calls.count("access"), 2) << "not while the tunnel is up";
}

}  // namespace
