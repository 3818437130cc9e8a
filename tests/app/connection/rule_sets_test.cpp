// The saved rule sets in the preference "splitRouteRules" and their update from the remote
// popular sets.

#include "app/core/service_locator.h"
#include "connection_world.h"

#include <QBuffer>
#include <QImage>

using namespace connectiontest;

namespace {

class RuleSets : public ConnectionWorld {
 protected:
  // An absent preference gives nullopt, which differs from any stored JSON. The parse throws on
  // text that is not JSON, so tests that store such text compare the raw string instead.
  std::optional<Json> stored() const {
    const auto text = prefs->getString("splitRouteRules");
    if (!text) return std::nullopt;
    return Json::parse(text->toStdString());
  }
  // Writes only the preference. Sets that are already loaded do not change until
  // reloadSavedRuleSets reads the text again.
  void store(const std::string& text) {
    const QString key = QStringLiteral("splitRouteRules");
    const QString value = QString::fromStdString(text);
    run(prefs->setString(key, value));
  }
};

TEST_F(RuleSets, TheFirstRunDefaultIsLoadedAndWritten) {
  const Json& sets = app::savedRuleSets();
  QStringList keys;
  for (auto it = sets.begin(); it != sets.end(); ++it) keys << QString::fromStdString(it.key());
  // The comparison depends on order, and this order is not alphabetical, so the object has to keep
  // its keys in the order of insertion.
  EXPECT_EQ(keys, (QStringList{"split_tun_domain_included", "split_proxy_domain_included",
                               "split_net_ext_domain_included", "split_tun_domain_excluded",
                               "split_proxy_domain_excluded", "split_net_ext_domain_excluded"}));
  for (const auto& [key, list] : sets.items())
    EXPECT_EQ(list, Json::array({Json{{"name", "default"}}})) << key;
  // The defaults are written in the background after the load, so the preference is read only once
  // that work is done.
  settle();
  EXPECT_EQ(stored(), sets);

  // Removing the default set of one mode leaves the other five as they were.
  app::savedRuleSets()["split_proxy_domain_included"] = Json::array();
  runDone(app::saveSplitRouteRules());
  // The reload makes the checks below read the saved text and not the object just edited. An empty
  // list has to survive this way and must not be filled with the default set again.
  app::reloadSavedRuleSets();
  EXPECT_EQ(app::savedRuleSets()["split_proxy_domain_included"], Json::array());
  EXPECT_EQ(app::savedRuleSets()["split_tun_domain_excluded"],
            Json::array({Json{{"name", "default"}}}));
}

TEST_F(RuleSets, StoredValuesOfOtherShapes) {
  // In the first two cases only the unfit keys are lost: "x" is no list and "c" holds a bool,
  // while the number 5 among texts becomes "5". A list that mixes objects and texts costs the
  // whole value, as does a top level that is no object.
  struct Case {
    std::string text;
    Json loaded;
  } cases[] = {
      {R"({"split_proxy_domain_included": [], "x": 5})",
       Json{{"split_proxy_domain_included", Json::array()}}},
      {R"({"a": ["t", 5], "b": [{"name": "n"}], "c": [true]})",
       Json{{"a", {"t", "5"}}, {"b", Json::array({Json{{"name", "n"}}})}}},
      {R"({"a": [{"name": "n"}, "text"]})", Json::object()},
      {R"([1, 2])", Json::object()},
      {"not json", Json::object()},
  };
  for (const Case& c : cases) {
    store(c.text);
    EXPECT_EQ(app::loadSplitRouteRules(), c.loaded) << c.text;
    // Gives a write that the load might have started the time to show up before the raw text is
    // compared.
    settle();
    EXPECT_EQ(prefs->getString("splitRouteRules"), QString::fromStdString(c.text))
        << "a load never rewrites a stored value";
  }
}

TEST_F(RuleSets, AnUnreadableValueIsKeptNotReplacedByTheDefaults) {
  // Stored under another type, the value is not absent: no default may overwrite it.
  const QString key = QStringLiteral("splitRouteRules");
  // The key now exists but holds a bool, so reading it as a string gives no text although
  // something is stored.
  run(prefs->setBool(key, true));
  EXPECT_EQ(app::loadSplitRouteRules(), Json::object());
  // The sync is a second way by which defaults could reach the preference, so it is run as well.
  runDone(app::syncRuleSetsWithRemote());
  settle();
  EXPECT_EQ(prefs->getBool("splitRouteRules"), true);
}

TEST_F(RuleSets, UserCopiesOfPopularSetsFollowTheRemoteEntries) {
  store(
      R"({"split_proxy_domain_included": [{"name": "YouTube", "desc": "old", "matchType": "contains", "aliasURL": ["yt"], "logo": "L"},)"
      R"( {"name": "Mine", "aliasURL": ["m.test"]}]})");
  app::reloadSavedRuleSets();
  // The sets are matched by name. This entry has no "desc", so the user's copy must lose its own,
  // and its logo "R" differs from the stored "L" to show which one is kept. "Mine" has no popular
  // entry and stays as it was.
  app::service<app::RemoteConfig>().popularSites =
      Json::array({Json{{"name", "YouTube"},
                        {"matchType", "contains"},
                        {"aliasURL", {"youtube.com", "ytimg.com"}},
                        {"logo", "R"}}});
  runDone(app::syncRuleSetsWithRemote());
  const Json youtube = app::savedRuleSets()["split_proxy_domain_included"][0];
  EXPECT_FALSE(youtube.contains("desc")) << "the remote entry lost its description";
  EXPECT_EQ(youtube["aliasURL"], Json::array({"youtube.com", "ytimg.com"}));
  EXPECT_EQ(youtube["logo"], "L") << "name and logo are never touched";
  EXPECT_EQ(app::savedRuleSets()["split_proxy_domain_included"][1]["aliasURL"],
            Json::array({"m.test"}));
  EXPECT_EQ((*stored())["split_proxy_domain_included"][0], youtube);

  // Fields equal to the popular entry cause no save (a save would write the compact form).
  const std::string spaced =
      R"({ "split_proxy_domain_included" : [ {"name": "YouTube", "matchType": "contains", "aliasURL": ["youtube.com", "ytimg.com"]} ] })";
  // This copy has no logo while the popular entry has "R". That difference must not count as a
  // change either, since logos are left out of the sync.
  store(spaced);
  app::reloadSavedRuleSets();
  runDone(app::syncRuleSetsWithRemote());
  settle();
  EXPECT_EQ(prefs->getString("splitRouteRules"), QString::fromStdString(spaced));

  // The built-in popular sets stand in until a configuration replaces them.
  const Json builtIn = app::builtInPopularRuleSets();
  // A wrong count ends the test here, before the lines below index into the list.
  ASSERT_EQ(builtIn.size(), 3u);
  EXPECT_EQ(builtIn[0]["name"], "Google");
  EXPECT_EQ(builtIn[1]["aliasURL"].size(), 6u);
  EXPECT_EQ(builtIn[2]["aliasURL"].size(), 3u);
}

TEST_F(RuleSets, TheSameRuleInTwoSetsGivesOnePatternOrAddress) {
  app::savedRuleSets()["split_proxy_domain_included"] = Json::array(
      {Json{{"name", "one"}, {"rules", {"x.test", "10.0.0.1"}}},
       Json{{"name", "two"}, {"rules", {"x.test", "10.0.0.1/32"}}}, Json{{"name", "DEFAULT"}}});
  const auto selection = app::userRuleSets(QStringLiteral("split_tun_domain_included"));
  EXPECT_EQ(selection.domainPatterns, (QStringList{"x\\.test"}));
  EXPECT_EQ(selection.addressRules, (QStringList{"10.0.0.1/32"}));
  EXPECT_TRUE(selection.defaultChosen);
}

TEST_F(RuleSets, LogosBecomePngData) {
  // The sides differ, 3 by 2, so a conversion that swapped them would fail the size check.
  auto encoded = [](const char* format) {
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return QString::fromLatin1(bytes.toBase64());
  };
  const QString png = encoded("PNG");
  const QString bmp = encoded("BMP");
  Json& sets = app::savedRuleSets();
  sets =
      Json{{"split_proxy_domain_included",
            Json::array({Json{{"name", "web"}, {"logo", "https://logo.example.test/a.png"}},
                         Json{{"name", "png"}, {"logo", app::toStd(png)}},
                         Json{{"name", "bmp"},
                              {"logo", app::toStd(QStringLiteral("data:image/bmp;base64,") + bmp)}},
                         Json{{"name", "bare bmp"}, {"logo", app::toStd(bmp)}}})}};
  // The result is true when at least one logo was changed. The web address and the PNG must come
  // through untouched; the two BMP logos are converted, and each keeps its form, with or without
  // the data prefix.
  EXPECT_TRUE(run(app::normalizeRuleSetLogos()));
  const Json& list = app::savedRuleSets()["split_proxy_domain_included"];
  EXPECT_EQ(list[0]["logo"], "https://logo.example.test/a.png");
  EXPECT_EQ(list[1]["logo"], app::toStd(png));
  const QString converted = app::toQString(list[2]["logo"]);
  ASSERT_TRUE(converted.startsWith(QLatin1String("data:image/png;base64,")));
  QImage back;
  // 22 is the length of "data:image/png;base64,", so mid(22) leaves the bare base64 text.
  EXPECT_TRUE(back.loadFromData(QByteArray::fromBase64(converted.mid(22).toLatin1()), "PNG"));
  EXPECT_EQ(back.size(), QSize(3, 2));
  EXPECT_TRUE(
      QByteArray::fromBase64(app::toQString(list[3]["logo"]).toLatin1()).startsWith("\x89PNG"));
  // No settle is needed before this read: the save is part of the awaited call.
  EXPECT_EQ((*stored())["split_proxy_domain_included"], list) << "saved";

  // Nothing to convert: no change and no save; a logo that is no image stops the scan.
  store(R"({"kept": []})");
  // The loaded sets were converted above and are not reloaded, so no work is left. A save would
  // have replaced the text just stored with those loaded sets.
  EXPECT_FALSE(run(app::normalizeRuleSetLogos()));
  EXPECT_EQ(prefs->getString("splitRouteRules"), R"({"kept": []})");
  Json broken = Json::array({Json{{"logo", "not base64 !"}}, Json{{"logo", app::toStd(bmp)}}});
  // The entries are passed as pointers and edited in place, so `broken` has to live until the call
  // is done. The second logo is a BMP that could be converted; finding it unchanged shows that the
  // scan ended at the first.
  EXPECT_FALSE(run(app::normalizeLogos({&broken[0], &broken[1]})));
  EXPECT_EQ(broken[1]["logo"], app::toStd(bmp));
}

TEST_F(RuleSets, AnEditSavesAndAsksForTheNoticeOnlyWhileConnected) {
  int notices = 0;
  app::savedRuleSets()["split_proxy_domain_excluded"] = Json::array({Json{{"name", "edited"}}});
  app::saveRulesAfterEdit([&] { ++notices; });
  // Besides the save, this also gives a late notice the chance to arrive before the count is
  // checked against 0.
  settle();
  EXPECT_EQ((*stored())["split_proxy_domain_excluded"], Json::array({Json{{"name", "edited"}}}));
  EXPECT_EQ(notices, 0);
  service->setTunnelUp(true);
  app::saveRulesAfterEdit([&] { ++notices; });
  // Checked with no settle in between: while connected, the notice is given before the call
  // returns.
  EXPECT_EQ(notices, 1);
}

}  // namespace
