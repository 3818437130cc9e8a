// The popular-sites catalogue: which sites a load keeps, how each record reads, the categories
// ("featured" first) with duplicates merged, the logo preload, and a failed or forced load.

#include "content_world.h"

#include "app/content/sites/top_sites.h"

namespace contenttest {
namespace {

// Builds one catalogue record as the backend would send it. The pairs in `more` are assigned after
// the three basic fields, so a pair with the same key would replace the basic value.
Json site(const char* title, const char* link, const char* categories,
          std::initializer_list<std::pair<const char*, Json>> more = {}) {
  Json s{{"title", title}, {"field_links", link}, {"field_category", categories}};
  for (const auto& [k, v] : more) s[k] = v;
  return s;
}

class SitesTest : public ContentWorld {
 protected:
  // Both languages get the same records, so a test need not care which of the two is asked for.
  // Clearing the fetch marks lets the next unforced load send a request again.
  void serve(Json records) {
    contents().records["top-sites"] = Json{{"en", records}, {"zh-hans", records}};
    api->clearFetchMarks();
  }
  // Names come out in the iteration order of the store. The tests compare that order, so the store
  // has to keep insertion order: sorted keys would put "Daily" before "News" and "featured" last.
  QStringList categories() const {
    QStringList out;
    const Json store = app::webContentsForLanguage();
    for (const auto& [name, sites] : store.items()) out << QString::fromStdString(name);
    return out;
  }
  // A category that is absent from the store gives an empty list, not an error.
  QStringList titles(const char* category) const {
    QStringList out;
    const Json sites = app::webContentsForLanguage().value(category, Json::array());
    for (const Json& s : sites) out << q(s["title"]);
    return out;
  }
};

TEST_F(SitesTest, FeaturedComesFirstAndASiteIsListedOncePerCategory) {
  startContentStack();
  // Relative links such as "/cartoons" and "/about" are expected on this domain below.
  app::service<app::RemoteConfig>().officialWebDomain = QStringLiteral("https://www.site.example");
  // The brand decides about "field_apps" and the channel about "field_exclude_channels"; both are
  // set before the load because records are filtered while the store is built.
  app::service<app::AppConfigService>().setBrand(QStringLiteral("plenvik"));
  app::service<app::AppConfigService>().setChannel(QStringLiteral("store-eu"));
  // One record per rule. " News | |Daily " gives two trimmed names and drops the blank one.
  // "field_apps" keeps a site if it names "plenvik" in any letter case or, as with "|", names no
  // brand at all. "store-*" matches the channel "store-eu", while an empty exclusion matches
  // nothing here. A record without a category is listed nowhere.
  serve(Json::array({
      site("News", "https://news.test/|https://news.test/alt", " News | |Daily ",
           {{"field_logo", "/logos/news.png"}, {"body", "<a href=\"/about\">a</a>"}}),
      site("Video", "https://video.test/", "Media", {{"promote", "YES"}}),
      site("News", "https://news.test/", "News", {{"field_category_restricted", "0, true"}}),
      site("Tom &amp; <b>Jerry</b>", "/cartoons", "Media", {{"promote", "0"}}),
      site("Elsewhere", "https://x.test/", "Media", {{"field_apps", "tivara|quorvane"}}),
      site("Here", "https://here.test/", "Media", {{"field_apps", "|"}}),
      site("Shouting", "https://loud.test/", "Media", {{"field_apps", "Tivara|PLENVIK"}}),
      site("Excluded", "https://ex.test/", "Media", {{"field_exclude_channels", "web|store-*"}}),
      site("Not excluded", "https://nx.test/", "Media", {{"field_exclude_channels", ""}}),
      site("No category", "https://nc.test/", ""),
  }));
  awaitDone(app::loadTopSites());
  // After "featured" the categories stand in the order of their first appearance: the first record
  // brings "News" and "Daily", the second "Media". "featured" leads although its site is the
  // second record.
  EXPECT_EQ(categories(), (QStringList{"featured", "News", "Daily", "Media"}));
  EXPECT_EQ(titles("featured"), QStringList{"Video"});
  EXPECT_EQ(titles("News"), QStringList{"News"}) << "the same title and link once";
  EXPECT_EQ(titles("Daily"), QStringList{"News"});
  EXPECT_EQ(titles("Media"),
            (QStringList{"Video", "Tom & Jerry", "Here", "Shouting", "Not excluded"}));

  const Json store = app::webContentsForLanguage();
  // `news` points into `store`, so the local copy has to stay alive as long as the reference is
  // used.
  const Json& news = store["News"][0];
  EXPECT_EQ(q(news["field_links"]), QStringLiteral("https://news.test/")) << "the first link";
  // A logo goes through the hub's content proxy, unlike links in the body, which go to the
  // official domain.
  EXPECT_EQ(q(news["field_logo"]), hub(0) + QStringLiteral("/proxy/web-content/logos/news.png"));
  EXPECT_EQ(q(news["body"]), QStringLiteral("<a href=\"https://www.site.example/about\">a</a>"));
  // The duplicate was restricted: the first entry carries the flag, in both its categories.
  EXPECT_EQ(q(news["field_category_restricted"]), QStringLiteral("true"));
  // "Daily" was not among the duplicate's categories, yet its entry is restricted too, because the
  // flag belongs to the merged site.
  EXPECT_TRUE(app::isCategoryRestricted(store["Daily"][0]));
  // Index 1 of "Media" is "Tom & Jerry", whose link was relative.
  EXPECT_EQ(q(store["Media"][1]["field_links"]),
            QStringLiteral("https://www.site.example/cartoons"));
  EXPECT_TRUE(app::siteRecordFromItem(Json{{"title", "t"}})["field_links"].is_null());

  // The restriction test splits at "|" and ",".
  const struct {
    const char* flag;
    bool restricted;
  } flags[] = {{"", false}, {"0", false}, {"no|YES", true}, {"false, 1", true}, {"x,y", false}};
  // One true piece is enough: "no|YES" passes on its second piece whatever its letter case,
  // "false, 1" on its second after trimming. "x,y" holds no true word.
  for (const auto& f : flags)
    EXPECT_EQ(app::isCategoryRestricted(Json{{"field_category_restricted", f.flag}}), f.restricted)
        << f.flag;
}

// The counterpart of "Not excluded" above: there an empty exclusion met the channel "store-eu" and
// the site stayed. Here the empty text equals the empty channel, so "Open" is dropped, while "web"
// does not match and "Other" stays.
TEST_F(SitesTest, AnEmptyExclusionDropsASiteOnlyWhereTheChannelIsEmpty) {
  startContentStack();
  app::service<app::AppConfigService>().setChannel(QString());
  serve(
      Json::array({site("Open", "https://o.test/", "All", {{"field_exclude_channels", ""}}),
                   site("Other", "https://p.test/", "All", {{"field_exclude_channels", "web"}})}));
  awaitDone(app::loadTopSites());
  EXPECT_EQ(titles("All"), QStringList{"Other"});
  EXPECT_EQ(categories(), QStringList{"All"}) << "no promoted site: no featured";
}

TEST_F(SitesTest, TheFirstLogosOfEachCategoryArePreloaded) {
  startContentStack();
  Json records = Json::array();
  // Five sites in A, more than the largest setting used below, so that a limit per category shows.
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    records.push_back(site(("A" + n).c_str(), ("https://a" + n + ".test/").c_str(), "A",
                           {{"field_logo", "/logos/a" + n + ".png"}}));
  }
  records.push_back(site("B0", "https://b0.test/", "B", {{"field_logo", ""}}));
  records.push_back(site("B1", "https://b1.test/", "B", {{"field_logo", "/logos/b1.png"}}));
  serve(records);
  const struct {
    const char* setting;
    int preloads;
  } cases[] = {{"x", 0}, {"0", 0}, {"3", 4}};
  // A setting that is no number preloads nothing, just like "0". With "3" the count is A0, A1 and
  // A2 plus B1; B0 has an empty logo and starts no download.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    remote({{"top_sites_precache_images", c.setting}});
    // Without this the second and third round would find the sites already loaded and send no
    // request.
    api->clearFetchMarks();
    // The counter runs on across the rounds, so each round is measured as a difference.
    const int before = images().downloadsStarted();
    awaitDone(app::loadTopSites());
    // Three of A; of B the first three entries hold one logo.
    EXPECT_EQ(images().downloadsStarted() - before, c.preloads);
  }
  // Downloads end after the load itself, so the last expected logo of A is awaited before the
  // absence of the fourth is checked.
  ASSERT_TRUE(waitUntil([&] {
    return images().contains(hub(0) + QStringLiteral("/proxy/web-content/logos/a2.png"));
  }));
  EXPECT_FALSE(images().contains(hub(0) + QStringLiteral("/proxy/web-content/logos/a3.png")));
}

TEST_F(SitesTest, AFailedLoadKeepsTheCatalogueAndAForcedLoadWaitsForTheOneInFlight) {
  startContentStack();
  serve(Json::array({site("One", "https://one.test/", "All")}));
  awaitDone(app::loadTopSites());
  ASSERT_EQ(titles("All"), QStringList{"One"});
  // Not forced and already loaded: this call ends without a request, which the count of 1
  // confirms.
  awaitDone(app::loadTopSites());
  EXPECT_EQ(requestsTo(QStringLiteral("/api/v3/web-contents")), 1) << "once per run";

  contents().failures["top-sites"] = Json{{"status", 500}, {"message", "broken"}};
  awaitDone(app::loadTopSites(true));
  EXPECT_EQ(titles("All"), QStringList{"One"});
  // A failed load must release its in-flight mark, or the next forced load would wait for a
  // request that has already ended.
  EXPECT_FALSE(api->isInFlight(QStringLiteral("top_sites")));

  contents().failures = Json::object();
  // Just the English list changes, so "Two" in the end proves that a new answer was stored.
  contents().records["top-sites"]["en"] = Json::array({site("Two", "https://two.test/", "All")});
  const int before = requestsTo(QStringLiteral("/api/v3/web-contents"));
  // Started but not awaited, so that the next call finds it in flight.
  auto first = app::loadTopSites(true);
  awaitDone(app::loadTopSites(true));  // in flight: nothing more
  // The first task is awaited as well, so that none is left running when the counts are compared.
  awaitDone(std::move(first));
  EXPECT_EQ(requestsTo(QStringLiteral("/api/v3/web-contents")), before + 1);
  EXPECT_EQ(titles("All"), QStringList{"Two"});
}

}  // namespace
}  // namespace contenttest
