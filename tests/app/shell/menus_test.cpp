/*
 * Checks how raw menu entries turn into the maps that the menus show, and how whole lists are
 * taken from the remote settings or from their defaults. Tests of single entries call
 * normalizedMenuItem directly; tests of lists write a setting with setRemote, run load and then
 * compare the routes that are left. The channel, the brand theme, the application's version, the
 * platform and the user's kind all sway the outcome, so the fixture fixes the first two before
 * each test. The later tests add a user state and show that audiences are decided again when it
 * changes.
 */
#include "shell_world.h"

#include "app/backend/backend_steps.h"
#include "app/core/service_locator.h"
#include "app/shell/icons.h"

#include <QColor>
#include <QSet>

namespace {

using app::MenuIcon;

// A user state of one kind.
class KindOfUser : public app::UserModel {
 public:
  explicit KindOfUser(QString kind) : kind_(std::move(kind)) {}
  QString userType() const override { return kind_; }

 private:
  QString kind_;
};

class MenusTest : public shelltest::ShellWorld {
 protected:
  void SetUp() override {
    ShellWorld::SetUp();
    // Include and exclude patterns such as "plen*" are matched with this channel, and the icon
    // code points expected below are those of the brand set on the next line. A test that switches
    // the brand has to switch back before it relies on them again.
    app::service<app::AppConfigService>().setChannel(QStringLiteral("plenvik"));
    app::applyBrandTheme(QStringLiteral("quorvane"));
  }
  static void setRemote(const QString& key, const QString& value) {
    // Writes straight into the map. normalizedMenuItem sees the value at its next call, whereas
    // the lists in AppMenus need a load to take it up.
    app::service<app::RemoteConfig>().keyMap.insert(key, value);
  }
  static QVariantMap item(std::initializer_list<std::pair<QString, QVariant>> entries) {
    QVariantMap m;
    for (const auto& [k, v] : entries) m.insert(k, v);
    return m;
  }
  static int iconOf(const QVariantMap& m) {
    // The exact type is compared as well, because canConvert also accepts types that merely have a
    // conversion. A missing icon or a value of another type gives 0, which the tables use for "no
    // icon".
    const QVariant icon = m.value("icon");
    return icon.canConvert<MenuIcon>() && icon.metaType() == QMetaType::fromType<MenuIcon>()
               ? icon.value<MenuIcon>().codePoint
               : 0;
  }
  static QStringList routes(const QVariantList& items) {
    QStringList out;
    // An entry without a route adds an empty string, so the result has as many elements as the
    // list and a stray entry shows up in the comparison.
    for (const QVariant& i : items) out << i.toMap().value("route").toString();
    return out;
  }
  static QList<QStringList> groupRoutes(const QVariantList& groups) {
    QList<QStringList> out;
    for (const QVariant& g : groups) out << routes(g.toList());
    return out;
  }
  void load() {
    // Loading is a coroutine. It is started here and settle lets it run on, so that the caller can
    // read the lists once this method returns.
    auto body = [&]() -> QCoro::Task<> { co_await app::service<app::AppMenus>().load(); };
    body();
    settle();
  }
  app::AppMenus& menus() { return app::service<app::AppMenus>(); }
};

TEST_F(MenusTest, ItemsAreNormalised) {
  // An excluded entry is not dropped at this stage: it is marked with is_excluded and still gets
  // its route, icon and title, which is why those are expected for excluded cases too.
  struct Case {
    const char* name;
    QVariantMap raw;
    const char* route;
    int icon;
    const char* title;
    bool excluded;
  };
  // An icon is looked up by name, by route name or by code point, and falls back to the route's
  // own: "nonsense" for store gives 0xE59C and 0x1234 for faq gives 0xF00CF, while 0xe5f9 is known
  // and used. A missing title takes the route's default, but an empty one excludes the entry. The
  // application is 1.0.0, so a maximum of "1" still admits it, as missing parts count as zero. One
  // matching token in an include list is enough, and an is_excluded that comes with the entry is
  // ignored.
  const std::vector<Case> cases = {
      {"alias", item({{"route", "tour-reset"}}), "toursReset", 0xE670, "tours_reset", false},
      {"unknown icon name", item({{"route", "store"}, {"icon", "nonsense"}}), "store", 0xE59C,
       "menu_plan", false},
      {"icon as a code point",
       item({{"route", "share"}, {"icon", "0xe5f9"}, {"title", "my_point"}}), "share", 0xE5F9,
       "my_point", false},
      {"code point the table lacks", item({{"route", "faq"}, {"icon", "0x1234"}}), "faq", 0xF00CF,
       "menu_faq", false},
      {"icon named by a route", item({{"route", "about"}, {"icon", "home"}}), "about", 0xE318,
       "menu_about", false},
      {"menu is never shown", item({{"route", "menu"}}), "menu", 0xE3DC, "menu_menu", true},
      {"empty title", item({{"route", "faq"}, {"title", ""}}), "faq", 0xF00CF, "", true},
      {"placeholder title", item({{"route", "faq"}, {"title", "{{platform}} help"}}), "faq",
       0xF00CF, "macos help", false},
      {"no route", item({}), "", 0, "", true},
      {"incoming flag dropped", item({{"route", "faq"}, {"is_excluded", true}}), "faq", 0xF00CF,
       "menu_faq", false},
      {"inside the version range",
       item({{"route", "faq"}, {"min_version", "1.0.0"}, {"max_version", "1"}}), "faq", 0xF00CF,
       "menu_faq", false},
      {"below the minimum", item({{"route", "faq"}, {"min_version", "1.0.1"}}), "faq", 0xF00CF,
       "menu_faq", true},
      {"above the maximum", item({{"route", "faq"}, {"max_version", "0.9.9"}}), "faq", 0xF00CF,
       "menu_faq", true},
      {"a token of this platform", item({{"route", "faq"}, {"include", "macos"}}), "faq", 0xF00CF,
       "menu_faq", false},
      {"a channel pattern", item({{"route", "faq"}, {"include", QVariantList{"other", "plen*"}}}),
       "faq", 0xF00CF, "menu_faq", false},
      {"another channel", item({{"route", "faq"}, {"include", "other*"}}), "faq", 0xF00CF,
       "menu_faq", true},
      {"excluded channel", item({{"route", "faq"}, {"exclude", "plenvik"}}), "faq", 0xF00CF,
       "menu_faq", true},
      {"user tests without a user", item({{"route", "login"}, {"include", "logged-out"}}), "login",
       0xEAAB, "login", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QVariantMap m = app::normalizedMenuItem(c.raw);
    EXPECT_EQ(m.value("route").toString(), QString::fromLatin1(c.route));
    EXPECT_EQ(iconOf(m), c.icon);
    EXPECT_EQ(m.value("title").toString(), QString::fromLatin1(c.title));
    EXPECT_EQ(m.value("is_excluded").toBool(), c.excluded);
  }
  // Single tokens become lists.
  const QVariantMap listed =
      app::normalizedMenuItem(item({{"route", "faq"}, {"exclude", "x"}, {"include", "macos"}}));
  EXPECT_EQ(listed.value("exclude").toList(), QVariantList{"x"});
  EXPECT_EQ(listed.value("include").toList(), QVariantList{"macos"});
}

TEST_F(MenusTest, ColoursFontSizesTrailingIconsAndThemes) {
  QVariantMap m = app::normalizedMenuItem(item({{"route", "faq"},
                                                {"color", "0xFFFF0000"},
                                                {"font_size", "14.5"},
                                                {"trailing_icon", "home"},
                                                {"trailing", "new"}}));
  // Colours are read as alpha, red, green and blue, so this one is opaque red.
  EXPECT_EQ(m.value("color").value<QColor>(), QColor::fromRgba(0xFFFF0000));
  EXPECT_DOUBLE_EQ(m.value("font_size").toDouble(), 14.5);
  EXPECT_EQ(m.value("trailing_icon").value<MenuIcon>().codePoint, 0xE318);
  EXPECT_EQ(m.value("trailing").toString(), "new");
  m = app::normalizedMenuItem(
      item({{"route", "faq"}, {"color", "4294901760"}, {"font_size", "big"}}));
  // 4294901760 is 0xFFFF0000 in decimal, so both spellings give the same red.
  EXPECT_EQ(m.value("color").value<QColor>(), QColor::fromRgba(0xFFFF0000));
  // A value that cannot be read as a number is removed rather than set to zero, so the view can
  // tell that no size was given. The same holds for the colour name "red" below.
  EXPECT_FALSE(m.contains("font_size"));
  EXPECT_FALSE(m.value("trailing_icon").isValid());
  m = app::normalizedMenuItem(item({{"route", "faq"}, {"color", "red"}}));
  EXPECT_FALSE(m.contains("color"));
  // The low 32 bits of a larger number.
  m = app::normalizedMenuItem(item({{"route", "faq"}, {"color", "0x1FF00FF00"}}));
  // 0x1FF00FF00 has 33 bits; without the topmost one 0xFF00FF00 is left, opaque green.
  EXPECT_EQ(m.value("color").value<QColor>(), QColor::fromRgba(0xFF00FF00));

  // The theme is read when an entry is normalised, so the same raw entry gives another icon after
  // the switch. Maps made earlier keep the icon they got.
  app::applyBrandTheme(QStringLiteral("tivara"));
  m = app::normalizedMenuItem(item({{"route", "account"}}));
  EXPECT_EQ(iconOf(m), 0xE042);
  m = app::normalizedMenuItem(item({{"route", "menu"}}));
  EXPECT_TRUE(m.value("icon").value<MenuIcon>().mirrored);
  m = app::normalizedMenuItem(item({{"route", "myPlans"}}));
  EXPECT_TRUE(m.value("icon").value<MenuIcon>().mirrored);
  app::applyBrandTheme(QStringLiteral("quorvane"));
  EXPECT_FALSE(
      app::normalizedMenuItem(item({{"route", "menu"}})).value("icon").value<MenuIcon>().mirrored);
}

TEST_F(MenusTest, ExternalEntriesTakeTheirRemoteLinks) {
  // Without a setting the bare route name stays in place, yet the entry is already marked as
  // external.
  QVariantMap m = app::normalizedMenuItem(item({{"route", "liveChat"}}));
  EXPECT_EQ(m.value("route").toString(), "liveChat");
  EXPECT_TRUE(m.value("external").toBool());
  EXPECT_EQ(m.value("title").toString(), "online_support");
  setRemote("live_chat_link", "https://chat.example/{{uid}}");
  setRemote("contact_telegram_group", "https://t.me/group");
  m = app::normalizedMenuItem(item({{"route", "live-chat"}}));
  // The alias finds the same setting as the plain name, and the placeholder is still in the route:
  // normalising replaces it in titles, as with "{{platform}} help", but not here.
  EXPECT_EQ(m.value("route").toString(), "https://chat.example/{{uid}}");
  EXPECT_TRUE(m.value("external").toBool());
  m = app::normalizedMenuItem(item({{"route", "telegram-group"}}));
  EXPECT_EQ(m.value("route").toString(), "https://t.me/group");
  EXPECT_EQ(iconOf(m), 0xF0586);
  // For an inner page the key is absent, not false.
  EXPECT_FALSE(app::normalizedMenuItem(item({{"route", "faq"}})).contains("external"));
}

// The live chat's entry leads to the "live_chat_link" setting when that is a link the policy
// opens, and to the in-app chat (the bare name, which navigate opens) without one or with a
// blank one; a link the policy refuses leaves the entry disabled, as any other refused link.
TEST_F(MenusTest, TheLiveChatEntryLeadsToItsLinkOrToTheInAppChat) {
  struct Case {
    const char* what;
    std::optional<const char*> link;
    const char* route;
    bool valid;
  };
  const Case cases[] = {
      {"no link", std::nullopt, "liveChat", true},
      {"a blank link", "  ", "liveChat", true},
      {"an https link", "https://chat.example/help", "https://chat.example/help", true},
      {"a link the policy refuses", "javascript:alert(1)", "javascript:alert(1)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The settings outlive one round of the loop, so the link of the previous case has to go
    // first.
    app::service<app::RemoteConfig>().keyMap.remove("live_chat_link");
    if (c.link) setRemote("live_chat_link", *c.link);
    // The same two entries are given once as a group and once as a flat list, because the two
    // treat an entry that cannot open differently.
    setRemote("help_menus", R"([[{"route": "liveChat"}, {"route": "telegram"}]])");
    setRemote("contact_menus", R"([{"route": "live-chat"}, {"route": "telegram"}])");
    load();
    // value(0) gives an invalid variant when there is no group, so the size check below fails
    // instead of an index running past the end.
    const QVariantList group = menus().helpMenus().value(0).toList();
    ASSERT_EQ(group.size(), 2);
    EXPECT_EQ(group[0].toMap().value("route").toString(), c.route);
    EXPECT_EQ(group[0].toMap().value("valid_route").toBool(), c.valid);
    EXPECT_FALSE(group[1].toMap().value("valid_route").toBool()) << "telegram has no page";
    // The flat list drops what the group only marks. Telegram goes in each case, and with the
    // refused link the chat goes too, which leaves the list empty.
    EXPECT_EQ(routes(menus().contactMenus()),
              c.valid ? QStringList{QString::fromLatin1(c.route)} : QStringList());
  }
}

TEST_F(MenusTest, AudienceTokensMatchTheUserKind) {
  struct Case {
    const char* token;
    const char* kind;
    bool matches;
  };
  // Case, spaces, hyphens and underscores make no difference to a token. The kinds guest and
  // anonymous count as logged out, free as logged in. Platform and channel tokens match whatever
  // the user's kind is, and a question mark stands for one character, so "p?envik" fits the
  // channel.
  const std::vector<Case> cases = {
      {"logged-out", "guest", true},
      {"Logged Out", "anonymous", true},
      {"LOGGEDOUT", "free", false},
      {"logged-in", "free", true},
      {"loggedin", "guest", false},
      {"free", "free", true},
      {"free_purchased", "free_purchased", true},
      {"Free-Purchased", "free_purchased", true},
      {"vip", "free", false},
      {"macos", "guest", true},
      {"plenvik", "guest", true},
      {"p?envik", "vip", true},
      {"appreview", "vip", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " / " + c.kind);
    KindOfUser user{QString::fromLatin1(c.kind)};
    EXPECT_EQ(app::audienceMatches(QVariantList{QString::fromLatin1(c.token)}, &user), c.matches);
  }
  // Lower case, with the hyphen, the space and the digit removed.
  EXPECT_EQ(app::audienceToken(QStringLiteral("Logged-Out 2")), "loggedout");
  // The app-review switch adds its token.
  setRemote("app_review_switch", R"({"status": "true", "macos": "all"})");
  KindOfUser vip{QStringLiteral("vip")};
  // The same kind of user failed the "appreview" case in the table above; the switch alone makes
  // the difference.
  EXPECT_TRUE(app::audienceMatches(QVariantList{"App Review"}, &vip));
  // Without a given user the root's user state decides, once a root view exists.
  app::StateProvider<app::UserModel>::setFactory(
      [] { return std::make_unique<KindOfUser>(QStringLiteral("guest")); });
  // The factory is set, but without a root context there is no user to ask, so a user test fails
  // instead of creating the state. The same call succeeds two lines further on, once the context
  // is there.
  EXPECT_FALSE(app::audienceMatches(QVariantList{"logged-out"}));
  router().setRootContext(&context);
  EXPECT_TRUE(app::audienceMatches(QVariantList{"logged-out"}));
}

TEST_F(MenusTest, VersionsCompareByMajorMinorAndRevision) {
  // Parts are compared as numbers: 10 is more than 9, although the text "10" sorts before "9".
  EXPECT_TRUE(app::isVersionNewer("1.10.0", "1.9.9"));
  EXPECT_TRUE(app::isVersionNewer("1.2.3", "1.2"));
  EXPECT_FALSE(app::isVersionNewer("1.2.0", "1.2"));
  EXPECT_FALSE(app::isVersionNewer("1.2", "1.2.0.9"));
  EXPECT_TRUE(app::isVersionNewer("2", "1.99.99"));
  // Parts that are not numbers count as zero, which makes this 0.0.0 against 0.0.0.
  EXPECT_FALSE(app::isVersionNewer("x.y", "0"));
  // The outer spaces are ignored, "4b" is not a number and becomes 0, 5 is the revision and the
  // fourth part, 6, is left out.
  const app::Version v = app::parseVersion(" 3.4b.5.6 ");
  EXPECT_EQ(v.major, 3);
  EXPECT_EQ(v.minor, 0);
  EXPECT_EQ(v.revision, 5);
  // The application is 1.0.0.
  EXPECT_EQ(app::service<app::RemoteConfig>().version(), "1.0.0");
  // Both limits are inclusive, and an empty limit means the same as an absent one: no limit.
  EXPECT_FALSE(app::isOutsideVersionRange(QStringLiteral("1.0.0"), QStringLiteral("1.0.0")));
  EXPECT_FALSE(app::isOutsideVersionRange(QString(), QString()));
  EXPECT_FALSE(app::isOutsideVersionRange(std::nullopt, std::nullopt));
  // Mind the order of the arguments: the maximum comes first, the minimum second. 1.0.0 lies below
  // the minimum 1.0.1 here and above the maximum 0.9 in the next line.
  EXPECT_TRUE(app::isOutsideVersionRange(std::nullopt, QStringLiteral("1.0.1")));
  EXPECT_TRUE(app::isOutsideVersionRange(QStringLiteral("0.9"), std::nullopt));
}

TEST_F(MenusTest, StringBucketsAreStableAndSpread) {
  // An empty text lands in bucket 0 whatever the number of buckets, while a number of zero is
  // refused with an exception.
  EXPECT_EQ(app::stringBucket(QString(), 7), 0);
  EXPECT_EQ(app::stringBucket(QString(), 2147483648LL), 0);
  EXPECT_THROW(app::stringBucket(QStringLiteral("a"), 0), std::invalid_argument);
  EXPECT_EQ(app::stringBucket(QStringLiteral("notice-7"), 2147483648LL),
            app::stringBucket(QStringLiteral("notice-7"), 2147483648LL));
  // Long runs of digits (every code unit of a text of digits adds two) still spread evenly.
  QList<int> counts(64, 0);
  QSet<qint64> distinct;
  for (int i = 0; i < 6400; ++i) {
    // The counter is padded to ten digits, so 42 gives 202601050000000042 and the texts differ
    // just in their last four digits.
    const QString id = QStringLiteral("20260105%1").arg(i, 10, 10, QLatin1Char('0'));
    // The bucket is used as an index, so it has to lie between 0 and 63.
    ++counts[app::stringBucket(id, 64)];
    distinct.insert(app::stringBucket(id, 2147483648LL));
  }
  // 6400 texts in 64 buckets make 100 on average; the limits allow half as many again either way.
  for (int c : counts) {
    EXPECT_GT(c, 50);
    EXPECT_LT(c, 150);
  }
  // 6400 texts form about 20.5 million pairs, which over 2147483648 buckets gives roughly 0.01
  // expected collisions, so a good spread has none.
  EXPECT_EQ(distinct.size(), 6400);
}

TEST_F(MenusTest, EveryListStartsWithItsDefault) {
  // Nothing is loaded in this test: the lists can be read before the first load and then hold
  // these defaults.
  EXPECT_TRUE(menus().homeActions().isEmpty());
  EXPECT_EQ(groupRoutes(menus().menuRegions()),
            (QList<QStringList>{{"account"},
                                {"store", "couponCenter"},
                                {"share", "refer"},
                                {"contact", "topSites", "setting", "about"}}));
  EXPECT_EQ(groupRoutes(menus().bottomNavItems()),
            (QList<QStringList>{{"topSites", "store", "home", "helpMenu", "accountMenu"}}));
  // Built before any user is known: user tests do not match.
  EXPECT_EQ(groupRoutes(menus().accountMenus()),
            (QList<QStringList>{
                {"accountManage", "myPlans", "share", "unbind", "deleteAccount", "logout"},
                {"setting", "share", "refer"},
                {"couponCenter", "about"}}));
  // The third entry of the first group is share; the defaults have been normalised, so it already
  // has its icon.
  EXPECT_EQ(iconOf(menus().accountMenus()[0].toList()[2].toMap()), 0xE5F9);
  EXPECT_EQ(groupRoutes(menus().helpMenus()),
            (QList<QStringList>{{"notice", "faq", "checkIp", "repairNetwork"},
                                {"liveChat", "telegram", "telegramGroup"},
                                {"website", "backupDomain"},
                                {"featureRequest", "bugReport"},
                                {"toursReset"}}));
  // The links are not checked yet, so entries without an address, such as telegram, are still
  // listed. After a load they are gone.
  EXPECT_EQ(routes(menus().contactMenus()),
            (QStringList{"notice", "toursReset", "repairNetwork", "faq", "checkIp", "liveChat",
                         "telegram", "telegramGroup", "website", "backupDomain", "featureRequest",
                         "bugReport"}));
}

TEST_F(MenusTest, TheAppReviewSwitchRemovesTheCouponCentreFromTheDefaultRegions) {
  setRemote("app_review_switch", R"({"status": "on", "macos": "all"})");
  // The defaults are built anew by this static call, so the switch takes effect without a load.
  EXPECT_EQ(groupRoutes(app::AppMenus::defaultMenuRegions())[1], QStringList{"store"});
}

TEST_F(MenusTest, ListsFollowTheRemoteConfiguration) {
  struct Case {
    const char* key;
    const char* value;  // nullptr: absent
    QList<QStringList> groups;
  };
  const QList<QStringList> regionsDefault{{"account"},
                                          {"store", "couponCenter"},
                                          {"share", "refer"},
                                          {"contact", "topSites", "setting", "about"}};
  // A flat list of maps becomes one group. An empty list is a valid answer and shows nothing, not
  // the default. Among groups, empty ones, ones whose entries are all excluded and elements that
  // are not lists are skipped: of the five in the third case, store and faq remain. A group that
  // holds something other than a map, like the 7, makes the whole value fall back to the default,
  // as do broken text, a single map and an absent setting.
  const std::vector<Case> cases = {
      {"menu_regions", R"([{"route": "store"}, {"route": "faq"}])", {{"store", "faq"}}},
      {"menu_regions", "[]", {}},
      {"menu_regions",
       R"([[{"route": "store"}], [], [{"route": "menu"}], "text", [{"route": "faq"}]])",
       {{"store"}, {"faq"}}},
      {"menu_regions", "not json", regionsDefault},
      {"menu_regions", R"({"route": "store"})", regionsDefault},
      {"menu_regions", R"([[{"route": "store"}, 7]])", regionsDefault},
      {"menu_regions", nullptr, regionsDefault},
      {"bottom_navbar_menus", R"([[{"route": "home", "asset": "a.png"}]])", {{"home"}}},
      {"account_menus",
       R"([[{"route": "setting", "min_version": "9"}, {"route": "about"}]])",
       {{"about"}}},
      {"help_menus",
       R"([[{"route": "notice"}, {"route": "bug-report"}]])",
       {{"notice", "bugReport"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + (c.value ? c.value : "(absent)"));
    // Without this a case with an absent value would read what an earlier case had set.
    app::service<app::RemoteConfig>().keyMap.clear();
    if (c.value) setRemote(QString::fromLatin1(c.key), QString::fromLatin1(c.value));
    load();
    const QString key = QString::fromLatin1(c.key);
    // The help menus are the last branch, so a case with a new key needs a branch of its own here.
    const QVariantList list = key == "menu_regions"          ? menus().menuRegions()
                              : key == "bottom_navbar_menus" ? menus().bottomNavItems()
                              : key == "account_menus"       ? menus().accountMenus()
                                                             : menus().helpMenus();
    EXPECT_EQ(groupRoutes(list), c.groups);
  }
}

TEST_F(MenusTest, FlatListsKeepOnlyItemsThatCanOpen) {
  // Absent: no toolbar buttons, and the contact list's default with its links checked.
  load();
  EXPECT_TRUE(menus().homeActions().isEmpty());
  // The live chat without a link is the in-app chat: it stays.
  EXPECT_EQ(routes(menus().contactMenus()),
            (QStringList{"notice", "toursReset", "repairNetwork", "faq", "checkIp", "liveChat",
                         "backupDomain"}));

  // With its link set, the telegram entry returns to the list and the link becomes its route. The
  // group has no link and stays out.
  setRemote("contact_telegram", "https://t.me/channel");
  setRemote("contact_menus", "not json");
  load();
  EXPECT_EQ(routes(menus().contactMenus()),
            (QStringList{"notice", "toursReset", "repairNetwork", "faq", "checkIp", "liveChat",
                         "https://t.me/channel", "backupDomain"}));

  setRemote(
      "home_appbar_action_menus",
      R"([{"route": "https://example.org/news"}, {"route": "ftp://example.org/x"}, {"route": "store"},
                {"route": "faq", "exclude": "macos"}, {"route": "liveChat"}])");
  load();
  // Two of the five entries go: the ftp link, which cannot open, and faq, which is excluded on
  // this platform.
  const QVariantList toolbar = menus().homeActions();
  EXPECT_EQ(routes(toolbar), (QStringList{"https://example.org/news", "store", "liveChat"}));
  EXPECT_EQ(iconOf(toolbar[0].toMap()), 0xF85A);
  EXPECT_TRUE(toolbar[0].toMap().value("valid_route").toBool());
  // A page of the application gets no mark at all, so a missing valid_route must not be read as a
  // refusal.
  EXPECT_FALSE(toolbar[1].toMap().contains("valid_route"));

  // In a group an item that cannot open stays, marked.
  setRemote("help_menus", R"([[{"route": "ftp://example.org/x"}, {"route": "faq"}]])");
  load();
  const QVariantList group = menus().helpMenus()[0].toList();
  ASSERT_EQ(group.size(), 2);
  EXPECT_FALSE(group[0].toMap().value("valid_route").toBool());
  EXPECT_FALSE(group[0].toMap().value("icon").isValid());

  // Not a list of maps: the default.
  setRemote("home_appbar_action_menus", R"(["store"])");
  // The text in this list is a known route name, but entries have to be maps, so the toolbar falls
  // back to its default, which is empty.
  load();
  EXPECT_TRUE(menus().homeActions().isEmpty());
}

TEST_F(MenusTest, AudiencesAreDecidedAgainWhenTheUserKindChanges) {
  class Switching : public app::UserModel {
   public:
    QString userType() const override { return kind; }
    QString kind = QStringLiteral("guest");
  };
  auto* user = new Switching;
  // The provider takes over the object, while the test keeps a plain pointer to change its kind.
  // The factory may therefore run only once, as a second call would give the same object a second
  // owner.
  app::StateProvider<app::UserModel>::setFactory(
      [user] { return std::unique_ptr<app::UserModel>(user); });
  setRemote(
      "account_menus",
      R"([[{"route": "login", "include": "logged-out"}, {"route": "logout", "exclude": "logged out"}]])");
  // Before the root view exists no user test matches.
  load();
  // An unmatched test works both ways: login needs "logged-out" and is left out, logout is
  // excluded by it and stays.
  EXPECT_EQ(groupRoutes(menus().accountMenus()), (QList<QStringList>{{"logout"}}));
  // Loading the menus must not bring the user state into being early.
  EXPECT_FALSE(app::StateProvider<app::UserModel>::isCreated());

  router().setRootContext(&context);
  // The configuration apply reloads the menus through the shell's steps.
  ASSERT_TRUE(app::ServiceLocator::instance().find<app::ShellSteps>());
  app::shellSteps()->loadMenus();
  settle();
  // The guest now matches, so the two entries change places.
  EXPECT_EQ(groupRoutes(menus().accountMenus()), (QList<QStringList>{{"login"}}));
  user->kind = QStringLiteral("free");
  // Setting the field tells nobody; this signal is what makes the menus load again, as no load is
  // asked for here.
  Q_EMIT user->userTypeChanged();
  settle();
  EXPECT_EQ(groupRoutes(menus().accountMenus()), (QList<QStringList>{{"logout"}}));
}

}  // namespace
