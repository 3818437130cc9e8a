// The region test in virtual time, with probes that answer when the test says: concurrent
// probes, the four tiers with their delays and ISP penalty, the pick, the reconnect only when
// the tunnel was up, cancelling, no server, the plan prompts and the background run.

#include "nodes_world.h"

#include "app/core/app_config.h"
#include "app/core/secure_store.h"

#include <gtest/gtest.h>

namespace nodestest {
namespace {

using app::Milliseconds;

// How one node answers its probe.
struct Answer {
  qint64 afterMs = 100;    // when the answer arrives
  qint64 serverDelay = 0;  // the delay it reports
  // When false, the probe reports a failure after afterMs and gives no result.
  bool answers = true;
};

// Probes are coroutines that sleep in virtual time, so clock->advance decides exactly which
// answers have arrived. Each probe takes its plan from `answers` by node id and leaves its trace
// in `started` and maxRunning.
class RegionTest : public NodesWorld {
 protected:
  void SetUp() override {
    NodesWorld::SetUp();
    // The lambda is no coroutine itself: it passes its arguments on to fakeProbe, whose frame
    // keeps them while the probe sleeps.
    makeSignedInState(
        [this](app::NodePtr node, app::ProbeResult onResult, app::ProbeFailure onFailure) {
          return fakeProbe(std::move(node), std::move(onResult), std::move(onFailure));
        });
  }

  QCoro::Task<bool> fakeProbe(app::NodePtr node, app::ProbeResult onResult,
                              app::ProbeFailure onFailure) {
    // Looked up when the probe starts, so a plan must be set before that. An id without a plan
    // gets the defaults: an answer after 100 ms with no delay.
    const Answer a = answers.value(*node->id);
    // Written as id@milliseconds since start(), such as "b@0".
    started << *node->id + QStringLiteral("@") + QString::number(app::clock().nowMs() - t0);
    ++running;
    // Keeps the peak, which equals the number of nodes when no probe waits for another.
    maxRunning = std::max(maxRunning, running);
    co_await app::sleepFor(Milliseconds(a.afterMs));
    --running;
    if (!a.answers) {
      if (onFailure) onFailure(QStringLiteral("refused"));
      co_return false;
    }
    // The delay has to be on the node before onResult, which passes on nothing but the node.
    node->serverDelayMs = a.serverDelay;
    onResult(node);
    co_return true;
  }

  app::NodePtr node(const char* id, QStringList isp = {}) {
    auto n = std::make_shared<app::Node>();
    n->id = QString::fromLatin1(id);
    n->type = QStringLiteral("vip");
    n->region = QStringLiteral("us_la");
    n->ip = QStringLiteral("198.51.100.1");
    n->port = QStringLiteral("443");
    n->host = n->id;
    n->name = n->id;
    // Without keywords the field stays unset and does not become an empty list.
    if (!isp.isEmpty()) n->ispKeywords = isp;
    return n;
  }

  // Starts a foreground test of the region's nodes.
  std::shared_ptr<coretest::detail::Outcome<coretest::detail::Done>> start(
      QList<app::NodePtr> nodes, const QString& type = QStringLiteral("vip")) {
    // Taken before the run begins, because the first probes start inside the call below.
    t0 = app::clock().nowMs();
    return coretest::finish(clock.get(),
                            state->testRegion(type, QStringLiteral("us_la"), nodes, &rootObject));
  }
  QString selectedId() const {
    const auto& sel = state->currentSelection();
    return sel && sel->selected ? sel->selected->id.value_or(QString()) : QString();
  }

  QHash<QString, Answer> answers;
  QStringList started;
  int running = 0, maxRunning = 0;
  qint64 t0 = 0;
};

TEST_F(RegionTest, ProbesAtOnceAndTheIspMatchWithoutDelayWins) {
  tunnel->up = true;
  tunnel->keyword = QStringLiteral("exampletel");
  answers["a"] = {100, 0};
  answers["b"] = {50, 0};
  answers["c"] = {300, 0, false};
  // b comes first in the list and answers first, at 50 ms against 100, and `pick` takes index 0.
  // So a can win just by its tier: it matches the ISP keyword and b does not.
  auto run = start({node("b"), node("a", {"exampletel"}), node("c")});
  EXPECT_TRUE(state->testing);
  clock->advance(Milliseconds(10));
  EXPECT_EQ(started, (QStringList{"b@0", "a@0", "c@0"})) << "every probe starts at once";
  EXPECT_EQ(maxRunning, 3);
  clock->advance(Milliseconds(1000));
  EXPECT_EQ(selectedId(), "a") << "tier 1 before tier 2";
  EXPECT_FALSE(state->testing);
  // The order matters: the tunnel goes down before the ISP is looked up. applyNode comes twice for
  // one selection, once from the changed parameters and once awaited, and endReconnect closes what
  // beginReconnect opened.
  EXPECT_EQ(tunnel->calls, (QStringList{"beginReconnect", "disconnect", "refreshIsp", "applyNode",
                                        "applyNode", "connect", "endReconnect"}))
      << "the tunnel comes back up because it was up";
  EXPECT_EQ(uiDouble->progressClosed, 1);
  EXPECT_EQ(uiDouble->pops, 1) << "the user returns from the region list";
  EXPECT_EQ(uiDouble->trayRefreshes, 1);
  EXPECT_EQ(user->refreshes, (QStringList{"used a|vip"})) << "the status refresh names the node";
  // The selection is in place long before the run itself ends, so time moves on before `done` is
  // checked.
  clock->advance(Milliseconds(8000));
  EXPECT_TRUE(run->done);
}

TEST_F(RegionTest, DelayAndIspPenaltyMakeNodesLate) {
  tunnel->keyword = QStringLiteral("exampletel");
  answers["d"] = {0, 800};
  answers["c"] = {0, 0};
  // Failing picks keep the test running past its first choice, so that a later entry into a better
  // tier can be seen.
  tunnel->failApply = true;  // the first picks do not apply
  // d matches the keyword and reports 800 ms, so it counts from 800 ms on. c does not match and
  // gets a penalty of 2000 ms, so at 1010 ms it is still out although it answered at once.
  auto run = start({node("c"), node("d", {"exampletel"})});
  clock->advance(Milliseconds(1010));
  EXPECT_EQ(selectedId(), "d") << "at 1 s only d (tier 3, 800 ms late) is in a tier";
  EXPECT_EQ(state->currentSelection()->selected->ispPenaltyMs, std::nullopt);
  clock->advance(Milliseconds(1500));
  tunnel->failApply = false;
  // The time is now 1010 + 1500 + 600 = 3110 ms. A pick after 2510 ms can be applied, and by then
  // c's 2000 ms are over.
  clock->advance(Milliseconds(600));
  EXPECT_EQ(selectedId(), "c")
      << "c enters tier 2 after the 2000 ms penalty and goes before tier 3";
  EXPECT_EQ(state->currentSelection()->selected->ispPenaltyMs, 2000);
  EXPECT_EQ(tunnel->count("connect"), 0) << "the tunnel was down: it stays down";
  clock->advance(Milliseconds(10000));
  EXPECT_TRUE(run->done);
}

TEST_F(RegionTest, WithoutAKeywordThereIsNoPenalty) {
  answers["x"] = {0, 0};
  auto run = start({node("x", {"othernet"})});
  // A penalty of 2000 ms would keep x out at this point, so being selected at 1010 ms shows that
  // none was given.
  clock->advance(Milliseconds(1010));
  EXPECT_EQ(selectedId(), "x");
  EXPECT_EQ(state->currentSelection()->selected->ispPenaltyMs, std::nullopt);
}

TEST_F(RegionTest, NoNodeAnswersOrAnEmptyRegion) {
  struct Case {
    QList<app::NodePtr> nodes;
    qint64 noServerBy;
  };
  answers["n"] = {200, 0, false};
  // Both an empty list and a node that refuses at 200 ms wait for the same moment: nothing is
  // shown at 990 ms, and the message is there at 1010 ms. An early refusal does not end the test
  // sooner.
  for (const Case& c : {Case{{}, 1000}, Case{{node("n")}, 1000}}) {
    uiDouble->noServer = 0;
    // Set anew in each round, because the round before has cleared the selection.
    auto previous = node("p");
    app::NodeSelection sel;
    sel.type = QStringLiteral("vip");
    sel.region = QStringLiteral("us_la");
    sel.selected = previous;
    state->setSelection(sel);
    auto run = start(c.nodes);
    clock->advance(Milliseconds(c.noServerBy - 10));
    EXPECT_EQ(uiDouble->noServer, 0);
    clock->advance(Milliseconds(20));
    EXPECT_EQ(uiDouble->noServer, 1);
    EXPECT_FALSE(state->currentSelection().has_value()) << "the selection is cleared";
    EXPECT_FALSE(state->testing);
    clock->advance(Milliseconds(8000));
    EXPECT_TRUE(run->done);
  }
}

TEST_F(RegionTest, ACancelledTestLeavesTheTunnelDownAndTheSelection) {
  tunnel->up = true;
  auto previous = node("p");
  app::NodeSelection sel;
  sel.type = QStringLiteral("vip");
  sel.region = QStringLiteral("us_la");
  sel.selected = previous;
  state->setSelection(sel);
  answers["slow"] = {5000, 0};
  auto run = start({node("slow")});
  clock->advance(Milliseconds(500));
  EXPECT_FALSE(tunnel->up) << "the test took the tunnel down";
  EXPECT_TRUE(tunnel->reconnecting());
  uiDouble->progress->cancel();
  // Runs the pending events without moving the clock, so the effects of the cancel are checked at
  // 500 ms, well before the probe's answer.
  app::VirtualClock::drainEvents();
  EXPECT_FALSE(state->testing);
  EXPECT_FALSE(tunnel->reconnecting());
  // Goes past the slow answer at 5000 ms, which must neither select a node nor bring the tunnel
  // back.
  clock->advance(Milliseconds(15000));
  EXPECT_FALSE(tunnel->up);
  EXPECT_EQ(tunnel->count("connect"), 0);
  EXPECT_EQ(selectedId(), "p") << "nothing was selected";
  EXPECT_EQ(uiDouble->noServer, 0);
  EXPECT_TRUE(run->done);
}

TEST_F(RegionTest, PlanPromptsLeadToTheStoreOrTheSharePage) {
  struct Case {
    std::optional<QString> access;  // none: no user record
    QStringList roles;
    QString type;
    QVariant answer;
    QString prompt, route;
  };
  // The answer picks the route: true leads to the store, with "vip" added for a vip region,
  // "share" to the share page, and an empty answer nowhere. The last two cases have an answer
  // ready that must go unused, since an admin and a free region get no prompt.
  const QList<Case> cases{
      {QStringLiteral("free"),
       {},
       QStringLiteral("regular"),
       QVariant(true),
       QStringLiteral("regular:free"),
       QStringLiteral("store")},
      {QStringLiteral("free"),
       {},
       QStringLiteral("regular"),
       QVariant(QStringLiteral("share")),
       QStringLiteral("regular:free"),
       QStringLiteral("share")},
      {std::nullopt,
       {},
       QStringLiteral("regular"),
       QVariant(),
       QStringLiteral("regular:free"),
       QString()},
      {QStringLiteral("regular"),
       {},
       QStringLiteral("vip"),
       QVariant(true),
       QStringLiteral("vip:regular"),
       QStringLiteral("store vip")},
      {QStringLiteral("free"),
       {QStringLiteral("admin")},
       QStringLiteral("vip"),
       QVariant(true),
       QString(),
       QString()},
      {QStringLiteral("free"), {}, QStringLiteral("free"), QVariant(true), QString(), QString()},
  };
  for (const Case& c : cases) {
    uiDouble->prompts.clear();
    uiDouble->routes.clear();
    uiDouble->promptAnswer = c.answer;
    if (c.access) {
      app::UserRecord r;
      r.type = *c.access;
      r.roles = c.roles;
      user->record = r;
    } else {
      // Without a record the prompt still says "free", although userType of the test user gives
      // "anonymous".
      user->record.reset();
    }
    // With no nodes to probe, a case that gets no prompt still comes to its end within the 9000
    // ms.
    auto run = start({}, c.type);
    clock->advance(Milliseconds(9000));
    EXPECT_TRUE(run->done);
    // Comparing whole lists also catches a prompt that should not have appeared or came twice.
    EXPECT_EQ(uiDouble->prompts, c.prompt.isEmpty() ? QStringList() : QStringList{c.prompt})
        << c.type.toStdString();
    EXPECT_EQ(uiDouble->routes, c.route.isEmpty() ? QStringList() : QStringList{c.route})
        << c.type.toStdString();
  }
}

TEST_F(RegionTest, ABackgroundRunLeavesTheTunnelAndTheStoredSelectionAlone) {
  tunnel->up = true;
  auto previous = node("p");
  ASSERT_TRUE(result(state->selectNode(QStringLiteral("vip"), QStringLiteral("us_la"), previous)));
  // The selection must have reached the store first; otherwise the check at the end could not tell
  // a kept entry from a late write.
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return result(app::secureStoreReadJson(QStringLiteral("node"))).has_value(); }));
  tunnel->calls.clear();
  // The probe fails, so the background run has nothing to pick. A foreground run would clear the
  // selection and report no server here.
  answers["q"] = {100, 0, false};
  state->testRegionInBackground(QStringLiteral("vip"), QStringLiteral("us_la"), {node("q")});
  EXPECT_TRUE(state->backgroundTesting);
  clock->advance(Milliseconds(1010));
  EXPECT_FALSE(state->backgroundTesting);
  clock->advance(Milliseconds(8000));
  EXPECT_EQ(tunnel->count("disconnect"), 0);
  EXPECT_EQ(tunnel->count("connect"), 0);
  EXPECT_TRUE(tunnel->up);
  EXPECT_EQ(selectedId(), "p") << "the caller puts the previous selection back";
  const auto stored = result(app::secureStoreReadJson(QStringLiteral("node")));
  ASSERT_TRUE(stored.has_value()) << "the stored selection stays";
  EXPECT_EQ((*stored)["selected"]["id"], "p");
  EXPECT_EQ(uiDouble->noServer, 0) << "a background run shows nothing";
}

TEST_F(RegionTest, ABackgroundRunGivesWayToAForegroundRun) {
  answers["slow"] = {3000, 0};
  state->testRegionInBackground(QStringLiteral("vip"), QStringLiteral("us_la"), {node("slow")});
  clock->advance(Milliseconds(100));
  EXPECT_TRUE(state->backgroundTesting);
  // Set after the background run began, which works because a plan is read when its own probe
  // starts.
  answers["fast"] = {50, 0};
  auto run = start({node("fast")});
  // The foreground run began at 100 ms, so this is 1110 ms on the clock and the slow probe is
  // still asleep.
  clock->advance(Milliseconds(1010));
  EXPECT_FALSE(state->backgroundTesting);
  EXPECT_EQ(selectedId(), "fast");
  // Passes the slow answer at 3000 ms: it arrives for a run that has given way and must not
  // replace "fast".
  clock->advance(Milliseconds(10000));
  EXPECT_EQ(selectedId(), "fast") << "the background run picked nothing";
}

}  // namespace
}  // namespace nodestest
