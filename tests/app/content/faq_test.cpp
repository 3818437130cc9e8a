// The FAQ (what a load keeps and how it reads each record, the question asked for opened, the
// page's more-help button, empty state and link buttons, screenshots) and the help menu (its
// groups' spacing, disabled items, screenshots).

#include "content_world.h"
#include "route_cases.h"

#include "app/content/faq/faq.h"

namespace contenttest {
namespace {

// Serves made-up FAQ records from the development backend, loads them through the application and
// checks the stored data as well as the page built from it. faq() makes one record, whose extra
// fields override the basic ones; serve() hands the records to the backend; openPage() loads the
// page and waits for its load to end. The order is therefore startContentStack(), serve(),
// openPage(), since the records live in the running stack. Results are read from the page's state
// object and by searching the item tree. The help menu is tested from its grouping function up to
// mouse clicks on the page.
Json faq(const char* nid, const char* category, const char* title,
         std::initializer_list<std::pair<const char*, Json>> more = {}) {
  Json f{{"nid", nid},
         {"field_category", category},
         {"title", title},
         {"field_apps", ""},
         {"body", std::string("<p>The answer to ") + title + "</p>"}};
  for (const auto& [k, v] : more) f[k] = v;
  return f;
}

class FaqTest : public ContentWorld {
 protected:
  // Both languages get the same records, so the result is the same under either. Clearing the
  // fetch marks lets the next load ask the backend again; without it, content already fetched in
  // this run would not be requested a second time.
  void serve(Json records) {
    contents().records["faq"] = Json{{"en", records}, {"zh-hans", records}};
    api->clearFetchMarks();
  }
  // The FAQ page as the route opens it, once its load has ended.
  QQuickItem* openPage(const QVariantMap& arguments = {}) {
    // A null page means load() has already recorded the failure. The early return avoids asking
    // for the state of a page that does not exist.
    QQuickItem* page = load(QStringLiteral("qrc:/qt/qml/Plenvik/Content/FaqPage.qml"), arguments);
    if (!page) return nullptr;
    EXPECT_TRUE(waitUntil([&] { return !state()->loading(); }));
    settle();
    return page;
  }
  // Needs a loaded page, as it goes through harness and its root. It is looked up on every use
  // because each openPage() replaces the harness, and a kept pointer would outlive its page.
  app::FaqPageState* state() const {
    return harness->root()->property("pageState").value<app::FaqPageState*>();
  }
  // Row c.i of the page: its question and whether it is open.
  QVariantMap row(int category, int item) const {
    // value() gives an empty default for an index or key that is missing, so a wrong row shows up
    // as a failed comparison and not as a crash.
    return state()
        ->categories()
        .value(category)
        .toMap()
        .value(QStringLiteral("items"))
        .toList()
        .value(item)
        .toMap();
  }
  // The answers laid out now (a closed row lays out none).
  int visibleAnswers() const {
    int n = 0;
    // The lambda calls itself, so it needs a named std::function captured by reference.
    // isVisible() is also false below a hidden parent, which leaves out answers inside hidden
    // rows.
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (item->objectName() == QLatin1String("faqAnswerText") && item->isVisible()) ++n;
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    if (harness && harness->root()) walk(harness->root());
    return n;
  }
  // Flattens the categories into one list in page order, so a test can compare the open questions
  // without knowing their category.
  QStringList openQuestions() const {
    QStringList out;
    for (const QVariant& c : state()->categories())
      for (const QVariant& i : c.toMap().value(QStringLiteral("items")).toList())
        if (i.toMap().value(QStringLiteral("expanded")).toBool())
          out << i.toMap().value(QStringLiteral("title")).toString();
    return out;
  }
};

TEST_F(FaqTest, ALoadKeepsThisApplicationsQuestionsByCategoryInServerOrder) {
  startContentStack();
  app::service<app::RemoteConfig>().officialWebDomain = QStringLiteral("https://www.site.example");
  // The brand decides which records are kept, so it has to be set before the load.
  app::service<app::AppConfigService>().setBrand(QStringLiteral("plenvik"));
  // An empty field_apps admits a record, while a filled one must name the brand, compared without
  // regard to case. With plenvik, record 2 (tivara|quorvane) drops out and record 3
  // (TIVARA|Plenvik) stays.
  serve(Json::array({
      faq("1", "<b>Start</b>", "How &amp; why?",
          {{"field_links",
            "{\"uri\": \"/help/a\", \"title\": \"<i>Help</i> A\"}, {\"uri\": \"x\"}, 7"}}),
      faq("2", "Account", "Only elsewhere", {{"field_apps", "tivara|quorvane"}}),
      faq("3", "Account", "Here too", {{"field_apps", "TIVARA|Plenvik"}}),
      faq("4", "Start", "Own answer",
          {{"field_app_content", "<p>Ours: <a href=\"/ours\">x</a></p>"},
           {"field_links", "not json"}}),
      faq("5", "Start", "Empty own answer", {{"field_app_content", ""}, {"field_links", 3}}),
      faq("6", "", "No category", {{"field_category", nullptr}}),
  }));
  awaitDone(app::loadFaq());
  // A copy, so the reference to Start taken from it below stays valid whatever happens to the
  // shared store.
  const Json store = app::faqForCurrentLanguage();
  QStringList categories;
  for (const auto& [name, items] : store.items()) categories << QString::fromStdString(name);
  // The order is that of first appearance: Start from record 1, Account from record 3, the empty
  // name from record 6. Sorting by name would put the empty one first.
  EXPECT_EQ(categories, (QStringList{"Start", "Account", ""}));
  const Json& start = store["Start"];
  // Records 1, 4 and 5. Record 1 belongs here because the bold tags are removed from its category
  // before grouping.
  ASSERT_EQ(start.size(), 3u);
  EXPECT_EQ(q(start[0]["title"]), QStringLiteral("How & why?"));
  // The field arrives as objects separated by commas without the brackets of a list, and is still
  // read as one. A missing title becomes an empty string, and the 7, which is no object, is kept
  // for the page to pass over.
  EXPECT_EQ(start[0]["field_links"],
            (Json::array({Json{{"uri", "https://www.site.example/help/a"}, {"title", "Help A"}},
                          Json{{"uri", "x"}, {"title", ""}}, 7})));
  EXPECT_EQ(q(start[1]["field_app_content"]),
            QStringLiteral("<p>Ours: <a href=\"https://www.site.example/ours\">x</a></p>"));
  EXPECT_EQ(start[1]["field_links"], Json("not json")) << "left as sent";
  // A value that is neither text nor a list, here the number 3, becomes null, unlike the
  // unreadable text above.
  EXPECT_TRUE(start[2]["field_links"].is_null());
  ASSERT_EQ(store["Account"].size(), 1u);
  EXPECT_EQ(q(store["Account"][0]["title"]), QStringLiteral("Here too"));

  // The page: an own answer wins, an empty one gives the body; only titled link objects are
  // buttons.
  openPage();
  // The stored list has three entries, but only Help A is an object with a title.
  EXPECT_EQ(row(0, 0).value("links").toList().size(), 1);
  EXPECT_TRUE(row(0, 1).value("answer").toString().startsWith("<p>Ours:"));
  EXPECT_TRUE(row(0, 1).value("links").toList().isEmpty());
  EXPECT_EQ(row(0, 2).value("answer").toString(),
            QStringLiteral("<p>The answer to Empty own answer</p>"));

  // A failed load keeps what was there.
  contents().failures["faq"] = Json{{"status", 500}, {"message", "broken"}};
  // The argument forces a request although the FAQ has already been loaded; the failure set above
  // would otherwise not be met.
  awaitDone(app::loadFaq(true));
  EXPECT_EQ(app::faqForCurrentLanguage().size(), 3u);
  // A failed request must also give up its in-flight mark.
  EXPECT_FALSE(api->isInFlight(QStringLiteral("faq")));
}

TEST_F(FaqTest, TheQuestionAskedForOpensByItsTitleOrAPartOfIt) {
  startContentStack();
  serve(Json::array({faq("1", "Start", "How do I connect?"),
                     faq("2", "Start", "Why can I not connect?"),
                     faq("3", "Plans", "Which plans are there?")}));
  // The title alone must match the whole question, ignoring case; with contain, a part is enough
  // and several questions may open. The open marks live in the shared store, so the second case,
  // which expects none after the first opened one, also shows that a new page clears the old
  // marks.
  const struct {
    QVariantMap arguments;
    QStringList open;
  } cases[] = {
      {{{"title", "HOW DO I CONNECT?"}}, {"How do I connect?"}},
      {{{"title", "connect"}}, {}},
      {{{"title", "connect"}, {"contain", true}}, {"How do I connect?", "Why can I not connect?"}},
      {{{"title", "PLANS"}, {"contain", true}}, {"Which plans are there?"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(app::variantToJson(c.arguments).dump());
    ASSERT_NE(openPage(c.arguments), nullptr);
    EXPECT_EQ(openQuestions(), c.open);
    // What the page opened shows its answer; the others do not.
    settle();
    EXPECT_EQ(visibleAnswers(), c.open.size());
  }
  // Opening and closing a row marks the shared item.
  ASSERT_NE(openPage(), nullptr);
  // Category 1 is Plans and item 0 its only question.
  state()->setExpanded(1, 0, true);
  EXPECT_EQ(app::faqForCurrentLanguage()["Plans"][0]["expanded"], Json(true));
  EXPECT_EQ(openQuestions(), QStringList{"Which plans are there?"});
}

TEST_F(FaqTest, TheMoreHelpButtonAndTheEmptyPage) {
  startContentStack();
  serve(Json::array());
  ASSERT_NE(openPage(), nullptr);
  EXPECT_FALSE(state()->moreHelp()) << "faq_link not set";
  // The pointer is used again after the refresh, which works because the refresh keeps the same
  // page. A further openPage() would destroy the item.
  QQuickItem* empty = find(QStringLiteral("faqEmpty"));
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->isVisible());
  EXPECT_EQ(requestsTo(QStringLiteral("/api/v3/web-contents")), 1);

  // "refresh" loads again (forced), and shows what came.
  serve(Json::array({faq("1", "Start", "How do I connect?")}));
  QMetaObject::invokeMethod(find(QStringLiteral("faqRefresh")), "clicked");
  // loading() may still be false before the refresh has begun, so the wait also asks for
  // categories.
  ASSERT_TRUE(waitUntil([&] { return !state()->loading() && !state()->categories().isEmpty(); }));
  EXPECT_EQ(requestsTo(QStringLiteral("/api/v3/web-contents")), 2);
  settle();
  EXPECT_FALSE(empty->isVisible());

  remote({{"faq_link", "https://www.site.example/support?u={{uid}}"}});
  ASSERT_NE(openPage(), nullptr);
  // The button can appear later than the end of the FAQ load, so it needs a wait of its own.
  ASSERT_TRUE(waitUntil([&] { return state()->moreHelp(); }));
  EXPECT_EQ(requestsTo(QStringLiteral("/api/v3/web-contents")), 2) << "fetched once per run";
  state()->openMoreHelp();
  ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
  ASSERT_EQ(events(QStringLiteral("launch_url_faq_more")).size(), 1);
  // The recorded address has lost its query, so the user id filled in for the placeholder does not
  // reach the analytics.
  EXPECT_EQ(q(events(QStringLiteral("launch_url_faq_more"))[0]["url"]),
            QStringLiteral("https://www.site.example/support"));

  remote({{"faq_link", "javascript:alert(1)"}});
  ASSERT_NE(openPage(), nullptr);
  // There is no condition to wait for when something must not appear; settle() gives the link
  // check its turn before the button's absence is tested.
  settle();
  EXPECT_FALSE(state()->moreHelp()) << "a link the policy refuses is not offered";
}

TEST_F(FaqTest, ThePageWithAnAnswerOpenInEveryTheme) {
  startContentStack();
  serve(Json::array({
      faq("1", "Getting started", "How do I connect?",
          {{"body",
            "<p>Tap the connect control.</p><div class=\"alert alert-info\">The first "
            "connection asks for the system's permission.</div><ul><li>Choose a region</li>"
            "<li>Tap connect</li></ul>"},
           {"field_links",
            "{\"uri\": \"https://www.site.example/help\", \"title\": \"Connection help\"}"}}),
      faq("2", "Getting started", "Which plans are there?"),
      faq("3", "Account", "I forgot my password"),
  }));
  remote({{"faq_link", "https://www.site.example/support"}});
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    SCOPED_TRACE(theme);
    // Applied before the page is opened, so each picture shows a page built in that theme.
    app::applyBrandTheme(QString::fromLatin1(theme));
    ASSERT_NE(openPage({{"title", "How do I connect?"}}), nullptr);
    ASSERT_TRUE(waitUntil([&] { return state()->moreHelp(); }));
    settle();
    QQuickItem* answer = find(QStringLiteral("faqAnswerText"));
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->isVisible());
    EXPECT_TRUE(answer->property("plainText").toString().contains("system's permission"));
    QQuickItem* link = find(QStringLiteral("faqLinkButton"));
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(find(QStringLiteral("faqMoreHelp"))->isVisible());
    harness->savePng(QStringLiteral("app.content"), QStringLiteral("faq-%1").arg(theme));
  }
  // Works on the page of the last theme, whose harness is still alive after the loop. Nothing was
  // clicked before, so exactly one address and one event are expected.
  QMetaObject::invokeMethod(find(QStringLiteral("faqLinkButton")), "clicked");
  ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
  EXPECT_EQ(opened, QStringList{"https://www.site.example/help"});
  EXPECT_EQ(events(QStringLiteral("launch_url_faq")).size(), 1);
}

TEST(HelpMenuGroups, EmptyGroupsAreLeftOutAndShownGroupsStand10PixelsApart) {
  auto item = [](const char* route, QVariant valid = {}) {
    QVariantMap m{{"title", QStringLiteral("menu_%1").arg(route)},
                  {"route", route},
                  {"icon", "faq"},
                  {"color", "#FF0000"},
                  {"font_size", 15}};
    // An omitted argument is an invalid QVariant and leaves the key out, which is a case of its
    // own: an item without valid_route is enabled.
    if (valid.isValid()) m.insert(QStringLiteral("valid_route"), valid);
    return m;
  };
  const QVariantList groups =
      app::buildHelpMenuGroups({QVariantList{item("faq"), item("checkIp", false)}, QVariantList{},
                                QVariantList{item("liveChat", true)}});
  ASSERT_EQ(groups.size(), 2);
  const QVariantMap first = groups[0].toMap(), second = groups[1].toMap();
  // The gap depends on the groups shown, not on those configured: the first has 0, and the third
  // configured group gets 10 as the second one shown.
  EXPECT_EQ(first.value("gap").toInt(), 0);
  EXPECT_EQ(second.value("gap").toInt(), 10);
  const QVariantList items = first.value("items").toList();
  ASSERT_EQ(items.size(), 2);
  EXPECT_TRUE(items[0].toMap().value("enabled").toBool());
  EXPECT_FALSE(items[1].toMap().value("enabled").toBool()) << "valid_route false";
  EXPECT_TRUE(second.value("items").toList()[0].toMap().value("enabled").toBool());
  EXPECT_EQ(items[0].toMap().value("colour").toString(), QStringLiteral("#FF0000"));
  EXPECT_EQ(items[0].toMap().value("fontSize").toInt(), 15);
  // A title is translated when it is a key, and stays as it is otherwise.
  EXPECT_EQ(items[0].toMap().value("title").toString(), QStringLiteral("FAQ"));
  EXPECT_EQ(items[1].toMap().value("title").toString(), QStringLiteral("menu_checkIp"));
}

TEST_F(FaqTest, TheHelpMenuInEveryThemeOpensItsRoutesAndNotADisabledOne) {
  startContentStack();
  serve(Json::array({faq("1", "Start", "How do I connect?")}));
  remote({{"help_menus",
           "[[{\"route\": \"faq\"}, {\"route\": \"checkIp\", \"valid_route\": false}], [], "
           "[{\"route\": \"toursReset\"}]]"}});
  // The menus have to be read from the configuration before the page is loaded, as the page shows
  // what this load produced.
  complete(app::service<app::AppMenus>().load());
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    SCOPED_TRACE(theme);
    app::applyBrandTheme(QString::fromLatin1(theme));
    ASSERT_NE(load(QStringLiteral("qrc:/qt/qml/Plenvik/Content/HelpMenuPage.qml")), nullptr);
    settle();
    QQuickItem* first = find(QStringLiteral("helpGroup0"));
    QQuickItem* second = find(QStringLiteral("helpGroup1"));
    ASSERT_TRUE(first && second);
    // The empty group takes no number, so the third configured group is helpGroup1 and nothing is
    // named helpGroup2.
    EXPECT_EQ(find(QStringLiteral("helpGroup2")), nullptr);
    // The top of the second group minus the bottom of the first, both in scene coordinates because
    // the groups may have different parents. Half a pixel is allowed for rounding.
    const qreal gap = second->mapToScene(QPointF(0, 0)).y() -
                      (first->mapToScene(QPointF(0, 0)).y() + first->height());
    EXPECT_NEAR(gap, 10, 0.5);
    QQuickItem* disabled = find(QStringLiteral("helpItem_checkIp"));
    ASSERT_NE(disabled, nullptr);
    EXPECT_FALSE(disabled->isEnabled());
    harness->capture();
    harness->savePng(QStringLiteral("app.content"), QStringLiteral("help-%1").arg(theme));
  }
  // A tap on the FAQ row opens the FAQ page; the disabled row does nothing.
  QQuickItem* disabled = find(QStringLiteral("helpItem_checkIp"));
  // A real mouse event at the row's middle height, so the row's own disabled state has to stop it;
  // calling its signal directly would bypass that.
  QTest::mouseClick(&harness->window(), Qt::LeftButton, Qt::NoModifier,
                    disabled->mapToScene(QPointF(20, disabled->height() / 2)).toPoint());
  settle();
  EXPECT_NE(app::service<app::AppRouter>().currentLocation(), QStringLiteral("/checkIp"));
  QQuickItem* faqRow = find(QStringLiteral("helpItem_faq"));
  QTest::mouseClick(&harness->window(), Qt::LeftButton, Qt::NoModifier,
                    faqRow->mapToScene(QPointF(20, faqRow->height() / 2)).toPoint());
  settle();
  EXPECT_EQ(app::service<app::AppRouter>().currentLocation(), QStringLiteral("/faq"));
}

}  // namespace
// The FAQ page as the folder registers it: the title of the question to open and whether a part of
// it is enough.
TEST_F(FaqTest, TheFaqPageReadsTheQuestionToOpen) {
  using testsupport::map;
  // contain arrives as a boolean, not as the text of the query, and is false when the query leaves
  // it out.
  testsupport::expectRouteCases(
      app::service<app::AppRouter>(),
      {
          {"/faq?title=T&contain=true", {}, "faq", map({{"title", "T"}, {"contain", true}}), {}},
          {"/faq", {}, "faq", map({{"contain", false}}), {"title"}},
      },
      false);
}

}  // namespace contenttest
