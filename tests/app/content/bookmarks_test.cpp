// The bookmark store (defaults, deletions, migration, logos from the development backend) and
// the address rules of typed text.

#include "app/content/content_settings.h"
#include "app/content/sites/address_input.h"
#include "app/content/sites/bookmark_store.h"
#include "app/core/preference_store.h"
#include "app/shell/backend_view.h"
#include "app/shell/site_logos.h"

#include "content_world.h"

namespace {

using app::toQString;
using contenttest::ContentWorld;

// Restarts are simulated here: a test loads a store with start(), changes that store or the saved
// preferences, calls start() again and compares what the new store shows. What carries over
// between starts is the preferences in prefs and the keys set by remote(), so both must be in
// place before the start that should see them. Titles are read from the live store and links from
// the saved JSON, which keeps shown and saved state apart. The last two tests need no store and
// send typed text through the address functions.
const char* kThreeDefaults =
    R"([{"key": "white", "title": "White", "link": "https://white.test/", "logo": ""},
        {"key": "wide", "title": "Wide", "link": "https://wide.test/", "logo": ""},
        {"key": "plain", "title": "Plain", "link": "https://plain.test/", "logo": "https://x.test/p.png"}])";

class BookmarkTest : public ContentWorld {
 protected:
  // A store as one start of the application makes it, loaded.
  std::unique_ptr<app::ContentBookmarkStore> start() {
    // The load is awaited first, then settle() runs queued work and due timers without moving
    // virtual time. In an assignment such as store = start(), the new store is loaded before the
    // old one is destroyed, so both exist for a moment.
    auto store = std::make_unique<app::ContentBookmarkStore>();
    awaitDone(store->load());
    settle();
    return store;
  }
  // Keeps the store's order. An entry without a title gives an empty string, so the list stays as
  // long as the bookmark list.
  QStringList titles(const app::ContentBookmarkStore& store) const {
    QStringList out;
    for (const Json& b : store.bookmarks()) out << toQString(b.value("title", Json("")));
    return out;
  }
  // Reads the preferences, not a store. The preference holds one JSON text for each bookmark,
  // hence the separate parsing, and the entries are expected to be JSON objects.
  QStringList storedLinks() const {
    QStringList out;
    for (const QString& text : prefs->get(app::pref::kBookmarks))
      out << toQString(app::parseJson(text.toUtf8()).value("link", Json("")));
    return out;
  }
};

TEST_F(BookmarkTest, FirstRunSavesTheDefaultsAndADeletedDefaultStaysDeleted) {
  remote({{"bookmark_default", kThreeDefaults}});
  auto store = start();
  EXPECT_EQ(titles(*store), (QStringList{"White", "Wide", "Plain"}));
  EXPECT_EQ(storedLinks(),
            (QStringList{"https://white.test/", "https://wide.test/", "https://plain.test/"}))
      << "the first run saves the defaults at once";
  // Index 1 is Wide. Its key goes on the deleted list, and that is what must keep it away at the
  // next start.
  store->removeAt(1);
  EXPECT_EQ(prefs->get(app::pref::kDeletedDefaultBookmarkKeys), QStringList{"wide"});
  // Runs queued work before another store reads the same preferences.
  settle();

  // The next start: the configuration still lists the default, it stays deleted.
  store = start();
  EXPECT_EQ(titles(*store), (QStringList{"White", "Plain"}));
  EXPECT_TRUE(store->isLoaded());
  // A repeated load() on a loaded store must still finish, and it must not append the defaults
  // again.
  awaitDone(store->load());
  EXPECT_EQ(titles(*store), (QStringList{"White", "Plain"})) << "loads once per process";
}

TEST_F(BookmarkTest, ARenamedDefaultKeepsItsPlaceAndItsOwnLogo) {
  remote({{"bookmark_default", kThreeDefaults}});
  auto store = start();
  ASSERT_TRUE(store->add(QStringLiteral("https://mine.test/"), QStringLiteral("Mine"),
                         QStringLiteral("https://mine.test/logo.png")));
  // The stored first default has a logo of its own (fetched once); the configuration renames it.
  QStringList stored = prefs->get(app::pref::kBookmarks);
  // Index 0 is White, since the defaults were saved in configuration order and Mine was added
  // after them. Changing the parsed entry and writing it back whole keeps its other fields, such
  // as the key that ties it to its default.
  Json first = app::parseJson(stored[0].toUtf8());
  first["logo"] = "https://white.test/own.png";
  stored[0] = QString::fromStdString(first.dump());
  await(prefs->set(app::pref::kBookmarks, stored));
  // The new configuration renames white, gives it an empty logo and leaves out plain. The empty
  // logo must not overwrite the stored one, and Plain must stay in the list although it is no
  // longer configured.
  remote({{"bookmark_default",
           R"([{"key": "white", "title": "White Pages", "link": "https://white.test/", "logo": ""},
               {"key": "wide", "title": "Wide", "link": "https://wide.test/", "logo": ""}])"}});
  store = start();
  // An assertion rather than an expectation, because the next checks index the first bookmark.
  ASSERT_EQ(titles(*store), (QStringList{"White Pages", "Wide", "Plain", "Mine"}));
  EXPECT_EQ(toQString(store->bookmarks()[0]["logo"]), "https://white.test/own.png");
  EXPECT_TRUE(store->bookmarks()[0]["default"].get<bool>());
}

// Takes three starts: one without defaults, one with defaults that migrates, and one after the
// flag is set. The match is made by link, because the user's title, My white, differs from the
// default's.
TEST_F(BookmarkTest, TheMigrationTurnsAUserBookmarkIntoItsDefaultOnce) {
  // Stored before any defaults were configured: a user bookmark with a default's link.
  await(prefs->set(
      app::pref::kBookmarks,
      QStringList{
          R"({"title": "My white", "link": "https://white.test/", "logo": "https://w.test/l.png"})",
          "not json", R"(["not", "an", "object"])",
          R"({"title": "Other", "link": "https://other.test/", "logo": "https://o.test/l.png"})"}));
  // No bookmark_default has been set at this point, so there is nothing to match the stored links
  // against.
  auto store = start();
  EXPECT_EQ(titles(*store), (QStringList{"My white", "Other"})) << "damaged entries are skipped";
  EXPECT_FALSE(prefs->find(app::pref::kMigratedBookmarksV3130))
      << "without defaults the migration waits for a start that has them";

  remote({{"bookmark_default", kThreeDefaults}});
  store = start();
  ASSERT_GE(store->bookmarks().size(), 2u);
  EXPECT_EQ(toQString(store->bookmarks()[0]["key"]), "white");
  // My white keeps first place but takes the default's title, and Other stays second. Wide and
  // Plain were missing and are appended, while White is not added a second time because the
  // migrated entry already stands for it.
  EXPECT_EQ(titles(*store), (QStringList{"White", "Other", "Wide", "Plain"}))
      << "the migrated bookmark then follows its default";
  EXPECT_EQ(prefs->get(app::pref::kMigratedBookmarksV3130), true);

  // The flag is set: a user bookmark with a default's link stays the user's.
  store->removeAt(0);
  // The same link can be added because the entry that held it has just been removed; add() refuses
  // a link that is already there.
  ASSERT_TRUE(store->add(QStringLiteral("https://white.test/"), QStringLiteral("Again"),
                         QStringLiteral("https://w.test/l.png")));
  store = start();
  EXPECT_TRUE(titles(*store).contains("Again"));
  // White must be absent for two reasons: the deleted default must not return, and Again must not
  // be turned into it.
  EXPECT_FALSE(titles(*store).contains("White"));
}

// Covers both ways into the store: parseBookmarkDefaults() for configured entries and add() for
// the user's own. Both refuse links that are not web links.
TEST_F(BookmarkTest, BadDefaultsGiveNoneAndOnlyWebLinksAreBookmarked) {
  struct Case {
    const char* config;
    std::size_t defaults;
  };
  // Five entries of which one counts: the number and the string are no objects, and the javascript
  // and file links are not web links.
  const char* mixed =
      R"x([1, "two", {"key": "js", "title": "x", "link": "javascript:alert(1)"},
          {"key": "f", "title": "f", "link": "file:///etc/passwd"},
          {"key": "ok", "title": "Ok", "link": "https://ok.test/", "logo": "https://ok.test/l.png"}])x";
  // The second case is valid JSON but a single object where a list is expected, so it gives no
  // defaults either.
  for (const Case& c :
       std::initializer_list<Case>{{"not json", 0}, {R"({"key": "white"})", 0}, {mixed, 1}}) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(app::parseBookmarkDefaults(QString::fromLatin1(c.config)).size(), c.defaults);
  }

  auto store = start();
  EXPECT_TRUE(store->bookmarks().empty());
  struct Add {
    const char* link;
    const char* title;
    bool added;
  };
  // The order matters: the second case is refused only because the first has already stored that
  // link. The bare host in the last case is accepted without a scheme.
  for (const Add& a : std::initializer_list<Add>{{"https://a.test/", "", true},
                                                 {"https://a.test/", "Again", false},
                                                 {"", "Empty", false},
                                                 {"javascript:alert(1)", "Script", false},
                                                 {"data:text/html,hi", "Data", false},
                                                 {"file:///etc/passwd", "File", false},
                                                 {"example.org", "Bare host", true}}) {
    SCOPED_TRACE(a.link);
    EXPECT_EQ(store->add(QString::fromLatin1(a.link), QString::fromLatin1(a.title),
                         QStringLiteral("https://l.test/l.png")),
              a.added);
  }
  EXPECT_EQ(titles(*store), (QStringList{"https://a.test/", "Bare host"}))
      << "an empty name takes the link";
  EXPECT_TRUE(store->containsLink("https://a.test/"));
  EXPECT_FALSE(store->containsLink(""));
}

TEST_F(BookmarkTest, ADropAddsAndEndsEditingEvenWhenTheLinkIsThere) {
  auto store = start();
  store->setEditing(true);
  int notified = 0;
  // Connected after setEditing(true), so that the count starts with what add() emits.
  QObject::connect(store.get(), &app::BookmarkStore::changed, [&] { ++notified; });
  EXPECT_TRUE(store->add("https://a.test/", "A", "https://a.test/l.png", true));
  EXPECT_FALSE(store->editing());
  EXPECT_EQ(notified, 1) << "one notification for the addition and the end of editing";
  store->setEditing(true);
  // The link is already there, so add() returns false, yet the drop still ends editing.
  EXPECT_FALSE(store->add("https://a.test/", "A", "https://a.test/l.png", true));
  EXPECT_FALSE(store->editing());
  store->setEditing(true);
  EXPECT_TRUE(store->add("https://b.test/", "B", "https://b.test/l.png", false));
  EXPECT_TRUE(store->editing()) << "only a drop ends the editing";
}

TEST_F(BookmarkTest, LogosComeFromTheBackendWithinThreeSeconds) {
  startContentStack();
  // The four empty logos make four pending links, one for each way an answer can turn out.
  remote({{"bookmark_default",
           R"([{"key": "wide", "title": "Wide", "link": "https://wide.test/", "logo": ""},
               {"key": "broken", "title": "Broken", "link": "https://broken.test/", "logo": ""},
               {"key": "huge", "title": "Huge", "link": "https://huge.test/", "logo": ""},
               {"key": "slow", "title": "Slow", "link": "https://slow.test/", "logo": ""}])"}});
  auto store = start();
  EXPECT_EQ(store->pendingLinks().size(), 4);
  // The quick answers arrive; the slow one is still out when three seconds have passed.
  ASSERT_TRUE(
      waitUntil([&] { return store->pendingLinks() == QStringList{"https://slow.test/"}; }));
  // One millisecond past the limit in virtual time, so the slow link is given up without a real
  // wait.
  settle(app::Milliseconds(3001));
  EXPECT_TRUE(store->pendingLinks().isEmpty());
  // Four requests for four links: neither a bad answer nor the time-out led to a second try.
  EXPECT_EQ(requestsTo("/api/v3/web-logo"), 4);
  const QString wide = toQString(store->bookmarks()[0]["logo"]);
  EXPECT_TRUE(app::isSmallPng(wide)) << "a 200 x 100 logo is kept as a small PNG";
  QImage image;
  ASSERT_TRUE(image.loadFromData(QByteArray::fromBase64(wide.toLatin1()), "PNG"));
  // The longer side is brought to 64 and the ratio kept: 200 x 100 scaled by 64 / 200 = 0.32 gives
  // 64 x 32.
  EXPECT_EQ(image.size(), QSize(64, 32));
  for (int i : {1, 2, 3}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(toQString(store->bookmarks()[std::size_t(i)]["logo"]), "")
        << "undecodable, oversized and late logos leave no logo";
  }
  QStringList stored = prefs->get(app::pref::kBookmarks);
  EXPECT_TRUE(stored[0].contains(wide)) << "the fetched logo is saved";
}

TEST_F(BookmarkTest, TypedTextBecomesAnAddressOrASearch) {
  // Without the key the built-in pattern decides what looks like an address. An empty value is a
  // different case, tested further down.
  app::service<app::RemoteConfig>().keyMap.remove("url_regex");
  struct Case {
    const char* text;
    const char* address;
  };
  // Text with a scheme stays as typed, text that looks like a host gets https, and the rest
  // becomes a search. The query is percent-encoded, so the ampersand in "two words & more" turns
  // into %26 and cannot start a second parameter.
  for (const Case& c : std::initializer_list<Case>{
           {"example.org", "https://example.org"},
           {"www.example.co.uk/a/b?x=1#f", "https://www.example.co.uk/a/b?x=1#f"},
           {"192.0.2.10:8080/path", "https://192.0.2.10:8080/path"},
           {"mailto:someone@example.org", "mailto:someone@example.org"},
           {"https://example.org/x", "https://example.org/x"},
           {"abc:123", "abc:123"},
           {"two words & more", "https://www.bing.com/search?q=two%20words%20%26%20more"},
           {"localhost", "https://www.bing.com/search?q=localhost"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(app::addressForInput(QString::fromUtf8(c.text)), QString::fromUtf8(c.address));
  }
  // An empty pattern searches everything without a scheme.
  app::service<app::RemoteConfig>().keyMap.insert("url_regex", "");
  EXPECT_EQ(app::addressForInput("example.org"), "https://www.bing.com/search?q=example.org");
  EXPECT_EQ(app::addressForInput("https://example.org"), "https://example.org");
  app::service<app::RemoteConfig>().keyMap.remove("url_regex");
  EXPECT_TRUE(app::isExternalScheme("mailto:a@b.test"));
  EXPECT_FALSE(app::isExternalScheme("javascript:alert(1)"));
  EXPECT_FALSE(app::isExternalScheme("https://a.test"));
}

TEST_F(BookmarkTest, TypedAddressesGoThroughTheLinkPolicy) {
  for (const char* text : {"example.org", "javascript:alert(1)", "file:///etc/passwd",
                           "data:text/html,hi", "several words"}) {
    await(app::openAddressInput(QString::fromLatin1(text)));
    settle();
  }
  // Two of the five inputs arrive, in the order typed. The expected search goes through
  // QUrl::toString() because that form can show %20 as a plain space.
  EXPECT_EQ(opened, (QStringList{"https://example.org",
                                 QUrl("https://www.bing.com/search?q=several%20words").toString()}))
      << "file, javascript and data addresses never reach the desktop";
}

}  // namespace
