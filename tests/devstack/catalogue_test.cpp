// The node catalogue from the wire side: the node list on its current and legacy paths and in
// both answer forms, who sees which nodes (by the token alone), region names and records, their
// freshness stamps and the catalogue's controls.

#include "connection_fixture.h"

#include <set>

namespace devstacktest {
namespace {

// Keeps list order and repeated ids, so callers can count one id or sort two results and compare
// them. Items that are no objects are skipped, and an object without an id adds an empty string.
std::vector<std::string> idsOf(const Json& nodes) {
  std::vector<std::string> ids;
  for (const Json& n : nodes)
    if (n.is_object()) ids.push_back(n.value("id", std::string()));
  return ids;
}

// The legacy form's lists, concatenated in the object's order; other members skipped.
Json concatenated(const Json& groups) {
  // Starting from an array instead of null means that groups without a single list still give an
  // empty list. For {"free": [a], "vip": [b], "x": 1} the result is [a, b].
  Json all = Json::array();
  for (auto it = groups.begin(); it != groups.end(); ++it)
    if (it->is_array())
      for (const Json& n : *it) all.push_back(n);
  return all;
}

// SetUp runs before each test, so start() has been called before any request or control in it.
class Catalogue : public ConnectionTest {
 protected:
  void SetUp() override { start(); }
  // Answers only the "data" member, where status, reason and the list are found. The freshness
  // stamps lie beside "data", so tests that read last_modified call api() themselves.
  Json nodes(const Json& own = Json::object()) { return api("/api/v3/node/get", own)["data"]; }
};

TEST_F(Catalogue, BothPathsListTheSameNodesInTheirForms) {
  const Json current =
      nodes(Json{{"token", ""}, {"utype", ""}, {"node_type", "dnode"}, {"country_code", "us"}});
  ASSERT_EQ(current["status"], "ok") << current.dump();
  ASSERT_TRUE(current["node_list"].is_array());
  // Refers into the first answer, which stays as it was received. The loop at the end therefore
  // still reads this list after the controls below have switched the forms.
  const Json& list = current["node_list"];

  // The legacy dispatcher, as a GET: the same nodes grouped by type, plus a member that is no list.
  const Json legacyData =
      legacy("/light/dispatch/v2?cmd=nodev2", Json{{"token", ""}, {"node_type", "dnode"}})["data"];
  ASSERT_EQ(legacyData["status"], "ok") << legacyData.dump();
  ASSERT_TRUE(legacyData["node"].is_object());
  // Shows that the legacy object really has a member that is no list, so the skip in
  // concatenated() is put to use.
  bool sawNonList = false;
  for (auto it = legacyData["node"].begin(); it != legacyData["node"].end(); ++it) {
    if (!it->is_array()) {
      sawNonList = true;
      continue;
    }
    // A node's group follows "mode" when it has one and "type" otherwise: type "free" with mode
    // "vip" belongs under "vip". One of the two has to be present, since reading a missing key of
    // a const object is not allowed.
    for (const Json& n : *it)
      EXPECT_EQ(n.contains("mode") ? n["mode"] : n["type"], it.key()) << n.dump();
  }
  EXPECT_TRUE(sawNonList);
  // Grouping changes the order, so both id lists are sorted first. Repeated ids are kept, so a
  // node listed twice on one path only would make the comparison fail.
  std::vector<std::string> a = idsOf(list), b = idsOf(concatenated(legacyData["node"]));
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);

  // The control makes either path answer either form.
  control("POST", QStringLiteral("/control/nodes"), Json{{"form", "legacy"}});
  // The current path now answers in the legacy form, an object under "node"; the next step turns
  // this round for the legacy path.
  EXPECT_TRUE(nodes()["node"].is_object());
  control("POST", QStringLiteral("/control/nodes"), Json{{"form", "current"}});
  EXPECT_TRUE(legacy("/light/dispatch/v2?cmd=nodev2")["data"]["node_list"].is_array());

  // The stack's own member never leaves; ports are filled in (no node servers run here).
  for (const Json& n : list) {
    EXPECT_FALSE(n.contains("devstack")) << n.dump();
    // JSON comparison tells the string "0" from the number 0, so these checks cover the type of
    // the port as well as its value.
    if (n["id"] == "us-1") {
      EXPECT_EQ(n["port"], "0");
    }
    if (n["id"] == "jp-tyo-1") {
      EXPECT_EQ(n["port"], 0) << "a numeric port stays a number";
    }
    if (n["id"] == "de-ber-2") {
      EXPECT_EQ(n["port"], "443");
    }
  }
}

// Surveys the catalogue's data, not the handling of requests: one pass collects which kinds of
// node occur, and the assertions after it require each kind at least once.
TEST_F(Catalogue, TheCatalogueCoversTheClientsGroupingSortingAndMasking) {
  const Json list = nodes()["node_list"];
  const Json records = api("/api/v3/node/region/miscellaneous")["data"];
  std::set<std::string> types, countries, enabledRegions;
  std::map<std::string, int> enabledPerRegion;
  bool disabled = false, offline = false, modeOverType = false, statusIp = false,
       numberPort = false;
  for (const Json& n : list) {
    // The same precedence as in the legacy grouping: "mode" decides, "type" only stands in for it.
    const std::string type =
        n.contains("mode") ? n["mode"].get<std::string>() : n["type"].get<std::string>();
    const std::string region = n["region"];
    types.insert(type);
    // Takes the part before the first underscore, so "us_la" counts as "us". Without an underscore
    // find() gives npos and the whole name is kept.
    countries.insert(region.substr(0, region.find('_')));
    // Either mark takes a node out of the enabled count. "disable" is compared as the string
    // "true", not as a boolean.
    const bool off = n.value("disable", std::string()) == "true" ||
                     n.value("status", std::string()) == "offline";
    disabled |= n.value("disable", std::string()) == "true";
    offline |= n.value("status", std::string()) == "offline";
    modeOverType |= n.contains("mode") && n.contains("type") && n["mode"] != n["type"];
    // Counts only a status address that is present, not empty and different from the node's own
    // "ip".
    statusIp |= !n.value("status_ip", std::string()).empty() && n["status_ip"] != n["ip"];
    numberPort |= n["port"].is_number();
    // The key joins type and region, so a free and a vip node in us_la are counted apart and do
    // not make up a pair.
    if (!off) ++enabledPerRegion[type + "/" + region];
  }
  EXPECT_GE(types.size(), 3u) << "free, regular and vip";
  EXPECT_GE(countries.size(), 4u);
  EXPECT_TRUE(disabled && offline && modeOverType && statusIp && numberPort);
  EXPECT_TRUE(std::any_of(enabledPerRegion.begin(), enabledPerRegion.end(), [](const auto& e) {
    return e.second >= 2;
  })) << "a region with two enabled nodes, for the region test";
  // Region order: equal weights, a weight that is no integer, a region without a record.
  int equal = 0;
  std::set<std::string> weights;
  for (auto it = records.begin(); it != records.end(); ++it) {
    // Brings both spellings of a weight to text: the string "1" and the number 1 both become "1"
    // and count as equal.
    const std::string w = it->at("weight").is_string() ? it->at("weight").get<std::string>()
                                                       : it->at("weight").dump();
    // insert() reports false for a weight already in the set, so the weights "1", "1" and "high"
    // add up to one equal pair.
    equal += !weights.insert(w).second;
  }
  EXPECT_GE(equal, 1);
  EXPECT_TRUE(weights.count("high"));
  bool unweighted = false;
  // Looks up the full region name, without cutting it at the underscore as the country count does.
  for (const Json& n : list) unweighted |= !records.contains(n["region"].get<std::string>());
  EXPECT_TRUE(unweighted);
}

TEST_F(Catalogue, WhoSeesTheAdminNodesFollowsFromTheTokenAlone) {
  accountsControl("add", Json{{"name", "ops"}, {"password", "ops-password"}, {"roles", "admin"}});
  const std::string admin = signIn("ops", "ops-password");
  const std::string demo = signIn("demo", "plenvik-demo");
  // An empty token is itself accepted as a caller who is not signed in, so a failed sign-in has to
  // stop the test here before it passes for one of the cases below.
  ASSERT_FALSE(admin.empty());
  ASSERT_FALSE(demo.empty());

  // The rows set the claimed utype against the token: "vip-admin" with the demo token shows no
  // admin node, while "free" with the admin token does. The expected result follows the token
  // column in each row.
  struct Case {
    std::string token, utype;
    bool admin;
  } cases[] = {{"", "", false},      {"", "free-admin", false}, {demo, "vip-admin", false},
               {demo, "vip", false}, {admin, "free", true},     {admin, "free-admin", true}};
  for (const Case& c : cases) {
    const Json data = nodes(Json{{"token", c.token}, {"utype", c.utype}});
    ASSERT_EQ(data["status"], "ok") << data.dump();
    const auto ids = idsOf(data["node_list"]);
    // Counting instead of searching also catches the admin node being listed twice.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "lab-1"), c.admin ? 1 : 0) << c.utype;
  }

  // A token the backend does not know, or one of a disabled account, is refused.
  EXPECT_EQ(nodes(Json{{"token", "not-a-token"}})["reason"], "invalid token");
  // The two reasons differ: the token of a deactivated account is still recognised and gives
  // "invalid user", while a revoked token is treated like an unknown one.
  accountsControl("change", Json{{"account", "demo"}, {"active", false}});
  EXPECT_EQ(nodes(Json{{"token", demo}})["reason"], "invalid user");
  // This token was accepted in the loop above, so its refusal now comes from the revocation.
  accountsControl("revoke", Json{{"token", admin}});
  EXPECT_EQ(nodes(Json{{"token", admin}})["reason"], "invalid token");
}

TEST_F(Catalogue, RegionNamesAndRecordsOnBothPaths) {
  struct Case {
    const char* lang;
    // "fr" expects the English name, which shows the fallback for a language without names of its
    // own.
    const char* us;
  } cases[] = {{"en", "United States"}, {"zh_hans", "美国"}, {"fr", "United States"}};
  for (const Case& c : cases) {
    Json own = {{"lang", c.lang}};
    const Json current = api("/api/v3/node/region", own)["data"];
    const Json old = legacy("/api/all/node_region", own)["data"];
    EXPECT_EQ(current["us"], c.us) << c.lang;
    EXPECT_EQ(current, old) << c.lang;
    EXPECT_FALSE(current.contains("status")) << "the data is the table itself";
  }
  const Json records = api("/api/v3/node/region/miscellaneous")["data"];
  EXPECT_EQ(records["us"]["weight"], "1");
  EXPECT_EQ(legacy("/api/all/node_region/miscellaneous")["data"], records);

  // The control's error makes both region paths fail as transport errors.
  control("POST", QStringLiteral("/control/regions"), Json{{"error", "regions unavailable"}});
  for (const char* path : {"/api/v3/node/region", "/api/v3/node/region/miscellaneous"}) {
    // Posts directly instead of through api(), because the HTTP status and the error object beside
    // "data" are what is checked.
    const HttpAnswer a = postSigned(url("hub1") + path, commonParams());
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.json()["error"]["reason"], "regions unavailable") << path;
  }
}

TEST_F(Catalogue, ChangesAreStampedForTheClientsFreshnessCheck) {
  const Json first = api("/api/v3/node/get");
  ASSERT_TRUE(first["last_modified"].contains("node_list"));
  ASSERT_TRUE(first["last_modified"].contains("node_regions"));
  // The remote configuration carries the same stamps (a client replaces its stamps with them).
  const Json config = api("/api/v3/configurations")["data"];
  // Compared before any control call, so both answers describe the same unchanged list.
  EXPECT_EQ(config["last_modified"]["node_list"], first["last_modified"]["node_list"]);

  // The fixed stamp lies in the past. The update after it carries no stamp, so the greater value
  // read back can only come from the change itself.
  control("POST", QStringLiteral("/control/nodes"), Json{{"stamp", 1700000000000LL}});
  EXPECT_EQ(api("/api/v3/node/get")["last_modified"]["node_list"], 1700000000000LL);
  control("POST", QStringLiteral("/control/nodes"),
          Json{{"update", {{"us-1", {{"name", "Renamed"}}}}}});
  const Json after = api("/api/v3/node/get");
  EXPECT_GT(after["last_modified"]["node_list"].get<qint64>(), 1700000000000LL)
      << "a change is stamped now";

  // With "merge" only the given name is replaced, and "us_la" keeps its own. The stamp sent along
  // is used as it stands, even one as low as 42.
  control("POST", QStringLiteral("/control/regions"),
          Json{{"names", {{"en", {{"us", "USA"}}}}}, {"merge", true}, {"stamp", 42}});
  const Json names = api("/api/v3/node/region", Json{{"lang", "en"}});
  EXPECT_EQ(names["data"]["us"], "USA");
  EXPECT_EQ(names["data"]["us_la"], "Los Angeles") << "merged";
  EXPECT_EQ(names["last_modified"]["node_regions"], 42);
}

TEST_F(Catalogue, TheControlReplacesChangesAndRefusesTheList) {
  // Four items: an admin-only node, a node with "mode" but no "type", and two that are no objects.
  // One is left out, so three remain in their posted order and x-2 moves to index 0.
  const Json items = Json::array(
      {Json{{"id", "x-1"},
            {"type", "free"},
            {"region", "xx"},
            {"port", "auto"},
            {"devstack", {{"admin_only", true}}}},
       Json{{"id", "x-2"}, {"mode", "vip"}, {"region", "xx_a"}, {"port", 8443}}, "not a node", 7});
  control("POST", QStringLiteral("/control/nodes"), Json{{"nodes", items}});
  Json list = nodes()["node_list"];
  ASSERT_EQ(list.size(), 3u) << "the admin-only node is left out; items that are no objects stay"
                             << list.dump();
  EXPECT_EQ(list[0]["id"], "x-2");
  EXPECT_EQ(list[1], "not a node");
  EXPECT_EQ(list[2], 7);

  control("POST", QStringLiteral("/control/nodes"),
          Json{{"update", {{"x-2", {{"status", "offline"}, {"port", nullptr}}}}}});
  list = nodes()["node_list"];
  EXPECT_EQ(list[0]["status"], "offline");
  EXPECT_FALSE(list[0].contains("port")) << "a merge patch removes with null";
  // Null in place of a node's patch removes the whole node, where null for a field removed just
  // that field. The string and the number are left, hence two.
  control("POST", QStringLiteral("/control/nodes"), Json{{"update", {{"x-2", nullptr}}}});
  EXPECT_EQ(nodes()["node_list"].size(), 2u);

  // controlAnswer hands back the answer itself, so the refusal of an unknown id can be checked by
  // its status.
  const HttpAnswer unknown = controlAnswer(QStringLiteral("/control/nodes"),
                                           Json{{"update", {{"nope", {{"name", "x"}}}}}});
  EXPECT_EQ(unknown.status, 400);

  control("POST", QStringLiteral("/control/nodes"), Json{{"refusal", "node list closed"}});
  const Json refused = nodes();
  EXPECT_EQ(refused["status"], "fail");
  EXPECT_EQ(refused["reason"], "node list closed");

  // A reset brings the configured catalogue back.
  control("POST", QStringLiteral("/control/reset"));
  const auto ids = idsOf(nodes()["node_list"]);
  // "us-1" was not among the posted items, so finding it shows that the configured list is back
  // and that the refusal has been lifted.
  EXPECT_NE(std::find(ids.begin(), ids.end(), "us-1"), ids.end());
}

TEST_F(Catalogue, CatalogueCallsNeedTheRequestSignature) {
  for (const char* path : {"/api/v3/node/get", "/api/v3/node/region",
                           "/api/v3/node/region/miscellaneous", "/api/v3/isp/lookup"}) {
    // Sends the common parameters through plain http(), which leaves them unsigned. The refusal
    // arrives as a reason inside "data", like the other refusals of these calls.
    const Json data = http("POST", url("hub1") + path, bytes(commonParams())).json()["data"];
    EXPECT_EQ(data["reason"], "missing sign") << path;
  }
}

}  // namespace
}  // namespace devstacktest
