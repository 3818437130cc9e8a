// The catalogue as data: grouping by type and region, the region order, regions by country,
// masked names, region weights, the legacy list form and the flag images.

#include "app/connection/node_catalogue.h"
#include "app/core/app_config.h"
#include "app/core/brand_assets.h"

#include "app/core/service_locator.h"
#include "test_env.h"

#include <QImage>
#include <QRandomGenerator>

#include <gtest/gtest.h>

namespace {

// The defaults come first and extra is merged over them, so a key given in extra wins over the
// same default. The host is derived from the id: node("a", ...) gets "a.test".
Json node(const char* id, const char* type, const char* region, Json extra = Json::object()) {
  Json n = {{"id", id}, {"type", type}, {"region", region}, {"host", std::string(id) + ".test"}};
  n.update(extra);
  return n;
}

// A node without an id contributes an empty string, so the result keeps one entry per node and a
// missing id shows up as a mismatch.
QStringList ids(const QList<app::NodePtr>& nodes) {
  QStringList out;
  for (const auto& n : nodes) out << n->id.value_or(QString());
  return out;
}

TEST(NodeCatalogue, GroupsByTypeAndRegionInListOrder) {
  // The odd entries each try one rule: the string is skipped, c's mode moves it from free to vip,
  // e is disabled by its status, and g by a flag that is the text "true", not a boolean.
  const Json list = Json::array(
      {node("a", "free", "us"), node("b", "free", "us_la"), "not a node",
       node("c", "free", "us", {{"mode", "vip"}}), node("d", "free", "us"),
       node("e", "free", "us", {{"status", "offline"}}), Json{{"id", "f"}, {"type", "free"}},
       node("g", "regular", "de_ber", {{"disable", "true"}})});
  const app::NodeCatalogue c = app::groupNodes(list);
  EXPECT_EQ(ids(c.enabled["free"]["us"]), (QStringList{"a", "d"}));
  EXPECT_EQ(ids(c.enabled["vip"]["us"]), (QStringList{"c"})) << "mode goes before type";
  EXPECT_EQ(ids(c.disabled["free"]["us"]), (QStringList{"e"}));
  EXPECT_EQ(ids(c.disabled["regular"]["de_ber"]), (QStringList{"g"}));
  EXPECT_FALSE(c.enabled.contains("regular"))
      << "a type with only disabled nodes has no enabled map";
  // Regions stand in the order of their first appearance, without repeats. The disabled g still
  // adds de_ber, so the order covers both maps.
  EXPECT_EQ(c.regionOrder, (QStringList{"us", "us_la", "de_ber"})) << "f has no region";
}

TEST(NodeCatalogue, RegionOrderIsAStrictWeakOrder) {
  // A1 and b1 share weight 1, so the key decides between them. x9 has weight 5 and still precedes
  // the unweighted a0, though its key is greater.
  const app::RegionWeights weights{{"x9", 5}, {"b1", 1}, {"A1", 1}};
  QStringList regions{"zz", "x9", "none", "b1", "A1", "a0"};
  app::sortRegions(regions, weights);
  EXPECT_EQ(regions, (QStringList{"A1", "b1", "x9", "a0", "none", "zz"}))
      << "weighted by weight and key; unweighted after them in key order";

  // Irreflexive, asymmetric and transitive over a mixed set, so every standard sort is safe.
  QStringList keys;
  app::RegionWeights mixed;
  // Names run from r0 to r14, so 40 rounds must repeat some, and weights from 0 to 3 give ties.
  // Rounds divisible by three insert no weight, and upper-case forms are not inserted at all.
  for (int i = 0; i < 40; ++i) {
    const QString k = QStringLiteral("r%1").arg(QRandomGenerator::global()->bounded(15));
    keys << k << k.toUpper();
    if (i % 3) mixed.insert(k, QRandomGenerator::global()->bounded(4));
  }
  const auto less = [&](const QString& a, const QString& b) {
    return app::compareRegions(mixed, a, b) < 0;
  };
  for (const QString& a : keys) {
    EXPECT_FALSE(less(a, a));
    for (const QString& b : keys) {
      // Both directions may be false, as for equal keys, but both being true would contradict each
      // other.
      EXPECT_FALSE(less(a, b) && less(b, a)) << a.toStdString() << " " << b.toStdString();
      for (const QString& c : keys) {
        if (less(a, b) && less(b, c)) {
          EXPECT_TRUE(less(a, c));
        }
      }
    }
  }
}

TEST(NodeCatalogue, RegionsByCountryAndMaskedNames) {
  // List order puts us_ny before us, and key order puts de_ber before de_fra, so neither gives the
  // lists expected below; the weights do.
  const Json list =
      Json::array({node("1", "free", "us_ny"), node("2", "free", "de_fra"), node("3", "free", "us"),
                   node("4", "free", "us_la"), node("5", "free", "de_ber"),
                   node("6", "free", "jp_osa", {{"disable", "true"}}), node("7", "vip", "de_fra")});
  const app::NodeCatalogue c = app::groupNodes(list);
  const app::RegionWeights weights{
      {"us", 1}, {"us_la", 2}, {"us_ny", 3}, {"de_fra", 4}, {"de_ber", 5}};
  const app::CountryRegions countries = app::regionsByCountry(c, weights, "free");
  // The country is the part before the underscore. jp is absent because its one node is disabled.
  ASSERT_EQ(countries.size(), 2);
  EXPECT_EQ(countries[0].first, "us");
  EXPECT_EQ(countries[0].second, (QStringList{"us", "us_la", "us_ny"}));
  EXPECT_EQ(countries[1].second, (QStringList{"de_fra", "de_ber"}));
  EXPECT_EQ(app::regionsByCountry(c, weights, "free", true).back().second, (QStringList{"jp_osa"}));

  const app::MaskedNames masked = app::buildMaskedNames(c, weights);
  // The first number is the country's place and the second the region's place within it. The bare
  // region us shares its key with the country and uses up place 1, so us_la starts at "1 - 2"; de
  // has no bare region, so de_fra is "2 - 1".
  const QMap<QString, QString> expected{{"us", "1"}, {"us_la", "1 - 2"},  {"us_ny", "1 - 3"},
                                        {"de", "2"}, {"de_fra", "2 - 1"}, {"de_ber", "2 - 2"}};
  EXPECT_EQ(masked["free"], expected);
  EXPECT_EQ(masked["vip"], (QMap<QString, QString>{{"de", "1"}, {"de_fra", "1 - 1"}}))
      << "numbering starts again per type";
  EXPECT_FALSE(masked["free"].contains("jp_osa")) << "only enabled regions";
}

TEST(NodeCatalogue, WeightsLegacyListsAndFlags) {
  // Weights may be numbers or numeric text. Unreadable and absent ones both give 0, and the record
  // keeps its key.
  EXPECT_EQ(app::weightsFromRecords(
                Json::parse(R"({"a": {"weight": "3"}, "b": {"weight": 7}, "c": {"weight": "high"},
                                                   "d": {}})")),
            (app::RegionWeights{{"a", 3}, {"b", 7}, {"c", 0}, {"d", 0}}));

  // The lists under "node" are joined into one, 1 + 2 = 3 nodes, and the text under "notice" is
  // passed over.
  const Json legacy = Json::parse(
      R"({"status": "ok", "node": {"free": [{"id": "1"}], "vip": [{"id": "2"}, {"id": "3"}],
                                      "notice": "text"}})");
  const Json nodes = app::nodesOfAnswer(legacy, true);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[2]["id"], "3");
  EXPECT_TRUE(app::nodesOfAnswer(Json{{"status", "ok"}}, false).empty());

  // The region is lower-cased and cut at the underscore: "US_la" becomes "us".
  EXPECT_EQ(app::flagAssetPath("US_la", {}, false), "assets/images/flag/us.png");
  EXPECT_EQ(app::flagAssetPath("tw_tpe", {}, false), "assets/images/flag/cn.png")
      << "Taiwan folded";
  EXPECT_NE(app::flagAssetPath("us", {"us"}, false), "assets/images/flag/us.png");
  EXPECT_NE(app::flagAssetPath("us", {}, true), "assets/images/flag/us.png");
}

// The country flags ship with the application under their lower-case ISO codes, small enough
// for the pages that draw them; Taiwan's region shows the folded code's flag.
TEST(NodeCatalogue, TheCountryFlagsAreShipped) {
  for (const char* region : {"us_la", "DE", "jp_tyo", "gb", "sg", "hk", "kr", "tw_tpe", "br"}) {
    SCOPED_TRACE(region);
    const QString path = app::flagAssetPath(QString::fromLatin1(region), {}, false);
    ASSERT_TRUE(app::assetExists(path)) << path.toStdString();
    const QImage flag(QStringLiteral(":/") + path);
    ASSERT_FALSE(flag.isNull());
    EXPECT_EQ(flag.size(), QSize(64, 48));
    EXPECT_GT(flag.pixelColor(32, 24).alpha(), 0) << "a picture, not an empty square";
  }
  EXPECT_FALSE(app::assetExists("assets/images/flag/US.png")) << "lower-case codes only";
}

TEST(NodeCatalogue, RemoteNumbersAndCountryFlags) {
  auto& remote = app::service<app::RemoteConfig>();
  // The service is shared with other tests, so its settings are reset before and after.
  remote.reset();
  remote.keyMap.insert("node_test_timeout", "12.5");
  remote.keyMap.insert("negative", "-4");
  remote.keyMap.insert("hidden", "us|DE");
  remote.keyMap.insert("all", "ALL");
  EXPECT_EQ(app::remoteNumber("node_test_timeout", 30), 12.5);
  // A negative setting is raised to 0; the fallback 30 is used when the key is absent.
  EXPECT_EQ(app::remoteNumber("negative", 30), 0);
  EXPECT_EQ(app::remoteNumber("missing", 30), 30);
  EXPECT_TRUE(app::remoteCountryFlag("all"));
  EXPECT_FALSE(app::remoteCountryFlag("missing")) << "an absent setting is off";
  remote.reset();
}

}  // namespace
