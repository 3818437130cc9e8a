// The chat page in the QML harness, with the real controller over a scripted chat service in
// virtual time: which body shows (start prompt, error views, conversation), the composer and
// sends, toasts, following the newest message, a reply target that goes away, closing the page,
// attachments, the message menu and quote jumps, ratings, and the video page.

#include "chat_page_world.h"

#include "app/chat/wendle_core/chat_image.h"
#include "app/chat/wendle_core/video_player_state.h"
#include "app/shell/snack_bar.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMediaPlayer>
#include <QSemaphore>
#include <QThreadPool>

namespace chattest {
namespace {

using app::Milliseconds;

// Adds nothing to the shared world; it gives these tests a suite of their own. In them setPage
// takes a session, a page number and its rows, and conversation a first id and a count, so
// conversation(10, 4) has the ids 10 to 13.
class ChatPageTest : public ChatPageWorld {};

// ---- the bodies

TEST_F(ChatPageTest, ABlankPromptShowsTheDefaultAndStartOpensTheConversation) {
  // The state of the service is set before open(), because the page connects while it opens. The
  // prompt is three spaces rather than empty, so the default text has to come from a check for
  // blank text.
  active = false;
  startPrompt = QStringLiteral("   ");
  auto* page = open();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body(), "startPrompt");
  EXPECT_EQ(textOf("startPromptText"), texts("wendle_start_prompt"));
  // The messages are put in place before the click, since starting the chat leads straight to
  // loading them.
  setPage(3, 1, conversation(10, 2));
  ASSERT_TRUE(clickShown("startChatButton"));
  EXPECT_TRUE(testsupport::waitFor([&] { return page->body() == "conversation"; }));
  frame();
  EXPECT_TRUE(shown("conversationList"));
  EXPECT_EQ(textOf("chatHeaderTitle"), "Support");
  EXPECT_EQ(textOf("chatHeaderSubtitle"), "AI assistant is answering");
}

TEST_F(ChatPageTest, ErrorViewsOfferRetryOrTheSupportLinkOrNothing) {
  struct Case {
    int status;
    const char* body;
    std::optional<QString> link;
    const char* text;
    bool retry, support;
  };
  const std::optional<QString> link = QStringLiteral("https://help.plenvik.test/chat");
  // The first case has a support link and still expects retry alone, so the link by itself does
  // not bring the support button. The last two tell an empty link from an absent one; neither
  // gives a button.
  for (const Case& c : std::vector<Case>{
           {503, R"({"code":"X","message":"m"})", link, "wendle_unreachable", true, false},
           {403, R"({"code":"CHAT_BLOCKED","message":"no"})", link, "wendle_error_blocked_msg",
            false, true},
           {403, R"({"code":"CUSTOMER_INACTIVE","message":"no"})", QString(),
            "wendle_error_inactive_msg", false, false},
           {400, R"({"code":"X","message":"m"})", std::nullopt, "wendle_unexpected_error", false,
            false}}) {
    SCOPED_TRACE(c.text);
    connectStatus = c.status;
    connectBody = c.body;
    liveChatLink = c.link;
    auto* page = open();
    // Each case opens a page of its own, so the connect answer and the link set just above are the
    // ones this page sees.
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body(), "error");
    EXPECT_EQ(textOf("chatErrorText"), texts(c.text));
    EXPECT_EQ(shown("chatRetryButton") != nullptr, c.retry);
    EXPECT_EQ(shown("chatSupportButton") != nullptr, c.support);
    EXPECT_EQ(textOf("chatHeaderSubtitle"), "Session ended") << "the header in its ended state";
    EXPECT_TRUE(shown("chatHeaderIcon"));
    EXPECT_FALSE(shown("endSessionButton"));
    if (c.support) {
      ASSERT_TRUE(clickShown("chatSupportButton"));
      EXPECT_EQ(host->openedLinks.value(0), *link);
      EXPECT_TRUE(host->opened.isEmpty()) << "the support link is the app's, not the service's";
    }
  }
  // Retry shows the spinner until the connect ends, then the conversation.
  connectStatus = 503;
  auto* page = open();
  // The service recovers before the click, so the same page that failed is the one that retries.
  connectStatus = 200;
  // With hold on, the retried connect is recorded and then waits in send(). Without it the answer
  // could come before the loading state is looked at.
  http->hold = true;
  ASSERT_TRUE(clickShown("chatRetryButton"));
  EXPECT_EQ(page->body(), "loading");
  EXPECT_TRUE(shown("chatSpinner"));
  // Turning hold off affects new sends alone; those already waiting need releaseOne(). Later
  // requests of the same connect therefore go straight through while the loop frees the ones that
  // were parked.
  http->hold = false;
  while (http->releaseOne()) frame();
  EXPECT_TRUE(testsupport::waitFor([&] { return page->body() == "conversation"; }));
}

// ---- composing and sending

TEST_F(ChatPageTest, ABlankComposerSendsNothingAndOneAttachmentSendsWithoutText) {
  setPage(3, 1, conversation(10, 2));
  auto* page = open();
  page->composerEdited(QStringLiteral("   "));
  EXPECT_FALSE(page->canSend());
  EXPECT_FALSE(shown("sendButton")->isEnabled());
  // Called directly, past the disabled button, so that the page's own check for a blank text is
  // tested and not just the button's state.
  page->send();
  frame();
  EXPECT_TRUE(sent.empty());

  const QString file = dir.filePath(QStringLiteral("shot.png"));
  QImage(40, 40, QImage::Format_RGB32).save(file);
  page->addAttachment({file, QStringLiteral("shot.png")}, app::AttachmentType::image);
  EXPECT_TRUE(page->canSend());
  ASSERT_TRUE(clickShown("sendButton"));
  frame();
  ASSERT_EQ(sent.size(), 1u);
  // An attachment turns the send into a multipart request. The single file is enough for it to go
  // out, with no text typed.
  EXPECT_TRUE(sent[0]["multipart"].get<bool>());
  EXPECT_EQ(sent[0]["files"], 1);
  EXPECT_TRUE(page->pendingAttachments().empty());
  EXPECT_EQ(page->composerText(), "");
  // The page's text and the field's are separate values. If just the first were cleared, the
  // customer would still see the old text in the field.
  EXPECT_EQ(shown("composerField")->property("text").toString(), "") << "the field is cleared";
  EXPECT_FALSE(page->canSend());

  // Enter sends what was typed, and the field loses the focus.
  QQuickItem* field = shown("composerField");
  // The key events go to the window and reach whichever item has the focus, so the field must have
  // it before the typing starts.
  field->forceActiveFocus();
  for (QChar ch : QStringLiteral("Hello there")) QTest::keyClick(&harness->window(), ch.toLatin1());
  EXPECT_TRUE(page->canSend());
  QTest::keyClick(&harness->window(), Qt::Key_Return);
  frame();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["content"], "Hello there");
  EXPECT_FALSE(field->hasActiveFocus());
}

TEST_F(ChatPageTest, ASecondToastReplacesTheFirstAndRunsForItsOwnTime) {
  setPage(3, 1, conversation(10, 2));
  auto* page = open();
  page->showToast(QStringLiteral("first"), true);
  // The first toast is an error with 3.2 s to run, so 200 ms are left when the second one replaces
  // it.
  pass(Milliseconds(3000));
  EXPECT_EQ(page->toast()->text, "first");
  page->showToast(QStringLiteral("second"), false);
  EXPECT_EQ(page->toast()->text, "second");
  EXPECT_FALSE(page->toast()->isError);
  // By now 4.7 s have passed since the first toast. Had its timer stayed alive, it would have
  // removed the second toast 200 ms after that one appeared.
  pass(Milliseconds(1700));
  EXPECT_TRUE(page->toast()) << "an information toast shows 1.8 s";
  // 1700 and 150 make 1850 ms, just past the 1.8 s of an information toast. The error toast below
  // is checked the same way, at 3100 and 3250 ms around 3.2 s.
  pass(Milliseconds(150));
  EXPECT_FALSE(page->toast());

  page->showToast(QStringLiteral("broken"), true);
  pass(Milliseconds(3100));
  EXPECT_TRUE(page->toast()) << "an error toast shows 3.2 s";
  pass(Milliseconds(150));
  EXPECT_FALSE(page->toast());
  page->showToast(QString(), true);
  EXPECT_FALSE(page->toast()) << "an empty text shows nothing";
}

// ---- following the newest message

TEST_F(ChatPageTest, TheListFollowsWithinEightyPixelsAndShowsTheJumpButtonBeyond) {
  setPage(3, 1, conversation(10, 40));
  // The polls first repeat the rows already loaded, so nothing moves the list until a test step
  // adds a message.
  setPoll(conversation(10, 40));
  auto* page = open();
  ASSERT_TRUE(settleList());
  EXPECT_NEAR(contentY(), maxY(), 1) << "it opens at its newest message";
  EXPECT_FALSE(shown("jumpToLatest"));

  // Within 80 px of the end a new message is followed.
  list()->setProperty("contentY", maxY() - 60);
  frame();
  EXPECT_FALSE(page->showJumpToLatest());
  // One row more than before: ids 10 to 50 instead of 10 to 49. The next poll, five seconds on,
  // brings the new one.
  Json more = conversation(10, 41);
  setPoll(more);
  pass(Milliseconds(5000));
  ASSERT_TRUE(settleList());
  EXPECT_NEAR(contentY(), maxY(), 1);

  // Further up the list stays where it is and the jump button shows.
  list()->setProperty("contentY", maxY() - 400);
  frame();
  const double kept = contentY();
  EXPECT_TRUE(page->showJumpToLatest());
  EXPECT_TRUE(shown("jumpToLatest"));
  setPoll(conversation(10, 42));
  pass(Milliseconds(5000));
  ASSERT_TRUE(settleList());
  // The position is compared with the one read before the poll, not with the end, which has moved
  // down by the height of the new row.
  EXPECT_NEAR(contentY(), kept, 1);
  ASSERT_TRUE(clickShown("jumpToLatest"));
  ASSERT_TRUE(settleList());
  EXPECT_NEAR(contentY(), maxY(), 1);
  EXPECT_FALSE(page->showJumpToLatest());
}

TEST_F(ChatPageTest, TheListDoesNotFollowWhileOlderMessagesLoad) {
  Json first = Json::array();
  // Collects ids 200 to 299, a full page at the request limit of 100, which is what makes the
  // controller expect earlier messages. Each row is the first of a one-row conversation.
  for (int i = 0; i < 100; ++i) first.push_back(conversation(200 + i, 1)[0]);
  setPage(3, 1, first);
  setPage(3, 2, conversation(100, 20));
  setPoll(first);
  auto* page = open();
  ASSERT_TRUE(settleList());
  ASSERT_TRUE(page->controller()->hasEarlier());
  // Set before loadEarlier(), so that its request parks in send() and the loading state lasts for
  // as long as the test needs it.
  http->hold = true;
  page->loadEarlier();
  frame();
  ASSERT_TRUE(page->controller()->isLoadingEarlier());
  // A message comes in while the page loads; the list stays.
  list()->setProperty("contentY", maxY());
  frame();
  // New sends pass again while the parked request for the older page stays parked. That lets the
  // poll deliver a message in the middle of the load.
  http->hold = false;
  Json more = first;
  more.push_back(conversation(300, 1)[0]);
  setPoll(more);
  // The count of items is the sign that the poll has been taken in. Checking the position without
  // waiting for it would pass before anything had arrived.
  const std::size_t shownBefore = page->controller()->items().size();
  clock->advance(Milliseconds(5000));
  ASSERT_TRUE(testsupport::waitFor([&] {
    frame();
    return page->controller()->items().size() > shownBefore;
  }));
  frame();
  // Following would put the list at its new bottom; it stays above the new message.
  EXPECT_GT(maxY() - contentY(), 20) << "no follow while earlier messages load";
  while (http->releaseOne()) frame();
}

// ---- the reply target

TEST_F(ChatPageTest, ADeletedReplyTargetIsDroppedWithItsToast) {
  Json rows = conversation(10, 4);
  setPage(3, 1, rows);
  setPoll(rows);
  auto* page = open();
  // The rows start at id 10, so 12 is rows[2], the row marked as deleted further down.
  page->replyTo(QStringLiteral("12"));
  frame();
  ASSERT_TRUE(page->replyTarget());
  EXPECT_TRUE(shown("replyPreview"));
  EXPECT_EQ(textOf("quoteTitle"), "Replying to AI assistant");
  // The deletion reaches the page as a change to a row it already has, through the next poll. It
  // has to drop the reply target, its preview and say why in an error toast.
  rows[2]["deleted_at"] = "2026-01-05T08:59:00Z";
  rows[2]["event"] = "delete";
  setPoll(rows);
  pass(Milliseconds(5000));
  EXPECT_FALSE(page->replyTarget());
  ASSERT_TRUE(page->toast());
  EXPECT_EQ(page->toast()->text, texts("wendle_quote_unavailable_msg"));
  EXPECT_TRUE(page->toast()->isError);
  EXPECT_FALSE(shown("replyPreview"));
}

// ---- closing

TEST_F(ChatPageTest, ClosingWithFeedbackInFlightStopsPollingAndClosesTheStoreLater) {
  Json rows = conversation(10, 2);
  setPage(3, 1, rows);
  setPoll(rows);
  auto* page = open();
  app::ChatController* controller = page->controller();
  // A guarded pointer, because the controller outlives its page for a while and then deletes
  // itself. It turns null at that moment, which a plain pointer would not show.
  QPointer<app::ChatController> alive(controller);
  app::ChatMessageStore* store = controller->client()->store();
  // Polls are in virtual time, so none runs between here and the check below: the single held
  // request is the rating.
  http->hold = true;
  page->rate(10, false, QStringLiteral("up"));
  frame();
  ASSERT_EQ(http->held(), 1);
  harness.reset();  // the page goes
  frame();
  // The controller is still alive here although its page is gone, as it waits for the answer to
  // the rating. That is why its poller and store can still be asked.
  EXPECT_FALSE(controller->client()->poller()->isRunning()) << "polling stops at once";
  EXPECT_FALSE(store->isClosed()) << "the store waits for the feedback";
  // Two poll intervals pass after this count. An equal number afterwards shows that no further
  // poll was sent, beyond the poller saying that it has stopped.
  const int polls = requests.filter("/poll").size();
  pass(Milliseconds(10000));
  EXPECT_EQ(requests.filter("/poll").size(), polls);
  http->hold = false;
  // The answer to the rating is what the store was waiting for, so it closes now and not after the
  // full five seconds.
  http->releaseOne();
  frame();
  EXPECT_TRUE(store->isClosed());
  EXPECT_TRUE(testsupport::waitFor([&] { return alive.isNull(); }, 2000)) << "then it goes";

  // Without an answer the store closes after 5 s.
  page = open();
  // The second round withholds the answer altogether, so that the time limit alone can close the
  // store. It is checked on both sides, at 4.9 s and at 5.1 s.
  http->hold = true;
  page->rate(10, false, QStringLiteral("down"));
  frame();
  store = page->controller()->client()->store();
  harness.reset();
  pass(Milliseconds(4900));
  EXPECT_FALSE(store->isClosed());
  pass(Milliseconds(200));
  EXPECT_TRUE(store->isClosed());
  // The unanswered request is let go at the end, so that its waiting coroutine can finish.
  http->hold = false;
  while (http->releaseOne()) frame();
}

TEST_F(ChatPageTest, ClosingBeforeTheTextsLoadMakesNoController) {
  // The texts are read on the thread pool: held there, behind a task that waits, until the
  // page has gone.
  QThreadPool& pool = *QThreadPool::globalInstance();
  // The global pool is shared by the whole test program, so its thread count is kept here and put
  // back at the end.
  const int threads = pool.maxThreadCount();
  pool.setMaxThreadCount(1);
  QSemaphore gate;
  // With a single thread, this task occupies the pool until the gate opens. The reading of the
  // texts queues behind it, which holds the page in its loading state for as long as needed.
  pool.start([&gate] { gate.acquire(); });
  open(false);
  ASSERT_TRUE(page());
  EXPECT_FALSE(page()->controller());
  EXPECT_TRUE(shown("chatSpinner"));
  // The page must go before the gate opens. In the other order the texts could arrive in time and
  // a controller would be made.
  harness.reset();
  gate.release();
  // Waits until the reading of the texts has run as well, so that its result has been produced
  // before the frame below gives it a chance to be delivered.
  pool.waitForDone();
  pool.setMaxThreadCount(threads);
  frame();
  EXPECT_TRUE(requests.isEmpty()) << "no controller, no requests";
}

}  // namespace
}  // namespace chattest

namespace chattest {
namespace {

// A conversation with a bit of everything: an ended and rated session before the current one,
// an AI answer with its rating, a quote, an agent joining, an image, a file, an edit, a
// deletion.
class ChatGalleryTest : public ChatPageWorld {
 protected:
  // Times are counted back from the app's clock, so the sessions and messages keep their distance
  // from now: 60 * 26 gives the same hour on the day before yesterday's midnight or later, 26
  // hours ago.
  static std::string at(int minutesAgo) {
    return app::clock().now().addSecs(-60 * minutesAgo).toUTC().toString(Qt::ISODate).toStdString();
  }
  static Json message(qint64 id, qint64 sessionId, const char* author, const char* content,
                      int minutesAgo) {
    // The temporary string from at() lives until the end of this statement, and row() copies it
    // into the Json, so passing its c_str() is sound here.
    Json r = row(id, sessionId, author, content, at(minutesAgo).c_str());
    // A message without text has no content field at all, rather than an empty one, as for a row
    // that carries just an attachment.
    if (r["content"] == "") r.erase("content");
    return r;
  }
  static Json attachment(qint64 id, qint64 messageId, const char* type, const std::string& url,
                         const char* name, qint64 size) {
    return Json{{"id", id},
                {"message_id", messageId},
                {"file_type", type},
                {"file_url", url},
                {"file_name", name},
                {"file_size", size},
                {"created_at", "2026-01-05T08:00:00Z"}};
  }
  void SetUp() override {
    // The base goes first: it builds the world whose fields are filled in below.
    ChatPageWorld::SetUp();
    // Session 2 ran for one hour, from 26 to 25 hours ago, and was rated by the customer. Session
    // 3 began 30 minutes ago and is the active one, so the page opens with it.
    sessions = Json::array({Json{{"id", 2},
                                 {"created_at", at(60 * 26)},
                                 {"is_active", false},
                                 {"ended_at", at(60 * 25)},
                                 {"ended_by_type", "customer"},
                                 {"feedback", {{"rating", "up"}}}},
                            Json{{"id", 3}, {"created_at", at(30)}, {"is_active", true}}});
    setPage(2, 1,
            Json::array({message(5, 2, "customer", "My connection drops every evening.", 60 * 26),
                         message(6, 2, "ai", "Try the UDP mode in the settings.", 60 * 26 - 1)}));
    QImage picture(480, 300, QImage::Format_RGB32);
    picture.fill(QColor(0x3B, 0x82, 0xC4));
    // The host serves the picture from this map, so the key has to be the same address as the
    // file_url of attachment 41.
    host->images.insert(QStringLiteral("https://chat.test/files/41/route.png"), picture);
    Json current = Json::array();
    current.push_back(message(20, 3, "ai", "Hi, I am the Plenvik assistant. How can I help?", 30));
    Json quoted = message(21, 3, "customer", "The video keeps buffering on the Tokyo node.", 28);
    // The quote is given by id alone. Message 20 is in the same page of rows, so there is
    // something to resolve it with.
    quoted["reply_to_message_id"] = 20;
    current.push_back(quoted);
    current.push_back(
        message(22, 3, "agent", "Hello, this is Mia from support. Let me check.", 25));
    Json image = message(23, 3, "agent", "", 24);
    image["attachments"] = Json::array(
        {attachment(41, 23, "image", "https://chat.test/files/41/route.png", "route.png", 80000)});
    current.push_back(image);
    Json file = message(24, 3, "customer", "Here is the log.", 20);
    file["attachments"] = Json::array({attachment(
        42, 24, "file", "https://chat.test/files/42/report.pdf", "report.pdf", 248000)});
    current.push_back(file);
    Json edited = message(25, 3, "agent", "Please switch to the Osaka node for now.", 15);
    edited["edited_at"] = at(14);
    current.push_back(edited);
    Json gone = message(26, 3, "customer", "old text", 12);
    // The row keeps its old text next to the deletion time, so the screenshot shows whether the
    // deleted state wins over the content.
    gone["deleted_at"] = at(11);
    current.push_back(gone);
    current.push_back(message(27, 3, "ai", "Did switching the node help?", 5));
    setPage(3, 1, current);
    // The polls repeat the same rows. Different ones would change the conversation while the
    // screenshots are taken.
    setPoll(current);
  }
};

TEST_F(ChatGalleryTest, TheConversationInEachTheme) {
  for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
    SCOPED_TRACE(brand);
    app::applyBrandTheme(QString::fromLatin1(brand));
    auto* page = open();
    ASSERT_TRUE(page);
    ASSERT_EQ(page->body(), "conversation");
    // The current session has one short page, so the earlier messages are those of the ended
    // session 2. They come in above, with its closing row and rating.
    page->loadEarlier();
    ASSERT_TRUE(testsupport::waitFor([&] { return !page->controller()->isLoadingEarlier(); }));
    ASSERT_TRUE(settleList());
    // A ListView may move its origin when rows are added above, so the top is originY and not
    // necessarily 0.
    list()->setProperty("contentY", list()->property("originY").toDouble());
    ASSERT_TRUE(settleList());
    savePng(QStringLiteral("conversation-top"));
    page->scrollToNewest();
    ASSERT_TRUE(settleList());
    savePng(QStringLiteral("conversation"));
  }
}

}  // namespace
}  // namespace chattest

namespace chattest {
namespace {

class ChatAttachmentsTest : public ChatPageWorld {
 protected:
  // Resizing gives the file its length without writing content. That is enough for the size limit
  // and keeps a file of 25 MB cheap to make.
  app::PickedFile fileOf(const QString& name, qint64 size) {
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.resize(size);
    return {path, name};
  }
  // Writes a picture that really decodes, for the tests in which the thumbnail or the row has to
  // take the size of its image.
  app::PickedFile photo(const QString& name) {
    const QString path = dir.filePath(name);
    QImage image(120, 90, QImage::Format_RGB32);
    image.fill(QColor(0xE6, 0x51, 0x00));
    image.save(path);
    return {path, name};
  }
};

TEST_F(ChatAttachmentsTest, ASixthPickGivesTheLimitSnackBarInsteadOfTheSheet) {
  setPage(3, 1, conversation(10, 2));
  auto* page = open();
  // Five rounds through the real sheet fill the limit, from none pending to four. The sixth press
  // comes after the loop.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clickShown("attachButton"));
    ASSERT_TRUE(sheetAt(1)) << "the sheet opens with " << i << " pending";
    if (i == 4) savePng(QStringLiteral("attach-sheet"));
    // The answer of the picker is queued before the click, because the pick is asked for as soon
    // as the gallery entry is pressed.
    host->picks.push_back(photo(QStringLiteral("p%1.png").arg(i)));
    ASSERT_TRUE(clickShown("attachGallery"));
    frame();
    EXPECT_EQ(page->pendingAttachments().size(), std::size_t(i + 1));
    EXPECT_TRUE(sheetAt(0)) << "a pick closes the sheet";
  }
  ASSERT_TRUE(clickShown("attachButton"));
  frame();
  EXPECT_FALSE(shown("attachGallery")) << "no sheet with five pending";
  EXPECT_EQ(textOf("snackBarText"), "You can attach up to 5 files.");
  // The pending strip is saved after these four seconds so that the snack bar is no longer in the
  // picture.
  pass(Milliseconds(4000));
  EXPECT_EQ(app::service<app::SnackBar>().text(), "") << "4 s";
  savePng(QStringLiteral("pending-strip"));
}

TEST_F(ChatAttachmentsTest, TooLargeFilesAreRefusedWithTheirLimitAndCancelsLeaveTheSheetOpen) {
  setPage(3, 1, conversation(10, 2));
  auto* page = open();
  // A cancelled photo pick leaves the sheet open; a document closes it first.
  page->pickAttachment();
  frame();
  ASSERT_TRUE(sheetAt(1));
  // An empty pick stands for a picker that the customer cancelled.
  host->picks.push_back(std::nullopt);
  page->pickFromGallery();
  frame();
  EXPECT_TRUE(sheetAt(1)) << "a cancelled photo pick leaves the sheet open";
  // One byte over the limit: 25 * 1024 * 1024 is 26214400, and the file has 26214401. The next
  // file has exactly 26214400 bytes and is accepted, so the limit itself is still allowed.
  host->picks.push_back(fileOf(QStringLiteral("big.pdf"), 25LL * 1024 * 1024 + 1));
  page->pickDocument();
  frame();
  EXPECT_TRUE(sheetAt(0)) << "the document picker closes the sheet first";
  EXPECT_TRUE(page->pendingAttachments().empty());
  EXPECT_EQ(app::service<app::SnackBar>().text(),
            "This file is larger than 25MB. Files up to 25MB can be sent.");
  host->picks.push_back(fileOf(QStringLiteral("fits.pdf"), 25LL * 1024 * 1024));
  page->pickDocument();
  frame();
  ASSERT_EQ(page->pendingAttachments().size(), 1u);
  EXPECT_EQ(page->pendingAttachments()[0].kind, app::AttachmentType::file);
  // The log of pickers shows that the cancelled pick and the refused file each opened their picker
  // once, and that a refusal did not open it again.
  EXPECT_EQ(host->pickers, (QStringList{"image", "document", "document"}));

  // A pick that comes back after the sheet was closed is dropped.
  page->pickAttachment();
  frame();
  // The pick is held open, so the sheet can be closed between the request and its answer. The
  // count stays at 1 although the file that comes back is a good one.
  host->holdPicks = true;
  host->picks.push_back(photo(QStringLiteral("late.png")));
  page->pickFromGallery();
  frame();
  page->attachSheetClosed();
  host->holdPicks = false;
  host->pickGate->set();
  frame();
  EXPECT_EQ(page->pendingAttachments().size(), 1u);
}

TEST_F(ChatAttachmentsTest, RemovingKeepsTheOrderAndTheAttachButtonGoesWithTheSession) {
  setPage(3, 1, conversation(10, 2));
  setPoll(conversation(10, 2));
  auto* page = open();
  for (const char* name : {"a.png", "b.png", "c.png"})
    page->addAttachment(photo(QString::fromLatin1(name)), app::AttachmentType::image);
  frame();
  EXPECT_TRUE(shown("pendingStrip"));
  // The valid indexes are 0 to 2, so 3 is the first one past the end and must be ignored.
  page->removeAttachment(3);
  EXPECT_EQ(page->pendingAttachments().size(), 3u) << "index 3 of 3 changes nothing";
  ASSERT_TRUE(clickShown("pendingRemove_0"));
  ASSERT_EQ(page->pendingAttachments().size(), 2u);
  // Removing the first one moves the others down a place: b.png is now at index 0, so the remove
  // buttons count places and not files.
  EXPECT_EQ(page->pendingAttachments()[0].name, "b.png");
  EXPECT_EQ(page->pendingAttachments()[1].name, "c.png");

  EXPECT_TRUE(shown("attachButton"));
  // The second argument marks the session as no longer active in the poll's answer, which is how
  // the page learns of an end it did not ask for.
  setPoll(conversation(10, 2), false);
  pass(Milliseconds(5000));
  EXPECT_TRUE(page->sessionEnded());
  EXPECT_FALSE(shown("attachButton")) << "not after the session ended";
  EXPECT_TRUE(shown("pendingStrip")) << "the pending files stay";

  attachmentsEnabled = false;  // the chat base is carried by the socket transport
  // The session is active again for this second page, so the missing button is due to the setting
  // and not to an ended session.
  setPoll(conversation(10, 2));
  open();
  EXPECT_FALSE(shown("attachButton"));
}

// The customer's own message with a photo is followed to the end, also as it grows: its image
// comes in after the row was built (decoded on a worker), and again when the service's copy
// with its https image replaces the local one.
TEST_F(ChatAttachmentsTest, TheListStaysAtTheNewestMessageAsTheCustomersPhotoComesIn) {
  // Ids 10 to 39, enough to fill the list, so that staying at the end takes real scrolling. The
  // customer's message follows as 40.
  Json rows = conversation(10, 30);
  setPage(3, 1, rows);
  setPoll(rows);
  auto* page = open();
  ASSERT_TRUE(settleList());
  ASSERT_NEAR(contentY(), maxY(), 1);

  const app::PickedFile picked = photo(QStringLiteral("screen.png"));
  page->addAttachment(picked, app::AttachmentType::image);
  page->addAttachment(fileOf(QStringLiteral("Report.pdf"), 2048), app::AttachmentType::file);
  page->composerEdited(QStringLiteral("Here is what I see"));
  ASSERT_TRUE(clickShown("sendButton"));
  // The row gets its full height once the picture has been decoded. Measuring before that would
  // miss the growth this test is about.
  settleImages();
  ASSERT_TRUE(settleList());
  EXPECT_NEAR(contentY(), maxY(), 1) << "the local copy is followed as its image comes in";
  EXPECT_FALSE(page->showJumpToLatest());
  EXPECT_FALSE(shown("jumpToLatest"));

  // The service's copy (its image over https, taller than the local one) replaces it.
  QImage served(800, 1200, QImage::Format_RGB32);
  served.fill(QColor(0xE6, 0x51, 0x00));
  host->images.insert(QStringLiteral("https://chat.test/files/7/screen.jpg"), served);
  Json mine = row(40, 3, "customer", "Here is what I see",
                  app::clock().now().toUTC().toString(Qt::ISODate).toLatin1().constData());
  mine["attachments"] = Json::array({Json{{"id", 7},
                                          {"message_id", 40},
                                          {"file_type", "image"},
                                          {"file_url", "https://chat.test/files/7/screen.jpg"},
                                          {"file_name", "screen.jpg"}},
                                     Json{{"id", 8},
                                          {"message_id", 40},
                                          {"file_type", "file"},
                                          {"file_url", "https://chat.test/files/8/Report.pdf"},
                                          {"file_name", "Report.pdf"},
                                          {"file_size", 2048}}});
  // The service repeats the client_id of the send it received. That ties row 40 to the local copy,
  // so that it takes its place instead of showing the message twice.
  if (!sent.empty() && sent.back().contains("client_id"))
    mine["client_id"] = sent.back()["client_id"];
  rows.push_back(mine);
  setPoll(rows);
  pass(Milliseconds(5000));
  settleImages();
  ASSERT_TRUE(settleList());
  EXPECT_NEAR(contentY(), maxY(), 1) << "the service's copy is followed as its image comes in";
  EXPECT_FALSE(page->showJumpToLatest());
  // 200 px is beyond the 80 within which the list follows by itself, so the return to the end is
  // the work of scrollToNewest().
  list()->setProperty("contentY", maxY() - 200);
  ASSERT_TRUE(settleList());
  page->scrollToNewest();
  ASSERT_TRUE(settleList());
  EXPECT_NEAR(contentY(), maxY(), 1);
}

TEST_F(ChatAttachmentsTest, AttachmentViewsInEachTheme) {
  // An image of the service, a video of the customer's own being sent, a broken image, a file.
  QImage picture(400, 260, QImage::Format_RGB32);
  picture.fill(QColor(0x3B, 0x82, 0xC4));
  host->images.insert(QStringLiteral("https://chat.test/files/1/a.png"), picture);
  Json rows = Json::array();
  Json withImage = row(30, 3, "agent", "", "2026-01-05T08:40:00Z");
  withImage.erase("content");
  // The second image has a plain http address, which the chat does not load. It gives the broken
  // picture without any failing download.
  withImage["attachments"] = Json::array({Json{{"id", 1},
                                               {"message_id", 30},
                                               {"file_type", "image"},
                                               {"file_url", "https://chat.test/files/1/a.png"},
                                               {"file_name", "a.png"},
                                               {"created_at", "2026-01-05T08:40:00Z"}},
                                          Json{{"id", 2},
                                               {"message_id", 30},
                                               {"file_type", "image"},
                                               {"file_url", "http://chat.test/files/2/b.png"},
                                               {"file_name", "b.png"},
                                               {"created_at", "2026-01-05T08:40:00Z"}}});
  rows.push_back(withImage);
  Json withFile = row(31, 3, "agent", "The guide", "2026-01-05T08:41:00Z");
  withFile["attachments"] = Json::array({Json{{"id", 3},
                                              {"message_id", 31},
                                              {"file_type", "file"},
                                              {"file_url", "https://chat.test/files/3/Guide.PDF"},
                                              {"file_name", "Guide.PDF"},
                                              {"file_size", 1048576},
                                              {"created_at", "2026-01-05T08:41:00Z"}}});
  rows.push_back(withFile);
  setPage(3, 1, rows);
  setPoll(rows);
  for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
    SCOPED_TRACE(brand);
    app::applyBrandTheme(QString::fromLatin1(brand));
    auto* page = open();
    // The send of the video stays in flight, so the screenshot shows the customer's message while
    // it is still going out.
    http->hold = true;
    const QString clip =
        testsupport::sourceDir() + QStringLiteral("/tests/app/chat/data/clip.webm");
    page->addAttachment({clip, QStringLiteral("clip.webm")}, app::AttachmentType::video);
    page->composerEdited(QStringLiteral("My screen recording"));
    page->send();
    ASSERT_TRUE(settleList());
    EXPECT_TRUE(testsupport::waitFor([&] { return shown("brokenImage"); }));
    savePng(QStringLiteral("attachments"));
    // The file opens outside only by its https address; the image opens the viewer.
    ASSERT_TRUE(clickShown("fileAttachment"));
    EXPECT_EQ(host->opened.value(0), "https://chat.test/files/3/Guide.PDF");
    http->hold = false;
    while (http->releaseOne()) frame();
    // The next theme reads the first opened address again. Without this it would find the one left
    // from the round before and pass whatever the click did.
    host->opened.clear();
  }
}

}  // namespace
}  // namespace chattest

namespace chattest {
namespace {

class ChatActionsTest : public ChatPageWorld {
 protected:
  // The bubble of a message (its row is built).
  QQuickItem* bubbleOf(const QString& id) { return itemIn(page()->builtRow(id), "bubbleContent"); }
  QQuickItem* menu() { return shown(QStringLiteral("wendle_copy_selection_btn")); }
  // Asks for the entries in a fixed order and keeps those that are visible. The result tells which
  // entries are there, not the order in which the menu shows them.
  QStringList menuEntries() {
    QStringList out;
    for (const char* key : {"wendle_copy_selection_btn", "wendle_copy_all_btn", "wendle_reply_btn"})
      if (shown(QString::fromLatin1(key))) out << QString::fromLatin1(key);
    return out;
  }
  // Any overlay counts as the menu here. The check for a page comes first, as a harness that has
  // been reset has none.
  bool menuShown() { return page() && !app::OverlayLayer::instance().entries().isEmpty(); }
  app::MessageActionsHost* actions() {
    return harness->root()->findChild<app::MessageActionsHost*>();
  }
  // Row geometry: where the row of a message is on screen, as a share of the list's height.
  double rowShare(const QString& id) {
    QQuickItem* row = page()->builtRow(id);
    const double top = row->mapToItem(list(), QPointF(0, 0)).y();
    return (top + row->height() * 0.3) / list()->height();
  }
};

TEST_F(ChatActionsTest, TheMenuOffersWhatThePressHitsAndAnyPressOrScrollClosesIt) {
  Json rows = conversation(10, 6);
  // Message 12 is deleted from the start, so its bubble is there to be pressed but has nothing to
  // copy or reply to.
  rows[2]["deleted_at"] = "2026-01-05T08:30:00Z";
  setPage(3, 1, rows);
  setPoll(rows);
  auto* page = open();
  ASSERT_TRUE(settleList());

  // On a message: copy and reply.
  reveal(QStringLiteral("14"));
  ASSERT_TRUE(bubbleOf("14"));
  rightClick(centreOf(bubbleOf("14")));
  EXPECT_TRUE(testsupport::waitFor([&] { return menuShown(); }));
  // The entries are waited for separately, since the overlay may exist before its entries are
  // visible.
  EXPECT_TRUE(testsupport::waitFor([&] { return menuEntries().size() == 2; }));
  EXPECT_EQ(menuEntries(), (QStringList{"wendle_copy_all_btn", "wendle_reply_btn"}));
  savePng(QStringLiteral("message-menu"));
  // Copy: the clipboard and the information toast.
  ASSERT_TRUE(clickShown("wendle_copy_all_btn"));
  frame();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "Please restart the app and connect again.");
  ASSERT_TRUE(page->toast());
  EXPECT_EQ(page->toast()->text, "Copied");
  EXPECT_FALSE(page->toast()->isError);
  EXPECT_TRUE(testsupport::waitFor([&] { return !menuShown(); }));

  // On a deleted message without a selection: nothing.
  ASSERT_TRUE(bubbleOf("12"));
  rightClick(centreOf(bubbleOf("12")));
  frame();
  EXPECT_FALSE(menuShown());

  // On empty space with a selection: only copy selection; without one nothing opens.
  const QPointF empty = list()->mapToScene(QPointF(list()->width() - 12, 20));
  rightClick(empty);
  EXPECT_FALSE(menuShown());
  QQuickItem* text = itemIn(page->builtRow(QStringLiteral("14")), "bubbleText");
  // Selects the characters 0 to 5, the word "Please" at the start of message 14. The same press
  // that opened nothing before now has one entry to offer.
  QMetaObject::invokeMethod(text, "select", Q_ARG(int, 0), Q_ARG(int, 6));
  frame();
  EXPECT_EQ(actions()->selection(), "Please");
  rightClick(empty);
  EXPECT_TRUE(testsupport::waitFor([&] { return menuEntries().size() == 1; }));
  EXPECT_EQ(menuEntries(), QStringList{"wendle_copy_selection_btn"});
  ASSERT_TRUE(clickShown("wendle_copy_selection_btn"));
  frame();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "Please");

  // A left press anywhere closes it; so does a scroll; so does Escape.
  rightClick(centreOf(bubbleOf("14")));
  ASSERT_TRUE(testsupport::waitFor([&] { return menuShown(); }));
  QTest::mouseClick(&harness->window(), Qt::LeftButton, Qt::NoModifier, QPoint(200, 300));
  frame();
  EXPECT_TRUE(testsupport::waitFor([&] { return !menuShown(); }));
  rightClick(centreOf(bubbleOf("14")));
  ASSERT_TRUE(testsupport::waitFor([&] { return menuShown(); }));
  list()->setProperty("contentY", contentY() - 30);
  frame();
  EXPECT_TRUE(testsupport::waitFor([&] { return !menuShown(); }));
  // The bubble has moved with the scroll, so the list has to come to rest before its centre is
  // taken for the next press.
  ASSERT_TRUE(settleList());
  rightClick(centreOf(bubbleOf("14")));
  // With the selection from before still in place, a press on a message offers copy selection,
  // copy all and reply together. Closing the menu by a press or a scroll must not have dropped it.
  ASSERT_TRUE(testsupport::waitFor([&] { return menuEntries().size() == 3; }))
      << "the selection is still kept: " << actions()->selection().toStdString() << " "
      << menuEntries().join(',').toStdString() << " menu " << menuShown();
  QTest::keyClick(&harness->window(), Qt::Key_Escape);
  frame();
  EXPECT_TRUE(testsupport::waitFor([&] { return !menuShown(); }));

  // Reply from the menu: the reply target and the focus in the field.
  reveal(QStringLiteral("15"));
  rightClick(centreOf(bubbleOf("15")));
  ASSERT_TRUE(testsupport::waitFor([&] { return shown("wendle_reply_btn"); }));
  ASSERT_TRUE(clickShown("wendle_reply_btn"));
  frame();
  ASSERT_TRUE(page->replyTarget());
  EXPECT_EQ(page->replyTarget()->id, 15);
  // The focus comes after the menu has closed, so it is waited for and not checked at once.
  EXPECT_TRUE(testsupport::waitFor([&] { return shown("composerField")->hasActiveFocus(); }));
  savePng(QStringLiteral("reply-preview"));
}

TEST_F(ChatActionsTest, AQuoteOnScreenScrollsToThirtyPercentAndHighlightsForASecondAndAHalf) {
  Json rows = conversation(10, 30);
  Json quoting = row(40, 3, "customer", "About your first answer", "2026-01-05T08:59:00Z");
  // Message 36 is close enough to the end to be built when the page opens. The jump can therefore
  // go straight to the row, without loading or estimating.
  quoting["reply_to_message_id"] = 36;
  rows.push_back(quoting);
  setPage(3, 1, rows);
  setPoll(rows);
  auto* page = open();
  ASSERT_TRUE(settleList());
  ASSERT_TRUE(page->builtRow(QStringLiteral("36")));
  page->openQuote(36, QVariant::fromValue<qint64>(3));
  frame();
  EXPECT_EQ(page->highlightedId(), "36");
  ASSERT_TRUE(settleList());
  EXPECT_NEAR(rowShare(QStringLiteral("36")), 0.3, 0.02) << "at 30 % of the viewport";
  savePng(QStringLiteral("quote-highlight"));
  // The highlight is checked on both sides of its 1.5 s: still there at 1.4 s, gone at 1.6 s.
  pass(Milliseconds(1400));
  EXPECT_EQ(page->highlightedId(), "36");
  pass(Milliseconds(200));
  EXPECT_EQ(page->highlightedId(), "");
}

TEST_F(ChatActionsTest, AQuoteInAnUnloadedSessionLoadsItAndAnUnreachableOneSaysSo) {
  sessions =
      Json::array({Json{{"id", 2},
                        {"created_at", "2026-01-04T08:00:00Z"},
                        {"is_active", false},
                        {"ended_at", "2026-01-04T09:00:00Z"},
                        {"ended_by_type", "agent"}},
                   Json{{"id", 3}, {"created_at", "2026-01-05T08:00:00Z"}, {"is_active", true}}});
  // Ids 5 to 7 of the ended session 2. They are not loaded when the page opens, so the quote of
  // message 6 has to fetch them.
  setPage(2, 1, conversation(5, 3, 2));
  Json rows = conversation(10, 20);
  Json quoting = row(40, 3, "customer", "Like yesterday", "2026-01-05T08:59:00Z");
  quoting["reply_to_message_id"] = 6;
  // The quoted message comes along as a short copy, so the quote can be shown while its session is
  // not loaded.
  quoting["reply_to"] = Json{{"id", 6},
                             {"chat_session_id", 2},
                             {"content", "Thanks, I will try"},
                             {"author_type", "customer"}};
  rows.push_back(quoting);
  setPage(3, 1, rows);
  setPoll(rows);
  auto* page = open();
  ASSERT_TRUE(settleList());
  page->openQuote(6, QVariant::fromValue<qint64>(2));
  EXPECT_TRUE(testsupport::waitFor([&] { return page->builtRow(QStringLiteral("6")); }));
  EXPECT_TRUE(testsupport::waitFor([&] { return page->highlightedId() == "6"; }));
  // Proves that the row came through a request for session 2, and not from rows the page already
  // had.
  EXPECT_TRUE(requests.contains("GET /chats/1/messages?session_id=2&page=1&limit=100"))
      << requests.join('\n').toStdString();

  // A message the service does not have.
  page->openQuote(99, QVariant::fromValue<qint64>(2));
  // Id 99 is in neither session, so the jump has to end in an error toast instead of waiting for a
  // row that will not come.
  frame();
  ASSERT_TRUE(page->toast());
  EXPECT_EQ(page->toast()->text, texts("wendle_quote_jump_failed_msg"));
  EXPECT_TRUE(page->toast()->isError);
}

TEST_F(ChatActionsTest, AfterTwelveEstimatesTheRowWaitsHighlightedUpToThirtySeconds) {
  // Ids 10 to 69. Message 11 is near the top while the page opens at the bottom, so its row is not
  // built when the jump begins.
  Json rows = conversation(10, 60);
  setPage(3, 1, rows);
  setPoll(rows);
  auto* page = open();
  ASSERT_TRUE(settleList());
  // The list cannot be scrolled (it has no height to move in): the estimates go nowhere.
  page->setList(nullptr);
  page->jumpToMessage(QStringLiteral("11"));
  frame();
  EXPECT_EQ(page->highlightedId(), "11") << "highlighted while it waits";
  EXPECT_EQ(page->pendingJumpId(), "11");
  // The wait is checked on both sides of 30 s, at 29 s and at 30.1 s. When it runs out, the
  // highlight and the pending jump go together.
  pass(Milliseconds(29000));
  EXPECT_EQ(page->highlightedId(), "11");
  pass(Milliseconds(1100));
  EXPECT_EQ(page->highlightedId(), "") << "30 s";
  EXPECT_FALSE(page->pendingJumpId());

  // Within its 30 s the customer scrolls the row into view: a 1.5 s highlight then.
  page->setList(list() ? list() : harness->root()->findChild<QQuickItem*>("conversationList"));
  page->awaitMessageRow(QStringLiteral("11"));
  frame();
  // Message 11 is the second row, so going to the top brings it into view and gets it built. That
  // ends the wait, and the highlight now runs for its own 1.5 s.
  list()->setProperty("contentY", list()->property("originY").toDouble());
  frame();
  EXPECT_TRUE(testsupport::waitFor([&] { return !page->pendingJumpId(); }));
  EXPECT_EQ(page->highlightedId(), "11");
  pass(Milliseconds(1600));
  EXPECT_EQ(page->highlightedId(), "");
}

TEST_F(ChatActionsTest, AFarMessageIsReachedByEstimatesAndLoadEarlierKeepsTheFirstInView) {
  Json first = Json::array();
  for (int i = 0; i < 100; ++i) first.push_back(conversation(200 + i, 1)[0]);
  setPage(3, 1, first);
  setPage(3, 2, conversation(100, 30));
  setPoll(first);
  auto* page = open();
  ASSERT_TRUE(settleList());
  // Message 205 is about 95 rows above the end and not built, so its position is unknown. The page
  // has to approach it by estimates until the row exists.
  page->jumpToMessage(QStringLiteral("205"));
  EXPECT_TRUE(testsupport::waitFor([&] { return page->highlightedId() == "205"; }, 5000));
  ASSERT_TRUE(settleList());
  ASSERT_TRUE(page->builtRow(QStringLiteral("205")));
  // The tolerance is wider than for a row already on screen, because the heights met on the way
  // were estimated.
  EXPECT_NEAR(rowShare(QStringLiteral("205")), 0.3, 0.05);

  // A little above the first row, where the button for earlier messages comes into view.
  list()->setProperty("contentY", list()->property("originY").toDouble() - 8);
  frame();
  ASSERT_TRUE(shown("loadEarlierButton"));
  ASSERT_TRUE(clickShown("loadEarlierButton"));
  EXPECT_TRUE(testsupport::waitFor([&] { return !page->controller()->isLoadingEarlier(); }));
  ASSERT_TRUE(settleList());
  ASSERT_TRUE(page->builtRow(QStringLiteral("200")));
  // Thirty older rows have come in above message 200, which was the first. Its share of the
  // viewport must stay between 0 and 1; a list that kept its old offset from the top would show
  // the older rows instead.
  const double share = rowShare(QStringLiteral("200"));
  EXPECT_GT(share, 0.0);
  EXPECT_LT(share, 1.0) << "the message that was first is still in view";
  EXPECT_NE(page->highlightedId(), "200") << "and not highlighted";
}

class ChatRatingTest : public ChatPageWorld {
 protected:
  // Looked up anew at each use, because a rebuild of the conversation may replace the row and
  // leave an earlier pointer behind.
  QQuickItem* ratingIn(const QString& id) { return itemIn(page()->builtRow(id), "ratingRow"); }
  QQuickItem* child(QQuickItem* in, const char* name) { return itemIn(in, name); }
  void click(QQuickItem* item) {
    // A fatal check in a helper ends the helper and not the test. The failure is recorded and the
    // test goes on without the click.
    ASSERT_TRUE(item);
    QTest::mouseClick(&harness->window(), Qt::LeftButton, Qt::NoModifier, centreOf(item).toPoint());
    frame();
  }
};

TEST_F(ChatRatingTest, DownOpensTheReasonFormWithoutFocusAndDownAgainWithdraws) {
  Json rows = conversation(10, 30);
  setPage(3, 1, rows);
  setPoll(rows);
  ASSERT_TRUE(open());
  ASSERT_TRUE(settleList());
  QQuickItem* rating = ratingIn(QStringLiteral("38"));
  ASSERT_TRUE(rating);
  click(child(rating, "rateNotHelpful"));
  QQuickItem* form = nullptr;
  // The lookup is stored as part of the condition, so form holds the item found by the last,
  // successful try.
  ASSERT_TRUE(testsupport::waitFor([&] { return (form = child(ratingIn("38"), "reasonField")); }));
  EXPECT_EQ(feedbackCalls.value(0), "PUT /chats/1/messages/38/feedback");
  ASSERT_TRUE(settleList());
  // The form came into view and the focus stayed where it was.
  const QPointF bottom = form->mapToItem(list(), QPointF(0, form->height()));
  EXPECT_LE(bottom.y(), list()->height() + 1);
  // The whole form, its buttons included, down to the list's very end.
  QQuickItem* send = child(ratingIn("38"), "reasonSend");
  ASSERT_TRUE(send);
  // The form can still grow after its first frame, so the lower edge of its button is measured
  // again in each round until it fits.
  EXPECT_TRUE(testsupport::waitFor([&] {
    frame();
    return send->mapToItem(list(), QPointF(0, send->height())).y() <= list()->height() + 1;
  })) << send->mapToItem(list(), QPointF(0, send->height())).y()
      << " in " << list()->height();
  EXPECT_FALSE(form->hasActiveFocus());
  savePng(QStringLiteral("reason-form"));

  // Typed text survives rebuilds of the conversation.
  form->forceActiveFocus();
  for (QChar ch : QStringLiteral("Too vague")) QTest::keyClick(&harness->window(), ch.toLatin1());
  // One more message makes the next poll rebuild the conversation, with the typed reason not yet
  // sent.
  setPoll(conversation(10, 31));
  pass(Milliseconds(5000));
  EXPECT_EQ(child(ratingIn("38"), "reasonField")->property("text").toString(), "Too vague");

  // Down again withdraws the rating and removes the form.
  click(child(ratingIn("38"), "rateNotHelpful"));
  EXPECT_TRUE(testsupport::waitFor([&] { return !child(ratingIn("38"), "reasonField"); }));
  // The withdrawal is the second call on record, right after the rating. The typed reason was
  // therefore not sent anywhere.
  EXPECT_EQ(feedbackCalls.value(1), "DELETE /chats/1/messages/38/feedback");
}

// The newest answer of a conversation that does not yet fill the list, rated down: the form
// under it makes the list scroll, and the list ends below the form's buttons (above the input
// bar), also as the form takes its full height after its first frame.
TEST_F(ChatRatingTest, AsTheLastRowOfAShortConversationTheReasonFormShowsItsButtons) {
  // Four messages, the last one the assistant's.
  Json rows = conversation(10, 5);
  // Leaves the ids 11 to 14, so that the last row is an answer that can be rated and the
  // conversation is short enough to fit.
  rows.erase(rows.begin());
  setPage(3, 1, rows);
  setPoll(rows);
  for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
    SCOPED_TRACE(brand);
    app::applyBrandTheme(QString::fromLatin1(brand));
    ASSERT_TRUE(open());
    ASSERT_TRUE(settleList());
    ASSERT_LT(list()->property("contentHeight").toDouble(), list()->height())
        << "the conversation fits the list";
    click(child(ratingIn("14"), "rateNotHelpful"));
    QQuickItem* send = nullptr;
    ASSERT_TRUE(testsupport::waitFor([&] { return (send = child(ratingIn("14"), "reasonSend")); }));
    ASSERT_TRUE(settleList());
    // 16 is for the margins around the rows. Without this check a form that happened to fit would
    // pass without any scrolling.
    ASSERT_GT(list()->property("contentHeight").toDouble() + 16, list()->height())
        << "the form makes the list scroll";
    // Both buttons have to lie entirely inside the list, top and bottom, not just have their
    // centres in it.
    for (QQuickItem* button : {send, child(ratingIn("14"), "reasonSkip")}) {
      const QRectF box =
          button->mapRectToItem(list(), QRectF(0, 0, button->width(), button->height()));
      EXPECT_GE(box.top(), 0);
      EXPECT_LE(box.bottom(), list()->height() + 0.5) << button->objectName().toStdString();
    }
    EXPECT_NEAR(contentY(), maxY(), 1) << "the list stands at its end";
    EXPECT_FALSE(page()->showJumpToLatest());
    // The white field stands out of its card.
    EXPECT_GE(
        colourDistance(child(ratingIn("14"), "reasonForm")->property("color").value<QColor>(),
                       child(ratingIn("14"), "reasonFieldBox")->property("color").value<QColor>()),
        12)
        << "the field's edge is invisible";
    savePng(QStringLiteral("reason-form-last-row"));
    // The next open starts without the rating.
    click(child(ratingIn("14"), "rateNotHelpful"));
    ASSERT_TRUE(testsupport::waitFor([&] { return !child(ratingIn("14"), "reasonField"); }));
  }
}

// The reason form of the newest answer closes (sent, skipped, or the rating withdrawn): the
// list, at its end before, is at its end after, and the jump button stays away. The list moves
// by itself in the middle of the shorter layout, where its range is not yet the new one.
TEST_F(ChatRatingTest, TheJumpButtonStaysAwayWhenTheLastRowsReasonFormCloses) {
  Json rows = conversation(10, 7);
  setPage(3, 1, rows);
  setPoll(rows);
  // The three ways in which the form closes. For the third, the same button that opened the form
  // is pressed again, which withdraws the rating.
  for (const char* closer : {"reasonSend", "reasonSkip", "rateNotHelpful"}) {
    SCOPED_TRACE(closer);
    ASSERT_TRUE(open());
    ASSERT_TRUE(settleList());
    click(child(ratingIn("16"), "rateNotHelpful"));
    ASSERT_TRUE(testsupport::waitFor([&] { return child(ratingIn("16"), "reasonSend"); }));
    ASSERT_TRUE(settleList());
    // Makes sure that the button was not there before the form closes, so that a failure below
    // belongs to the closing.
    ASSERT_FALSE(page()->showJumpToLatest());
    click(child(ratingIn("16"), closer));
    ASSERT_TRUE(testsupport::waitFor([&] { return !child(ratingIn("16"), "reasonField"); }));
    ASSERT_TRUE(settleList());
    EXPECT_NEAR(contentY(), maxY(), 1) << "the list stands at its end";
    EXPECT_FALSE(page()->showJumpToLatest());
  }
}

// The customer ends the session at the newest message: the closed row comes in below it and
// the list follows, so its rating buttons are on screen and a tap on them rates the session.
TEST_F(ChatRatingTest, AfterTheEndTheClosedRowIsFollowedAndItsRatingIsSent) {
  Json rows = conversation(10, 30);
  setPage(3, 1, rows);
  setPoll(rows);
  auto* page = open();
  ASSERT_TRUE(settleList());
  ASSERT_TRUE(clickShown("endSessionButton"));
  // The service reports the session as ended from the next poll on, in line with the click just
  // made.
  setPoll(rows, false);
  pass(Milliseconds(5000));
  ASSERT_TRUE(testsupport::waitFor([&] {
    frame();
    return page->sessionEnded() && shown("sessionClosedRow");
  }));
  // The list reaches its very end (its bottom margin included) once a running scroll is over.
  EXPECT_TRUE(testsupport::waitFor([&] {
    frame();
    return qAbs(contentY() - maxY()) < 1;
  })) << contentY()
      << " of " << maxY();
  EXPECT_FALSE(page->showJumpToLatest());
  QQuickItem* up = child(shown("sessionClosedRow"), "rateHelpful");
  ASSERT_TRUE(up);
  // The centre of the button in the list's own coordinates. If the closed row had come in below
  // the viewport, this would be past the list's height and the click would miss.
  const QPointF at = up->mapToItem(list(), QPointF(up->width() / 2, up->height() / 2));
  EXPECT_GT(at.y(), 0);
  EXPECT_LT(at.y(), list()->height()) << "the rating buttons are on screen";
  click(up);
  EXPECT_TRUE(testsupport::waitFor([&] {
    frame();
    return feedbackCalls.contains("PUT /chats/1/sessions/3/feedback");
  })) << feedbackCalls.join(", ").toStdString();
}

TEST_F(ChatRatingTest, ABlankReasonKeepsDownAndARatedSessionThanks) {
  Json rows = conversation(10, 4);
  setPage(3, 1, rows);
  setPoll(rows);
  auto* page = open();
  ASSERT_TRUE(settleList());
  page->rate(12, false, QStringLiteral("down"));
  frame();
  // Spaces instead of an empty text, so the reason has to be trimmed before it is judged to be
  // missing.
  page->setFeedbackReason(12, false, QStringLiteral("   "));
  ASSERT_TRUE(testsupport::waitFor([&] { return child(ratingIn("12"), "reasonSend"); }));
  click(child(ratingIn("12"), "reasonSend"));
  EXPECT_TRUE(testsupport::waitFor([&] { return !child(ratingIn("12"), "reasonField"); }));
  EXPECT_EQ(feedbackCalls.size(), 1) << "no second request for a blank reason";
  const auto item =
      std::find_if(page->controller()->items().begin(), page->controller()->items().end(),
                   [](const auto& i) { return i.id == "12"; });
  // Sending a blank reason closes the form but must leave the rating as it was.
  ASSERT_TRUE(item->feedback);
  EXPECT_EQ(item->feedback->rating, app::FeedbackRating::down);

  // The session ends; rated earlier, its closed row thanks with the rating marked.
  Json mine = rows;
  // The third argument is the feedback that the service already holds for the session, so the
  // closed row starts with its thanks and not with the question.
  setPoll(mine, false, Json{{"rating", "up"}});
  pass(Milliseconds(5000));
  frame();
  ASSERT_TRUE(settleList());
  EXPECT_EQ(textOf("ratingPrompt"), texts("wendle_feedback_thanks_msg"));
  savePng(QStringLiteral("closed-session"));
}

}  // namespace
}  // namespace chattest

namespace chattest {
namespace {

// Every view of the chat in each theme: the start prompt, both error views, the reconnecting
// banner, the attach sheet, the pending strip, the highlight, the image viewer and the video page.
class ChatScreensTest : public ChatPageWorld {};

TEST_F(ChatScreensTest, EveryScreenInEachTheme) {
  const QString clip = testsupport::sourceDir() + QStringLiteral("/tests/app/chat/data/clip.webm");
  QImage picture(640, 400, QImage::Format_RGB32);
  picture.fill(QColor(0x2E, 0x7D, 0x32));
  host->images.insert(QStringLiteral("https://chat.test/files/1/a.png"), picture);
  for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
    SCOPED_TRACE(brand);
    app::applyBrandTheme(QString::fromLatin1(brand));

    active = false;
    startPrompt = QStringLiteral("Hello! Tap the button below to chat with our support team.");
    ASSERT_TRUE(open());
    savePng(QStringLiteral("start-prompt"));
    // Put back at once, since the later pages of this round, and those of the next theme, need an
    // active chat.
    active = true;

    connectStatus = 503;
    connectBody = R"({"code":"INTERNAL_ERROR","message":"down"})";
    ASSERT_TRUE(open());
    EXPECT_TRUE(shown("chatRetryButton"));
    savePng(QStringLiteral("error-retry"));
    connectStatus = 403;
    connectBody = R"({"code":"CHAT_BLOCKED","message":"blocked"})";
    liveChatLink = QStringLiteral("https://help.plenvik.test/chat");
    ASSERT_TRUE(open());
    EXPECT_TRUE(shown("chatSupportButton"));
    savePng(QStringLiteral("error-support"));
    connectStatus = 200;
    liveChatLink.reset();

    // Five failed polls in a row: the reconnecting banner until the next good one.
    Json rows = conversation(10, 8);
    setPage(3, 1, rows);
    setPoll(rows);
    auto* page = open();
    ASSERT_TRUE(settleList());
    // Holds the normal responder while the throwing one is in place; it is put back after the
    // fifth failure.
    auto failing = http->respond;
    http->respond = [](const HttpRequest&) -> HttpResponse {
      throw app::HttpClientError(QStringLiteral("Connection refused"), QUrl());
    };
    // Each step of 30 s has to contain at least one poll for five failures to add up.
    for (int i = 0; i < 5; ++i) pass(Milliseconds(30000));
    EXPECT_TRUE(page->degraded());
    EXPECT_TRUE(shown("reconnectingBanner"));
    savePng(QStringLiteral("reconnecting"));
    http->respond = failing;
    pass(Milliseconds(30000));
    EXPECT_FALSE(shown("reconnectingBanner"));

    // The composer with a reply target and the pending files above the field.
    page->replyTo(QStringLiteral("16"));
    const QString pdf = dir.filePath(QStringLiteral("Invoice.pdf"));
    // Opening the temporary file creates it empty, and its destructor closes it. The strip needs a
    // file with a name, not its content.
    QFile(pdf).open(QIODevice::WriteOnly);
    const QString shot = dir.filePath(QStringLiteral("shot.png"));
    picture.save(shot);
    page->addAttachment({shot, QStringLiteral("shot.png")}, app::AttachmentType::image);
    page->addAttachment({clip, QStringLiteral("clip.webm")}, app::AttachmentType::video);
    page->addAttachment({pdf, QStringLiteral("Invoice.pdf")}, app::AttachmentType::file);
    // This file was not created, so the strip also has to show a picture that cannot be read.
    page->addAttachment({dir.filePath(QStringLiteral("gone.png")), QStringLiteral("gone.png")},
                        app::AttachmentType::image);
    settleImages();
    savePng(QStringLiteral("composer"));
    page->pickAttachment();
    ASSERT_TRUE(sheetAt(1));
    savePng(QStringLiteral("attach-sheet"));
    // Tells the page's state that the sheet is closed; the call below closes the item on screen.
    // Both are needed, as the test bypasses the customer's own way of closing it.
    page->attachSheetClosed();
    QMetaObject::invokeMethod(harness->root()->findChild<QObject*>("attachSheet"), "close");
    ASSERT_TRUE(sheetAt(0));

    page->cancelReply();
    reveal(QStringLiteral("16"));
    page->highlightMessage(QStringLiteral("16"));
    // Waits until the highlight is clearly visible, above an opacity of 0.2. A screenshot taken at
    // once could show it still faint.
    EXPECT_TRUE(testsupport::waitFor([&] {
      frame();
      auto* frameItem = itemIn(page->builtRow(QStringLiteral("16")), "bubbleHighlight");
      return frameItem && frameItem->property("color").value<QColor>().alphaF() > 0.2;
    }));
    savePng(QStringLiteral("highlight"));

    // The image viewer and the video page, as the root navigator shows them.
    load(QStringLiteral("qrc:/qt/qml/Plenvik/Wendle/ImageViewerPage.qml"),
         {{"source", QStringLiteral("https://chat.test/files/1/a.png")}, {"local", false}});
    EXPECT_TRUE(testsupport::waitFor([&] {
      auto* image = itemIn(harness->root(), "viewerImage");
      return image && image->property("status").toInt() == int(app::ChatImage::Status::Ready);
    }));
    savePng(QStringLiteral("image-viewer"));
    // The same picture by a plain http address, which must show the broken view although the host
    // has the image under https.
    load(QStringLiteral("qrc:/qt/qml/Plenvik/Wendle/ImageViewerPage.qml"),
         {{"source", QStringLiteral("http://chat.test/files/1/a.png")}, {"local", false}});
    EXPECT_TRUE(testsupport::waitFor([&] { return shown("viewerBroken"); }));
    savePng(QStringLiteral("image-viewer-broken"));
    load(QStringLiteral("qrc:/qt/qml/Plenvik/Wendle/VideoPlayerPage.qml"),
         {{"source", clip}, {"local", true}, {"texts", englishTexts()}});
    auto* video = harness->root()->property("playerState").value<app::VideoPlayerPageState*>();
    // Playback runs in real time, hence the longer limit of 8 s. A position above 0 makes sure
    // that a frame has been reached before the screenshot.
    EXPECT_TRUE(
        testsupport::waitFor([&] { return video->ready() && video->position() > 0; }, 8000));
    savePng(QStringLiteral("video-page"));
    // An https address without a host passes a check of the scheme alone, but cannot be played.
    load(QStringLiteral("qrc:/qt/qml/Plenvik/Wendle/VideoPlayerPage.qml"),
         {{"source", QStringLiteral("https://")}, {"texts", englishTexts()}});
    EXPECT_TRUE(shown("videoFailed"));
    savePng(QStringLiteral("video-failed"));
  }
}

// ---- the video page

class VideoPageTest : public ChatPageWorld {
 protected:
  app::VideoPlayerPageState* openVideo(const QString& source, bool local) {
    QQuickItem* root = load(QStringLiteral("qrc:/qt/qml/Plenvik/Wendle/VideoPlayerPage.qml"),
                            {{"source", source}, {"local", local}, {"texts", englishTexts()}});
    // Returns null when the page did not load, so that the caller's check reports it.
    return root ? root->property("playerState").value<app::VideoPlayerPageState*>() : nullptr;
  }
  QString clip() const {
    return testsupport::sourceDir() + QStringLiteral("/tests/app/chat/data/clip.webm");
  }
};

TEST_F(VideoPageTest, ALocalFilePlaysPausesAndATapHidesTheControls) {
  auto* video = openVideo(clip(), true);
  ASSERT_TRUE(video);
  ASSERT_TRUE(testsupport::waitFor([&] { return video->ready() && video->playing(); }, 8000))
      << "failed " << video->failed();
  EXPECT_TRUE(testsupport::waitFor([&] { return video->position() > 300; }, 8000))
      << "the position advances";
  EXPECT_TRUE(shown("videoPlayPause"));
  ASSERT_TRUE(clickShown("videoPlayPause"));
  EXPECT_TRUE(testsupport::waitFor([&] { return !video->playing(); }));
  // The position at the pause is kept, so that the check after the second press proves that
  // playback went on from there and did not just change its state.
  const qint64 paused = video->position();
  ASSERT_TRUE(clickShown("videoPlayPause"));
  EXPECT_TRUE(testsupport::waitFor([&] { return video->playing(); }));
  EXPECT_TRUE(testsupport::waitFor([&] { return video->position() > paused; }, 5000));

  // A tap on the body hides the controls, another shows them; playback goes on.
  QTest::mouseClick(&harness->window(), Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
  frame();
  EXPECT_FALSE(video->showControls());
  EXPECT_FALSE(shown("videoPlayPause"));
  // Hiding the controls must not pause the video, although the tap lands on the place where the
  // play button was or near it.
  EXPECT_TRUE(video->playing());
  QTest::mouseClick(&harness->window(), Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
  frame();
  EXPECT_TRUE(shown("videoPlayPause"));
}

TEST_F(VideoPageTest, BadAddressesRemovedFilesAndAnEarlyCloseEndCleanly) {
  struct Case {
    const char* what;
    QString source;
    bool local;
  };
  const QString copy = dir.filePath(QStringLiteral("clip.webm"));
  // Copied and removed again, so the path is well formed and in a writable place, and the file is
  // just not there.
  ASSERT_TRUE(QFile::copy(clip(), copy));
  ASSERT_TRUE(QFile::remove(copy));
  for (const Case& c :
       std::vector<Case>{{"not a URI", QStringLiteral("http://[oops"), false},
                         {"no https", QStringLiteral("http://chat.test/v.mp4"), false},
                         {"a removed file", copy, true},
                         {"a path not of the customer's", clip(), false}}) {
    SCOPED_TRACE(c.what);
    auto* video = openVideo(c.source, c.local);
    ASSERT_TRUE(video);
    // Checked without waiting: these sources are refused before a player is made, which the next
    // line confirms.
    EXPECT_TRUE(video->failed()) << "at once";
    EXPECT_FALSE(video->player());
    EXPECT_EQ(textOf("videoFailedText"), "The video could not be played.");
  }
  // Closed while the player starts: nothing afterwards, the player goes with the page.
  auto* video = openVideo(clip(), true);
  // Taken before the page goes. It turns null when the player is deleted, so the check after the
  // reset shows that the player did not outlive its page.
  QPointer<QMediaPlayer> player(video->player());
  ASSERT_TRUE(player);
  harness.reset();
  EXPECT_TRUE(player.isNull());
  frame();
}

}  // namespace
}  // namespace chattest

namespace chattest {
namespace {

// Links leave the app only through the link service under the link policy; a file attachment
// only by its https address.
class ChatLinksTest : public ChatPageWorld {};

TEST_F(ChatLinksTest, TheSupportLinkAndFilesOpenOnlyUnderTheLinkPolicy) {
  // The app's real host and not the world's recording one, so that the link policy itself is run.
  // What leaves the app is collected in openedUrls.
  app::AppChatHost appHost;
  struct Case {
    const char* link;
    bool opened;
  };
  for (const Case& c : std::vector<Case>{{"https://help.plenvik.test/chat?x=1", true},
                                         {"javascript:alert(1)", false},
                                         {"file:///etc/passwd", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.link);
    openedUrls.clear();
    auto out = run(appHost.openExternal(QString::fromLatin1(c.link)));
    frame();
    // The value is filled in when the task ends, so it must have ended before the value is read.
    ASSERT_TRUE(out->done);
    EXPECT_EQ(out->value, c.opened);
    EXPECT_EQ(openedUrls, c.opened ? QStringList{QString::fromLatin1(c.link)} : QStringList());
    // Cleared between the two calls, so that each is judged by what it opened itself.
    openedUrls.clear();
    auto link = run(appHost.openLink(QString::fromLatin1(c.link)));
    frame();
    ASSERT_TRUE(link->done);
    EXPECT_EQ(link->value, c.opened);
    EXPECT_EQ(openedUrls, c.opened ? QStringList{QString::fromLatin1(c.link)} : QStringList());
  }
  // The support link (the "live_chat_link" setting, which the help menu's entry opens too) has
  // its placeholders filled as the menu fills them: no user's values for another host. A
  // service's address is opened as it came.
  openedUrls.clear();
  auto filled = run(appHost.openLink(QStringLiteral("https://chat.example/help?u={{uid}}")));
  frame();
  ASSERT_TRUE(filled->done);
  EXPECT_TRUE(filled->value);
  // The placeholder is replaced by nothing, because the host is not one that may receive the
  // user's values.
  EXPECT_EQ(openedUrls, QStringList{"https://chat.example/help?u="});
  openedUrls.clear();
  auto raw = run(appHost.openExternal(QStringLiteral("https://chat.example/f?u={{uid}}")));
  frame();
  // Checks just that the placeholder was not emptied. The exact form of the address, whose braces
  // may be encoded on the way, is left open.
  EXPECT_NE(openedUrls, QStringList{"https://chat.example/f?u="});

  // The page hands a file attachment on only by its https address.
  setPage(3, 1, conversation(10, 2));
  auto* page = open();
  // None of the three may be opened: the first has the wrong scheme, the second is a local path,
  // and the third is https but names no host.
  page->openAttachment(QStringLiteral("http://chat.test/files/1/a.pdf"));
  page->openAttachment(QStringLiteral("/etc/passwd"));
  page->openAttachment(QStringLiteral("https:///files/1/a.pdf"));
  frame();
  EXPECT_TRUE(host->opened.isEmpty());
  page->openAttachment(QStringLiteral("https://chat.test/files/1/a.pdf"));
  frame();
  // The list holds this one address, which also shows that none of the three before was opened
  // late.
  EXPECT_EQ(host->opened, QStringList{"https://chat.test/files/1/a.pdf"});
}

}  // namespace
}  // namespace chattest
