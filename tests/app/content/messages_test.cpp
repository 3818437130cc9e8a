// In-app messages against the development backend: the load into the user model, the read
// marks per uid, the list page and the message page in every theme.

#include "app/account_centre/user_model.h"
#include "app/content/messages/in_app_messages.h"

#include "content_world.h"

#include <QLoggingCategory>

namespace {

using contenttest::ContentWorld;

// Runs the in-app messages through the development stack that SetUp() starts, from the request up
// to the QML pages. A load carries the backend's list into the user model. Closing an opened
// message, or calling app::saveReadMarks(), writes the marks into the preference
// "readInAppMsgMetaByUid". The list and the marks both depend on the uid, so a test calls
// signInDemo() or guest() before it loads. Much of the work is asynchronous, hence the settle()
// calls before results are read.
class MessagesTest : public ContentWorld {
 protected:
  void SetUp() override {
    ContentWorld::SetUp();
    app::registerAccountCentre(app::ServiceLocator::instance());
    startContentStack();
  }
  app::AppUserModel& users() { return app::appUserModel(); }

  // The uid "0" is what makes this user a guest. The helper returns once no message request is in
  // flight, so a following loadMessages() starts from a quiet state.
  void guest() {
    app::UserRecord record;
    record.token = QStringLiteral("guest-token");
    record.uid = QStringLiteral("0");
    users().setUser(record);
    ASSERT_TRUE(waitUntil([&] { return !api->isInFlight(QStringLiteral("in_app_message")); }));
  }
  // A plain load is skipped once the list has been fetched, so the key is first marked with no
  // time. That way a second call within one test reaches the backend again.
  void loadMessages() {
    api->markFetched(QStringLiteral("in_app_message"), std::nullopt, true);
    awaitDone(app::loadInAppMessages());
    settle();
  }
  // Takes the raw "title" in list order, so tags are still in it, as in "<b>Holiday</b> offer".
  // The page's "titleText" is the form without them.
  QStringList titles() const {
    QStringList out;
    for (const QVariant& m : app::messagesWithReadFlag())
      out << m.toMap().value("title").toString();
    return out;
  }
  app::InAppMessagesPageState* page() const {
    return harness->root()->property("pageState").value<app::InAppMessagesPageState*>();
  }
};

TEST_F(MessagesTest, TheUsersListIsSortedWithUndatedLastAndBadItemsSkipped) {
  signInDemo();
  loadMessages();
  EXPECT_EQ(titles(), (QStringList{"New regions", "<b>Holiday</b> offer", "Your account",
                                   "How to use split routing"}))
      << "newest first, the undated one last, the item without an object message skipped";
  EXPECT_EQ(users().unreadMessages(), 4);
  const QVariantMap first = app::messagesWithReadFlag().value(0).toMap();
  EXPECT_EQ(first.value("route").toString(), "https://help.plenvik.test/regions");
  EXPECT_FALSE(first.value("read").toBool());
  // The request count is taken before and after a second plain load. Equal counts show that the
  // load was answered without the backend.
  const int before = requestsTo(QStringLiteral("/api/v3/in-app-message/get"));
  awaitDone(app::loadInAppMessages());
  EXPECT_EQ(requestsTo(QStringLiteral("/api/v3/in-app-message/get")), before)
      << "fetched once until the stamp says otherwise";
  bool tokenSent = false;
  for (const Json& r : requests())
    if (backendtest::q(r.value("path", Json(""))) == "/api/v3/in-app-message/get")
      tokenSent = r["params"].contains("token");
  EXPECT_TRUE(tokenSent);

  // A refusal leaves the list as it was and stays due.
  stack->state().inAppMessages.refusal = QStringLiteral("maintenance");
  loadMessages();
  EXPECT_EQ(titles().size(), 4);
  EXPECT_TRUE(api->needsRefresh(QStringLiteral("in_app_message")));
}

// Every line of every category while the loads run, debug included.
QStringList* g_logLines = nullptr;
// Qt takes the category filter and the message handler as plain function pointers, which cannot
// capture anything. The former filter and the list of lines are therefore reached through globals.
QLoggingCategory::CategoryFilter g_previousFilter = nullptr;

TEST_F(MessagesTest, TheTokenNeverReachesTheLog) {
  QStringList lines;
  g_logLines = &lines;
  // The former filter runs first and the four levels are switched on after it, so its rules cannot
  // hide a line from the search below.
  g_previousFilter = QLoggingCategory::installFilter([](QLoggingCategory* category) {
    if (g_previousFilter) g_previousFilter(category);
    for (QtMsgType type : {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg})
      category->setEnabled(type, true);
  });
  const QtMessageHandler previousHandler = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& line) { g_logLines->append(line); });
  // The hooks are in place before the sign-in, so the lines logged during the login are searched
  // too.
  signInDemo();
  loadMessages();
  // A refused load follows the good one, so that the lines of the error path are collected as
  // well.
  stack->state().inAppMessages.refusal = QStringLiteral("maintenance");
  loadMessages();
  // Handler, filter and pointer are put back before the checks. `lines` is local to this test, and
  // a message arriving later would be appended to a list that no longer exists.
  qInstallMessageHandler(previousHandler);
  QLoggingCategory::installFilter(g_previousFilter);
  g_logLines = nullptr;
  const QString token = users().currentUser()->token;
  // Each line contains the empty string, so an empty token would make the search below fail for
  // the wrong reason.
  ASSERT_FALSE(token.isEmpty());
  EXPECT_EQ(titles().size(), 4) << "the first load came through";
  for (const QString& line : lines) EXPECT_FALSE(line.contains(token)) << line.toStdString();
}

TEST_F(MessagesTest, MarksArePerUidAndAGuestStoresNone) {
  signInDemo();
  loadMessages();
  // The text is not valid JSON. Reading gives an empty object, and the save that follows replaces
  // the damaged value with a readable one.
  await(prefs->setString(QStringLiteral("readInAppMsgMetaByUid"), QStringLiteral("{broken")));
  EXPECT_EQ(app::readInAppMessageMarks(), Json::object()) << "damaged marks read empty";
  app::saveReadMarks(Json{{"12", Json::object()}});
  settle();
  // Four messages were unread, and the mark for id "12" takes one away.
  EXPECT_EQ(users().unreadMessages(), 3);
  const Json stored =
      app::parseJson(prefs->getString("readInAppMsgMetaByUid").value_or("").toUtf8());
  // The marks are nested by uid, then by message id: user "42" has read message "12".
  EXPECT_EQ(stored, (Json{{"42", {{"12", Json::object()}}}}));

  // A guest (uid "0") gets the guest list, every message unread, and saving stores nothing.
  guest();
  loadMessages();
  EXPECT_EQ(titles(), QStringList{"Welcome"});
  EXPECT_EQ(users().unreadMessages(), 1);
  app::saveReadMarks(Json{{"1", Json::object()}});
  settle();
  EXPECT_EQ(users().unreadMessages(), 1);
  // Compared with the copy taken before the guest came: the guest's save added no entry for "0"
  // and left those of "42" alone.
  EXPECT_EQ(app::parseJson(prefs->getString("readInAppMsgMetaByUid").value_or("").toUtf8()),
            stored);
}

TEST_F(MessagesTest, TextsAndDatesAsTheListShowsThem) {
  // Tags are dropped, and a run of spaces or line breaks becomes one space.
  EXPECT_EQ(app::stripHtmlTags("<p>Plans  are <b>20%</b>\n off</p>"), "Plans are 20% off");
  EXPECT_EQ(app::plainMessageText("Two new regions are up:\n  Oslo and   Lisbon."),
            "Two new regions are up: Oslo and Lisbon.");
  EXPECT_EQ(app::formatMessageDate(std::nullopt), "");
  // The account starts at noon UTC. The expected texts go through toLocalTime(), so the comparison
  // does not depend on the machine's time zone.
  signInDemo(QDateTime(QDate(2024, 3, 5), QTime(12, 0), Qt::UTC));
  EXPECT_EQ(
      app::formatMessageDate(QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC)),
      QDateTime(QDate(2024, 3, 5), QTime(12, 0), Qt::UTC).toLocalTime().toString("yyyy-MM-dd"))
      << "a date before the account start shows the start";
  EXPECT_EQ(
      app::formatMessageDate(QDateTime(QDate(2026, 12, 24), QTime(12, 0), Qt::UTC)),
      QDateTime(QDate(2026, 12, 24), QTime(12, 0), Qt::UTC).toLocalTime().toString("yyyy-MM-dd"));
}

TEST_F(MessagesTest, OpeningAMessageClearsItsDotAndARouteTapNavigates) {
  app::AppRouter& router = app::service<app::AppRouter>();
  // open() and openRoute() navigate through the router, so it is started and its initialisation
  // completed before a page is loaded.
  router.start();
  router.completeInit();
  signInDemo();
  loadMessages();
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    SCOPED_TRACE(theme);
    app::applyBrandTheme(QString::fromLatin1(theme));
    ASSERT_NE(load(QStringLiteral("qrc:/qt/qml/Plenvik/Content/InAppMessagesPage.qml")), nullptr);
    settle();
    ASSERT_EQ(page()->messages().size(), 4);
    EXPECT_EQ(page()->messages()[0].toMap().value("titleText").toString(), "New regions");
    EXPECT_EQ(page()->messages()[1].toMap().value("titleText").toString(), "Holiday offer");
    harness->capture();
    harness->savePng(QStringLiteral("app.content"), QStringLiteral("messages-%1").arg(theme));
  }
  const int unread = users().unreadMessages();
  ASSERT_TRUE(page()->unreadIds().contains("11"));
  // Index 1 is the "Holiday" message, the one with id "11". Its unread state is followed through
  // opening and closing.
  page()->open(1);
  settle();
  app::Navigator* shell = router.shellNavigator();
  ASSERT_NE(shell->top(), nullptr);
  EXPECT_EQ(shell->top()->pageUrl().toString(), "qrc:/qt/qml/Plenvik/Content/InAppMessageCard.qml");
  EXPECT_TRUE(page()->unreadIds().contains("11")) << "read once the message page closes";
  // Leaving the message page is what sets the mark. Until this pop, id "11" still counts as
  // unread.
  shell->pop();
  settle();
  EXPECT_FALSE(page()->unreadIds().contains("11"));
  EXPECT_EQ(users().unreadMessages(), unread - 1);
  const Json stored =
      app::parseJson(prefs->getString("readInAppMsgMetaByUid").value_or("").toUtf8());
  EXPECT_TRUE(stored["42"].contains("11"));

  // The message page: HTML rendered, the route followed on a tap; without a route no "more".
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    SCOPED_TRACE(theme);
    app::applyBrandTheme(QString::fromLatin1(theme));
    // Message 1 has both HTML in its title and a route, so both parts must be visible. Message 3,
    // loaded further down, has no route.
    ASSERT_NE(load(QStringLiteral("qrc:/qt/qml/Plenvik/Content/InAppMessageCard.qml"),
                   {{"record", app::messagesWithReadFlag()[1]}}),
              nullptr);
    settle();
    EXPECT_TRUE(find("messageHtmlTitle")->isVisible());
    EXPECT_TRUE(find("messageMore")->isVisible());
    harness->capture();
    harness->savePng(QStringLiteral("app.content"), QStringLiteral("message-%1").arg(theme));
  }
  auto* card = harness->root()->property("cardState").value<app::InAppMessageCardState*>();
  card->openRoute(harness->root());
  settle();
  EXPECT_EQ(router.currentPath(), "/store");

  ASSERT_NE(load(QStringLiteral("qrc:/qt/qml/Plenvik/Content/InAppMessageCard.qml"),
                 {{"record", app::messagesWithReadFlag()[3]}}),
            nullptr);
  settle();
  EXPECT_FALSE(find("messageMore")->isVisible());
  // The card state belongs to the page loaded last, so it is fetched again from the new root.
  card = harness->root()->property("cardState").value<app::InAppMessageCardState*>();
  EXPECT_FALSE(card->hasRoute());
}

}  // namespace
