// The selection in virtual time with scripted probes: what reaches the tunnel and analytics,
// the re-probe of the selected node and the automatic choice it can start.

#include "nodes_world.h"

#include "app/core/secure_store.h"

#include <gtest/gtest.h>

namespace nodestest {
namespace {

using app::Milliseconds;

class NodeSelection : public NodesWorld {
 protected:
  // The scripted probe takes the place of the network one, so these tests need no node servers and
  // their probes run on the virtual clock.
  void SetUp() override {
    NodesWorld::SetUp();
    makeSignedInState(
        [this](app::NodePtr node, app::ProbeResult onResult, app::ProbeFailure onFailure) {
          return fakeProbe(std::move(node), std::move(onResult), std::move(onFailure));
        });
  }
  QCoro::Task<bool> fakeProbe(app::NodePtr node, app::ProbeResult onResult,
                              app::ProbeFailure onFailure) {
    // The id is recorded before the wait, so the list shows the order in which probes start,
    // including those that fail.
    probed << *node->id;
    co_await app::sleepFor(Milliseconds(100));
    // Being listed decides success, not the value: a delay of 0 is a good answer, while an id
    // missing from delays is refused.
    if (!delays.contains(*node->id)) {
      if (onFailure) onFailure(QStringLiteral("refused"));
      co_return false;
    }
    node->serverDelayMs = delays.value(*node->id);
    // Without a scripted mode the node keeps the one it has, so its parameters stay unchanged.
    node->tlsMode = tlsModes.value(*node->id, node->tlsMode.value_or(QString()));
    onResult(node);
    co_return true;
  }
  // Two nodes made with the same arguments are separate records with equal fields, which lets a
  // test select "the same" node through another pointer.
  app::NodePtr node(const char* id, const char* ip = "198.51.100.1") {
    auto n = std::make_shared<app::Node>();
    n->id = QString::fromLatin1(id);
    n->type = QStringLiteral("vip");
    n->region = QStringLiteral("us_la");
    n->host = n->id;
    n->ip = QString::fromLatin1(ip);
    n->port = QStringLiteral("443");
    n->tlsMode = QStringLiteral("31");
    return n;
  }
  // The catalogue holds these nodes in vip/us_la and the selection is the first.
  void catalogueWith(QList<app::NodePtr> nodes) {
    state->catalogue.enabled["vip"]["us_la"] = nodes;
    app::NodeSelection sel;
    sel.type = QStringLiteral("vip");
    sel.region = QStringLiteral("us_la");
    // The selection gets its own copy, so a probe that writes to the selected node leaves the
    // catalogue's record alone.
    sel.selected = std::make_shared<app::Node>(*nodes.first());
    state->setSelection(sel);
  }
  // An empty string stands for no selection, no selected node or a node without an id.
  QString selectedId() const {
    const auto& sel = state->currentSelection();
    return sel && sel->selected ? sel->selected->id.value_or(QString()) : QString();
  }

  QHash<QString, qint64> delays;
  QHash<QString, QString> tlsModes;
  QStringList probed;
};

TEST_F(NodeSelection, ChangesReachTheTunnelAndAnalytics) {
  auto a = node("a"), b = node("b", "198.51.100.2");
  ASSERT_TRUE(result(state->selectNode("vip", "us_la", a)));
  // One apply comes from the change of selection itself and the other is the one selectNode
  // awaits.
  EXPECT_EQ(tunnel->count("applyNode"), 2);
  tunnel->calls.clear();
  auto sameAsA = node("a");
  ASSERT_TRUE(result(state->selectNode("vip", "us_la", sameAsA)));
  EXPECT_EQ(tunnel->count("applyNode"), 1) << "the same parameters: only the awaited apply";
  tunnel->calls.clear();
  tunnel->up = true;
  ASSERT_TRUE(result(state->selectNode("vip", "us_la", b)));
  EXPECT_EQ(tunnel->count("applyNode"), 1)
      << "while the tunnel is up nothing is applied on the change itself";
  EXPECT_EQ(analyticsSink->calls.back().value,
            (Json{{"node_name", nullptr}, {"node_type", "vip"}}));
  tunnel->failApply = true;
  EXPECT_FALSE(result(state->selectNode("vip", "us_la", a)));
  EXPECT_EQ(selectedId(), "a") << "a failed apply keeps the selection it set";
  // Clearing the selection is reported too, with both the name and the type as null.
  state->setSelection(std::nullopt);
  EXPECT_EQ(analyticsSink->calls.back().value,
            (Json{{"node_name", nullptr}, {"node_type", nullptr}}));
}

TEST_F(NodeSelection, AReprobeWithADelayStartsTheAutomaticChoiceOnlyWithTheTunnelDown) {
  for (const bool up : {false, true}) {
    probed.clear();
    tunnel->up = up;
    catalogueWith({node("a"), node("b", "198.51.100.2")});
    delays["a"] = 300;
    delays["b"] = 0;
    complete(state->refreshSelection(true));
    // A scripted probe takes 100 ms, so 150 ms is enough for the selected node's probe to end and
    // the region's to start.
    clock->advance(Milliseconds(150));
    // With the tunnel down, the delay of 300 leads to a region test, so a is probed a second time,
    // along with b. The delay of 0 then wins for b.
    EXPECT_EQ(probed, (up ? QStringList{"a"} : QStringList{"a", "a", "b"})) << "tunnel up: " << up;
    clock->advance(Milliseconds(10000));
    EXPECT_EQ(selectedId(), up ? "a" : "b");
  }
}

TEST_F(NodeSelection, ChangedProbeParametersAreAppliedAndAFailureGivesTheRegionsNextNode) {
  catalogueWith({node("a"), node("b", "198.51.100.2")});
  // The delay of 0 keeps the automatic choice out of this part, so the applied change comes from
  // the new mode alone: "33" instead of the "31" set by node().
  delays["a"] = 0;
  tlsModes["a"] = QStringLiteral("33");
  // Setting up the selection may already have applied the node, so the count starts afresh here.
  tunnel->calls.clear();
  complete(state->refreshSelection(true));
  clock->advance(Milliseconds(200));
  EXPECT_EQ(state->currentSelection()->selected->tlsMode, "33");
  EXPECT_GE(tunnel->count("applyNode"), 1);

  // The selected node stops answering: the selection is cleared and the region tested.
  delays.remove("a");
  delays["b"] = 0;
  probed.clear();
  complete(state->refreshSelection(true));
  clock->advance(Milliseconds(150));
  EXPECT_EQ(probed, (QStringList{"a", "a", "b"}));
  clock->advance(Milliseconds(10000));
  EXPECT_EQ(selectedId(), "b");
}

TEST_F(NodeSelection, ANodeThatLeftTheListIsClearedButKeptAtStartUp) {
  catalogueWith({node("a")});
  state->catalogue.enabled.clear();
  // The second argument tells a start-up refresh from a later one: with false, an empty catalogue
  // is not taken as proof that the node is gone.
  complete(state->refreshSelection(false, false));
  EXPECT_EQ(selectedId(), "a") << "an empty map at start-up keeps the selection";
  // The region now has a node, but not the selected one, so the default refresh clears the
  // selection and disconnects.
  state->catalogue.enabled["vip"]["us_la"] = {node("other", "198.51.100.9")};
  complete(state->refreshSelection(false));
  EXPECT_EQ(selectedId(), "");
  EXPECT_EQ(tunnel->count("disconnect"), 1);
}

}  // namespace
}  // namespace nodestest
