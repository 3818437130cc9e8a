// The node state against the development backend: loading, grouping and ordering the
// catalogue, region names and weights, masked names and flags, and the selection stored,
// restored and refreshed when the list changes.

#include "nodes_world.h"

#include "app/connection/connection_service.h"
#include "app/connection/node_wiring.h"
#include "app/core/app_config.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"
#include "app/core/service_setup.h"

#include <gtest/gtest.h>

namespace nodestest {
namespace {

// Blocking helpers over the fixture. A test starts the backend with startNodesStack, makes a
// state, calls load(), and then compares the state's members with what stored() reads back.
// nodesControl changes what the backend answers, and a later load(s, true) brings that change into
// the state.
class NodeStateTest : public NodesWorld {
 protected:
  // Loads the nodes and waits for the region loads it starts.
  void load(app::ConnectionNodeState& s, bool force = false) {
    app::LoadNodesOptions options;
    options.force = force;
    awaitDone(s.loadNodes(options));
    // Region requests go on after loadNodes has finished, so names and weights are ready to
    // compare once the weights are marked as loaded and no node_regions request is in flight.
    // EXPECT lets the test go on after the 10 s limit, so the checks that follow still report what
    // is missing.
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return s.weightsLoaded && !api->isInFlight("node_regions"); }, 10000));
  }
  // A node without an id gives an empty string, so the result keeps the length and order of the
  // list.
  static QStringList ids(const QList<app::NodePtr>& nodes) {
    QStringList out;
    for (const auto& n : nodes) out << n->id.value_or(QString());
    return out;
  }
  // Gives nullopt while nothing is stored under the key. Tests poll it both for a write that is
  // still to come and for a deletion.
  std::optional<Json> stored(const QString& key) { return await(app::secureStoreReadJson(key)); }
  Json nodesControl(const Json& body) {
    return control("POST", QStringLiteral("/control/nodes"), body);
  }
  // Takes the state as an argument, while enabledNode reads the fixture's current one. Because
  // value() is used at each level, a missing type, region or index gives a null pointer and adds
  // no entry to the catalogue.
  static app::NodePtr enabledNodeOf(app::ConnectionNodeState& s, const QString& type,
                                    const QString& region) {
    return s.catalogue.enabled.value(type).value(region).value(0);
  }
  app::NodePtr enabledNode(const QString& type, const QString& region, int i = 0) {
    return state->catalogue.enabled.value(type).value(region).value(i);
  }
};

TEST_F(NodeStateTest, LoadsGroupsAndOrdersTheCatalogue) {
  startNodesStack(false);
  auto& s = makeState();
  load(s);
  EXPECT_EQ(ids(s.catalogue.enabled["free"]["us"]), (QStringList{"us-1", "us-2"}))
      << "us-2 has mode free";
  EXPECT_EQ(ids(s.catalogue.disabled["free"]["de_ber"]), (QStringList{"de-ber-2"}));
  EXPECT_EQ(ids(s.catalogue.disabled["regular"]["gb_lon"]), (QStringList{"gb-lon-2"})) << "offline";
  EXPECT_FALSE(s.catalogue.regions.contains("zz_lab")) << "the lab node is only for admins";

  // Each entry pairs a country with its region keys, and lower weights come first on both levels.
  // That is why sg, whose weight counts as 0, leads the regular list further down.
  const app::CountryRegions free = s.regionsByCountry("free");
  // Asserted, not just expected, because the next lines index entries 0 to 2.
  ASSERT_EQ(free.size(), 3);
  EXPECT_EQ(free[0].second, (QStringList{"us", "us_la", "us_ny"}));
  EXPECT_EQ(free[1].second, (QStringList{"jp_tyo"}));
  EXPECT_EQ(free[2].second, (QStringList{"de_ber", "de_fra"})) << "equal weights by key";
  const app::CountryRegions regular = s.regionsByCountry("regular");
  EXPECT_EQ(regular[0].first, "sg") << "a weight that is no integer counts as 0";
  // A positive result places the first argument after the second, as in a three-way comparison.
  EXPECT_GT(s.compareRegions("jp_osa", "us"), 0) << "a region without a record sorts last";

  EXPECT_EQ(s.regionNames["en"]["us_la"], "Los Angeles");
  EXPECT_EQ(s.regionWeights.value("de_ber"), 5);
  const auto nodes = stored("nodes");
  ASSERT_TRUE(nodes && nodes->is_array());
  EXPECT_EQ(nodes->size(), s.nodeList.size());
  // Comparing the printed text also catches a number that changed its kind: 1 and 1.0 are equal as
  // values but print differently.
  EXPECT_EQ(nodes->dump(), s.nodeList.dump()) << "the stored list reads back as the list loaded";
  EXPECT_TRUE(stored("regionData").has_value());
  // load() waits for the weights and the region request but not for this write, so the test has to
  // poll.
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return await(app::secureStoreReadJson("remoteRegions")).has_value(); }));
}

TEST_F(NodeStateTest, RegionNamesOfEveryLanguageAreKeptInStep) {
  startNodesStack(false);
  auto& s = makeState();
  load(s);
  // This wait fixes the order: other languages are brought along once region names are stored, so
  // the second load must not start before the first one's names have reached the store.
  EXPECT_TRUE(testsupport::waitFor([&] { return stored("remoteRegions").has_value(); }));
  EXPECT_FALSE(s.regionNames.contains("zh_hans"))
      << "the first load has nothing stored to keep in step";
  app::LoadRegionsOptions again;
  again.language = QStringLiteral("en");
  again.force = true;
  awaitDone(s.loadRegions(again));
  EXPECT_FALSE(s.regionNames.value("zh_hans").value("us_la").isEmpty())
      << "the other language is loaded too";
  // Different texts show that the second language has names of its own, not the English ones under
  // another key.
  EXPECT_NE(s.regionNames["zh_hans"]["us_la"], s.regionNames["en"]["us_la"]);
  // The names in memory can be ahead of the store, so the test polls until the stored map holds
  // both languages.
  ASSERT_TRUE(testsupport::waitFor([&] {
    const auto names = stored("remoteRegions");
    return names && names->contains("zh_hans") && names->contains("en");
  }));
}

TEST_F(NodeStateTest, AFailedLoadKeepsTheCatalogueAndTheStoredListStandsInWithoutAHost) {
  startNodesStack(false);
  auto& s = makeState();
  load(s);
  const QStringList regions = s.catalogue.regionOrder;
  ASSERT_FALSE(regions.isEmpty());

  // A refusal with a reason: the previous maps stay and the mark is cleared.
  nodesControl(Json{{"refusal", "not connect redis"}});
  // Connected after the first load, so the counter sees just the notifications from the refused
  // one.
  int notified = 0;
  QObject::connect(&s, &app::NodeState::changed, [&] { ++notified; });
  load(s, true);
  EXPECT_EQ(s.catalogue.regionOrder, regions);
  EXPECT_FALSE(api->isInFlight("node_list"));
  // Listeners are told even though the catalogue stayed the same. The exact number of
  // notifications is left open.
  EXPECT_GE(notified, 1);
  bool refused = false;
  try {
    // loadNodes finishes in spite of the refusal, while fetchNodeList hands it to its caller as an
    // exception whose text is the backend's reason. Without an exception `refused` stays false and
    // the check below fails.
    await(s.fetchNodeList(std::nullopt, QString(), QStringLiteral("free")));
  } catch (const std::exception& e) {
    refused = QString::fromUtf8(e.what()) == QLatin1String("not connect redis");
  }
  EXPECT_TRUE(refused);

  // Before a host is chosen a failed request gives the stored list.
  nodesControl(Json{{"refusal", nullptr}});
  // The order counts: the refusal is lifted first, then the host is marked as not chosen and the
  // hub taken down. The request now fails because nothing answers, not because the backend gave a
  // reason.
  app::service<app::HostState>().domainsResolved = false;
  host(hub(0))->setDown(true);
  const Json fallback =
      await(s.fetchNodeList(std::chrono::milliseconds(2000), QString(), QStringLiteral("free")),
            app::Milliseconds(500));
  // s.nodeList still comes from the first load, which also wrote the stored list, so the sizes
  // must agree.
  EXPECT_EQ(fallback.size(), s.nodeList.size());
}

// The list is stored as its own text in the answer where the answer has one, and read back
// through the secure store it is the list the answer gave, whatever the answer's blanks,
// escapes, repeated keys and numbers; otherwise the list is printed.
TEST_F(NodeStateTest, TheStoredListIsTheAnswersOwnTextAndReadsBackAsTheSameList) {
  // One answer text with the way it is to be read. `legacy` goes to both nodesOfAnswer and
  // nodeListOfAnswer, and `ownText` says whether the stored text must be a piece of `answer` or
  // the printed list.
  struct Case {
    const char* name;
    std::string answer;
    bool ownData;  // the answer has "data" of its own
    bool legacy;
    bool ownText;  // stored as the answer's own text
  } cases[] = {
      {"blanks, escapes and every kind of number",
       R"({"status":"ok", "node_list" : [ {"id":"a\u00e9\"\\\/","name":"Ünïcode ✓","n":-0,)"
       R"("f":1.50,"e":1e3,"u":18446744073709551615,"i":-9223372036854775808} ,)"
       "\n {\"id\":\"b\",\"nested\":{\"x\":[1,2,{\"y\":null}],\"x\":true}} ] \n}",
       false, false, true},
      {"inside data", R"({"data":{"status":"ok","node_list":[{"id":"a"}]},"last_modified":{}})",
       true, false, true},
      {"a repeated list takes the last",
       R"({"status":"ok","node_list":[{"id":"old"}],"node_list":[{"id":"new"}]})", false, false,
       true},
      {"a repeated data takes the last",
       R"({"data":{"node_list":[{"id":"old"}]},"data":{"status":"ok","node_list":[{"id":"new"}]}})",
       true, false, true},
      {"a later data without a list", R"({"data":{"node_list":[{"id":"old"}]},"data":{}})", true,
       false, false},
      {"a list that is no array", R"({"status":"ok","node_list":{"id":"a"}})", false, false, false},
      {"an escaped key", R"({"status":"ok","node\u005flist":[{"id":"esc"}]})", false, false, true},
      {"a number beyond 64 bits",
       R"({"status":"ok","node_list":[{"n":123456789012345678901234567890}]})", false, false, true},
      {"an empty list", R"({"status":"ok","node_list":[ ]})", false, false, true},
      {"the legacy form", R"({"status":"ok","node":{"g1":[{"id":"a"}],"g2":[{"id":"b"}]}})", false,
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json parsed = app::parseJson(c.answer);
    ASSERT_TRUE(parsed.is_object());
    // An answer with its own "data" is handed over whole, while any other is wrapped as the data
    // of a success. dataIsWholeAnswer records which of the two applies, since the list has to be
    // looked for at a different depth of the same text.
    app::ApiResult result = c.ownData ? app::ApiResult(parsed) : app::ApiResult::success(parsed);
    result.answerText = QByteArray::fromStdString(c.answer);
    result.dataIsWholeAnswer = !c.ownData;
    // nodesOfAnswer works on the parsed value, so it gives the reference for what nodeListOfAnswer
    // finds in the text.
    const Json expected = app::nodesOfAnswer(result.data(), c.legacy);
    const app::NodeListAnswer nodes = app::nodeListOfAnswer(result, c.legacy);
    EXPECT_EQ(nodes.list.dump(), expected.dump());
    // The answer's own text keeps its blanks: for the empty list it is "[ ]", where printing would
    // give "[]".
    if (c.ownText)
      EXPECT_NE(c.answer.find(nodes.text.toStdString()), std::string::npos) << nodes.text.data();
    else
      EXPECT_EQ(nodes.text.toStdString(), expected.dump());
    ASSERT_TRUE(await(app::secureStoreWriteUtf8(QStringLiteral("nodes"), nodes.text)));
    // Finding the text inside the answer is not enough with repeated keys, because the "old" list
    // occurs there as well. Reading it back and comparing with the parsed list, in which the last
    // key wins, shows that "new" was the one taken.
    const std::optional<Json> back = stored("nodes");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->dump(), expected.dump());
    EXPECT_EQ(*back, expected);
  }
  // A result not read from a text (the socket transport) stores the list printed.
  app::ApiResult decoded = app::ApiResult::success(Json{{"node_list", Json::array({1, 2})}});
  // answerText is not set on this result, so there is no text to take the list from and the
  // compact print is used.
  EXPECT_EQ(app::nodeListOfAnswer(decoded, false).text, "[1,2]");
}

// The mode "1" reaches the backend as its apiMode in place of the default "3". The free nodes of
// us come out with the same ids in the same order as in LoadsGroupsAndOrdersTheCatalogue.
TEST_F(NodeStateTest, TheLegacyListFormGivesTheSameCatalogue) {
  startNodesStack(false, QStringLiteral("1"));
  auto& s = makeState();
  load(s);
  EXPECT_EQ(ids(s.catalogue.enabled["free"]["us"]), (QStringList{"us-1", "us-2"}));
  EXPECT_EQ(ids(s.catalogue.enabled["vip"]["us_la"]), (QStringList{"us-la-v1"}));
}

TEST_F(NodeStateTest, MaskedNamesAndFlags) {
  startNodesStack(false);
  // Switched on before the load, so the masked names are there when load() returns.
  app::service<app::RemoteConfig>().regionMasking = true;
  auto& s = makeState();
  load(s);
  // The numbers are positions in the order of regionsByCountry. For free that is us 1, jp 2, de 3,
  // and inside a country the region's own place follows: us_la is second in us, so "1 - 2", and
  // de_fra is second in de, so "3 - 2". A bare country key such as jp has just the first number.
  EXPECT_EQ(s.maskedNames["free"]["us"], "1");
  EXPECT_EQ(s.maskedNames["free"]["us_la"], "1 - 2");
  EXPECT_EQ(s.maskedNames["free"]["jp"], "2");
  EXPECT_EQ(s.maskedNames["free"]["de_fra"], "3 - 2");
  // Numbering starts again for each type: sg is the first country of regular.
  EXPECT_EQ(s.maskedNames["regular"]["sg"], "1");

  // The flags of these countries ship: none needs the alias flag (a missing one does,
  // NodeCatalogue's flag paths).
  EXPECT_TRUE(s.missingFlags.isEmpty());
  EXPECT_EQ(s.flagAssetPath("us_la"), "assets/images/flag/us.png");

  ASSERT_TRUE(await(s.selectNode("free", "us_la", enabledNode("free", "us_la"))));
  EXPECT_EQ(s.currentSelection()->maskedName, "1 - 2");
  app::service<app::RemoteConfig>().regionMasking = false;
  // Building with masking off empties the map. The selection is not touched, because it took its
  // masked name when the node was selected.
  s.buildMaskedNames();
  EXPECT_TRUE(s.maskedNames.isEmpty());
  EXPECT_EQ(s.currentSelection()->maskedName, "1 - 2") << "the selection keeps the name it had";
}

TEST_F(NodeStateTest, TheSelectionIsStoredRestoredAndRefreshed) {
  startNodesStack(false);
  auto& s = makeState();
  load(s);
  const app::NodePtr chosen = enabledNode("free", "us_la");
  ASSERT_TRUE(chosen);
  // Drops the calls made so far, so the count below belongs to selectNode alone.
  tunnel->calls.clear();
  ASSERT_TRUE(await(s.selectNode("free", "us_la", chosen)));
  EXPECT_EQ(tunnel->count("applyNode"), 2) << "once from the change of parameters, once awaited";
  // The stored selection is polled because the write may end after selectNode does.
  EXPECT_TRUE(testsupport::waitFor([&] {
    const auto node = await(app::secureStoreReadJson("node"));
    return node && (*node)["selected"]["id"] == "us-la-1";
  }));
  EXPECT_EQ(s.selection().value("region").toString(), "us_la");
  // back() is the latest recorded event, so it is read here, before another step can report
  // something.
  const auto defaults = analyticsSink->calls.back();
  EXPECT_EQ(defaults.value["node_name"], "Los Angeles 1");

  // A new state restores it at once, before any list is loaded (an empty map keeps it).
  auto& restored = makeState();
  // makeState has replaced the fixture's state and destroyed the first one, so `s` must not be
  // used from here on. The restore reads the store asynchronously, hence the wait.
  ASSERT_TRUE(testsupport::waitFor([&] { return restored.currentSelection().has_value(); }));
  EXPECT_EQ(restored.currentSelection()->selected->id, "us-la-1");
  EXPECT_EQ(restored.currentSelection()->type, "free");

  // The node moves to another address: without a signed-in user the id still matches.
  const Json changed = nodesControl(Json{{"update", {{"us-la-1", {{"ip", "127.0.1.99"}}}}}});
  load(restored, true);
  // Shows first that the new list has arrived; otherwise a kept selection would prove nothing
  // about matching by id.
  ASSERT_EQ(enabledNodeOf(restored, "free", "us_la")->ip, "127.0.1.99") << changed.dump();
  ASSERT_TRUE(restored.currentSelection().has_value());
  EXPECT_EQ(restored.currentSelection()->selected->id, "us-la-1") << "kept by its id";

  // A signed-in user loses a selection whose endpoint changed.
  app::UserRecord record;  // without a token the backend gives the public list
  record.type = QStringLiteral("vip");
  user->record = record;
  // Destroys `restored` in turn. The user record is set beforehand, so this state sees a user from
  // its creation on.
  auto& signedIn = makeState(true);
  // Either outcome of the restore ends the wait: a selection in memory, or a stored one that is
  // gone.
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return signedIn.currentSelection().has_value() || !stored("node"); }));
  // The address .98 differs from both addresses the node had before, so it cannot match the
  // selection, whichever of them that holds.
  nodesControl(Json{{"update", {{"us-la-1", {{"ip", "127.0.1.98"}}}}}});
  load(signedIn, true);
  EXPECT_FALSE(signedIn.currentSelection().has_value());
  EXPECT_TRUE(testsupport::waitFor([&] { return !stored("node").has_value(); }))
      << "the stored one is deleted";
}

TEST_F(NodeStateTest, ClearingBeforeAHostIsChosenChangesNothing) {
  auto& s = makeState();
  auto n = std::make_shared<app::Node>();
  n->id = QStringLiteral("x");
  app::NodeSelection sel;
  sel.type = QStringLiteral("free");
  sel.region = QStringLiteral("us");
  sel.selected = n;
  // Set by hand without any backend: clearing depends on the host state and not on a loaded list.
  s.setSelection(sel);
  app::service<app::HostState>().domainsResolved = false;
  complete(s.clearSelection());
  EXPECT_TRUE(s.currentSelection().has_value());
  app::service<app::HostState>().domainsResolved = true;
  complete(s.clearSelection());
  EXPECT_FALSE(s.currentSelection().has_value());
  // One disconnect over both calls shows that the first clearSelection left the tunnel alone too.
  EXPECT_EQ(tunnel->count("disconnect"), 1);
}

}  // namespace
}  // namespace nodestest

namespace nodestest {
namespace {

TEST_F(NodeStateTest, TheConnectionServiceReadsTheSelectionOfTheAppsNodeState) {
  app::installNodeWiring();
  const std::shared_ptr<app::ConnectionService> service =
      app::serviceFactories().connectionService();
  // The factory gives the general service type, and the environment that reads the selection
  // belongs to the tunnel implementation.
  auto* tunnelService = dynamic_cast<app::TunnelConnectionService*>(service.get());
  ASSERT_NE(tunnelService, nullptr);
  EXPECT_FALSE(tunnelService->environment().selectedNode().has_value());
  auto n = std::make_shared<app::Node>();
  n->id = QStringLiteral("x");
  n->host = QStringLiteral("x.test");
  app::NodeSelection sel;
  sel.type = QStringLiteral("free");
  sel.region = QStringLiteral("us");
  sel.selected = n;
  // This is the app's own node state, not the fixture's `state`, which this test does not create.
  app::connectionNodeState().setSelection(sel);
  // Asked again after the change: the same environment gave nothing above, so the selection is
  // looked up at each call and not kept from the time of wiring.
  const std::optional<Json> selected = tunnelService->environment().selectedNode();
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ((*selected)["host"], "x.test");
}

}  // namespace
}  // namespace nodestest
