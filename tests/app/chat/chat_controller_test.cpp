// The chat controller against a scripted service in virtual time: start, connect and its
// errors, optimistic sends with their local ids, echoes, failures, the 409 of a deleted quote
// and retries, feedback with its override, pending value, reason entry and one request at a
// time per target, sessions and quote jumps, and the awaiting-reply marker's timer.

#include "chat_fakes.h"

#include "app/chat/wendle_core/chat_controller.h"

namespace chattest {
namespace {

using app::ChatController;
using app::FeedbackRating;
using app::FeedbackTarget;
using app::Milliseconds;

// The scripted service reads its answers from the members below and logs the sends and feedback
// calls it gets. With http->hold set, requests wait for releaseOne(), and the answer is built at
// the release, so a status assigned just before a release decides that one request.
class ChatControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http->respond = [this](const HttpRequest& r) { return serve(r); };
  }

  HttpResponse serve(const HttpRequest& r) {
    const QString path = route(r);
    if (path == "/session-status") return data(Json{{"active", active}, {"start_prompt", "Ask!"}});
    if (path == "/connect") {
      if (connectFails) return answer(403, R"({"code":"CHAT_BLOCKED","message":"no"})");
      return data(Json{{"chat_id", 1},
                       {"session_id", 3},
                       {"has_older_sessions", !sessions.empty()},
                       {"is_new_session", false}});
    }
    if (path.startsWith("/chats/1/sessions") && r.method == "GET") return data(sessions);
    // The question mark sets the page request apart from the POST to the same path and from the
    // feedback paths below it, which have no query.
    if (path.startsWith("/chats/1/messages?")) {
      const QUrlQuery q(r.url);
      // Rows are keyed by session alone here; the page number is ignored, so another page of the
      // same session would return the same rows.
      const std::string key = q.queryItemValue("session_id").toStdString();
      return data(pages.contains(key) ? pages[key] : Json::array());
    }
    if (path == "/chats/1/messages" && r.method == "POST") {
      // The body is logged before the status is chosen, so refused sends are in the list too. A
      // multipart send leaves just a marker, with no client_id to read back.
      sent.push_back(r.multipart ? Json{{"multipart", true}} : bodyOf(r));
      return sendStatus == 201 ? answer(201) : answer(sendStatus, R"({"code":"X","message":"m"})");
    }
    if (path.endsWith("/feedback")) {
      feedbackCalls << QString::fromLatin1(r.method) + ' ' + path;
      // PUT and DELETE share one status, so a test can make either fail by setting feedbackStatus
      // before the answer is built.
      return feedbackStatus == 200 ? answer(feedbackStatus, "") : answer(feedbackStatus);
    }
    if (path.startsWith("/chats/1/poll")) return data(poll);
    if (path == "/chats/1/end-session") return answer(200, "");
    return answer(404);
  }

  std::unique_ptr<ChatController> controller() {
    app::ChatConfig config;
    config.customer.externalId = QStringLiteral("u-7");
    config.customer.loginState = app::WendleLoginState::guest;
    config.baseUrl = [] { return QStringLiteral("https://chat.test"); };
    // The callbacks hold their own reference to the token counter, so they do not depend on the
    // fixture pointer.
    auto t = tokens;
    config.tokenFetcher = [t](app::ChatCustomer) { return t->fetch(); };
    config.onUnauthorized = [t] { t->clear(); };
    config.language = QStringLiteral("zh_hans");
    config.httpClient = http;
    auto c = std::make_unique<ChatController>(config, app::ChatStrings{});
    QObject::connect(c.get(), &ChatController::changed, [this] { ++notifications; });
    return c;
  }
  // An active session makes start() go on to connect by itself; without one it stops at the start
  // prompt and waits for startChat().
  std::unique_ptr<ChatController> connected() {
    active = true;
    auto c = controller();
    run(c->start());
    EXPECT_FALSE(c->isLoading());
    EXPECT_FALSE(c->error());
    return c;
  }
  // The cursor grows with each call, so a new batch comes with a new cursor. A null feedback
  // leaves that key out of the session status.
  void setPoll(Json messages, bool isActive = true, qint64 session = 3, Json feedback = nullptr) {
    Json s{{"is_active", isActive}, {"session_id", session}};
    if (!feedback.is_null()) s["feedback"] = feedback;
    poll = Json{{"messages", messages}, {"session", s}, {"cursor", ++cursor}};
  }
  // An echo is the service's copy of a message sent from here. Its client_id ties it to the local
  // copy, since the two have different ids.
  static Json echo(qint64 id, const QString& clientId, const char* content = "hello") {
    Json r = row(id, 3, "customer", content);
    r["client_id"] = clientId.toStdString();
    return r;
  }
  static QStringList ids(const ChatController& c) {
    QStringList out;
    for (const auto& i : c.items()) out << i.id;
    return out;
  }

  app::ScopedVirtualClock clock;
  std::shared_ptr<FakeChatHttp> http = std::make_shared<FakeChatHttp>();
  std::shared_ptr<TokenCounter> tokens = std::make_shared<TokenCounter>();
  bool active = false;
  bool connectFails = false;
  Json sessions = Json::array();
  Json pages = Json::object();
  Json poll = Json{{"messages", Json::array()},
                   {"session", {{"is_active", true}, {"session_id", 3}}},
                   {"cursor", 1}};
  qint64 cursor = 1;
  int sendStatus = 201;
  int feedbackStatus = 200;
  std::vector<Json> sent;
  QStringList feedbackCalls;
  int notifications = 0;
};

TEST_F(ChatControllerTest, StartPromptConnectAndErrors) {
  auto c = controller();
  EXPECT_TRUE(c->isLoading());
  // The status says that no session is active, so start() makes this one request and does not
  // connect.
  run(c->start());
  EXPECT_TRUE(c->showStartPrompt());
  EXPECT_EQ(c->startPrompt(), "Ask!");
  EXPECT_FALSE(c->isLoading());
  run(c->start());
  EXPECT_EQ(http->requests.size(), 1u) << "start runs once";

  connectFails = true;
  run(c->startChat());
  EXPECT_FALSE(c->showStartPrompt());
  ASSERT_TRUE(c->error());
  // A blocked chat counts as permanent and gets a text of its own.
  EXPECT_EQ(c->error()->kind, app::ChatErrorKind::permanent);
  EXPECT_EQ(c->error()->textKey, "wendle_error_blocked_msg");
  // The configured zh_hans goes out as plain zh. The last request is the refused connect, so the
  // header is already there on a first attempt.
  EXPECT_EQ(header(http->requests.back(), "Accept-Language"), "zh");

  connectFails = false;
  // Retrying clears the old error and goes through the whole connect, which gives the store its
  // chat.
  run(c->retryConnect());
  EXPECT_FALSE(c->error());
  EXPECT_FALSE(c->isLoading());
  EXPECT_EQ(c->client()->store()->chat(), "1");
}

TEST_F(ChatControllerTest, LocalIdsEchoAndFailedSend) {
  auto c = connected();
  http->hold = true;
  // Local ids are negative and count down from one counter shared by messages and attachments:
  // this message takes -1, its image -2 and the next message -3. The text is trimmed before it is
  // shown.
  run(c->sendMessage({{"shot.png", "/tmp/shot.png", app::AttachmentType::image}}, std::nullopt,
                     QStringLiteral(" look ")));
  run(c->sendMessage({}, std::nullopt, QStringLiteral("hello")));
  run(c->sendMessage({}, std::nullopt, QStringLiteral("   ")));
  EXPECT_EQ(ids(*c), (QStringList{"-1", "-3"})) << "-2 is the attachment's";
  ASSERT_EQ(c->items()[0].attachments.size(), 1u);
  EXPECT_EQ(c->items()[0].attachments[0].id, -2);
  EXPECT_EQ(c->items()[0].attachments[0].fileType, "image");
  EXPECT_EQ(c->items()[0].text, "look");
  EXPECT_EQ(c->items()[0].status, app::MessageStatus::sending);
  EXPECT_EQ(http->held(), 2) << "the blank send did nothing";

  // The first fails; the echo of the second replaces its local copy.
  sendStatus = 500;
  // Held requests are answered in the order they were sent, so the 500 meets the image message and
  // the 201 the plain one.
  http->releaseOne();
  sendStatus = 201;
  http->releaseOne();
  http->hold = false;
  ASSERT_EQ(sent.size(), 2u);
  // The client id is made during the send, so the test has to read it from the logged body to
  // build a matching echo.
  const QString clientId = QString::fromStdString(sent[1]["client_id"].get<std::string>());
  EXPECT_EQ(c->sendStatus(-1), app::MessageStatus::failed);
  EXPECT_EQ(c->sendStatus(-3), app::MessageStatus::sent);

  setPoll(Json::array({row(20, 3), echo(21, clientId)}));
  clock->advance(Milliseconds(5000));
  EXPECT_EQ(ids(*c), (QStringList{"20", "21", "-1"})) << "a failed message stays last";
  EXPECT_FALSE(c->hasPendingSend(-3));
  // Once the echo is in, the local id is unknown: it has no status, not a final one.
  EXPECT_FALSE(c->sendStatus(-3));
  EXPECT_EQ(c->items()[1].status, app::MessageStatus::sent);
  // Row 22 is newer than the failed message and still goes in front of it, so the failed one stays
  // at the end across later polls.
  setPoll(Json::array({row(22, 3)}));
  clock->advance(Milliseconds(5000));
  EXPECT_EQ(ids(*c).last(), "-1");
  EXPECT_EQ(c->items().back().status, app::MessageStatus::failed);
}

TEST_F(ChatControllerTest, ADeletedQuoteDropsTheReplyAndTheRetryKeepsItsClientId) {
  pages["3"] = Json::array({row(9, 3)});
  auto c = connected();
  ASSERT_TRUE(c->replyPreviewFor("9"));
  EXPECT_FALSE(c->replyPreviewFor("-1"));
  // The 409 stands for a quoted message that has been deleted. The send fails like others, but the
  // reply is taken off the message so that a retry does not run into the same refusal.
  sendStatus = 409;
  run(c->sendMessage({}, 9, QStringLiteral("about that")));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["reply_to_message_id"], 9);
  EXPECT_EQ(c->takeToastKey(), "wendle_quote_deleted_error_msg");
  EXPECT_FALSE(c->takeToastKey()) << "one shot";
  const auto& failed = c->items().back();
  EXPECT_EQ(failed.id, "-1");
  EXPECT_EQ(failed.status, app::MessageStatus::failed);
  EXPECT_FALSE(failed.quote);

  sendStatus = 201;
  // The retry reuses the local message, so it stays at -1 and moves from failed to sent without a
  // second entry.
  run(c->retrySend("-1"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[1].contains("reply_to_message_id"));
  // The same client id goes out again, so an echo can still be matched whichever attempt it
  // belongs to.
  EXPECT_EQ(sent[1]["client_id"], sent[0]["client_id"]);
  EXPECT_EQ(c->sendStatus(-1), app::MessageStatus::sent);
}

TEST_F(ChatControllerTest, RatingsAndTheReasonEntry) {
  pages["3"] = Json::array({row(9, 3, "ai", "answer")});
  auto c = connected();
  ASSERT_TRUE(c->items()[0].feedbackTarget);
  const FeedbackTarget target = *c->items()[0].feedbackTarget;
  EXPECT_EQ(target, (FeedbackTarget{9, false}));

  // Up, then up again: the second tap withdraws with DELETE, and shows none at once.
  c->rate(target, FeedbackRating::up, std::nullopt);
  EXPECT_EQ(c->items()[0].feedback->rating, FeedbackRating::up);
  // The current value decides what a tap means: the same rating again withdraws it, a different
  // one replaces it. Callers therefore have to pass the feedback now shown.
  c->rate(target, FeedbackRating::up, c->items()[0].feedback);
  EXPECT_FALSE(c->items()[0].feedback);
  EXPECT_EQ(feedbackCalls, (QStringList{"PUT /chats/1/messages/9/feedback",
                                        "DELETE /chats/1/messages/9/feedback"}));

  // Down opens the reason; a blank reason keeps the plain down rating.
  c->rate(target, FeedbackRating::down, c->items()[0].feedback);
  EXPECT_TRUE(c->isReasonOpen(target, c->items()[0].feedback));
  EXPECT_TRUE(c->wantsReasonFocus(target));
  c->setFeedbackReason(target, QStringLiteral("   "));
  // Submitting blank text closes the entry without a request. The three calls are the PUT for up,
  // the DELETE and the PUT for down.
  c->submitFeedbackReason(target);
  EXPECT_FALSE(c->isReasonOpen(target, c->items()[0].feedback));
  EXPECT_EQ(feedbackCalls.size(), 3);
  EXPECT_EQ(c->items()[0].feedback->rating, FeedbackRating::down);

  // A reason goes with a second PUT.
  c->rate(target, FeedbackRating::up, c->items()[0].feedback);
  // The rating went to up just before, so this down is a change and opens the entry again;
  // straight after the earlier down it would have been a withdrawal.
  c->rate(target, FeedbackRating::down, c->items()[0].feedback);
  c->setFeedbackReason(target, QStringLiteral(" too vague "));
  c->submitFeedbackReason(target);
  // The reason is trimmed and sent together with the rating, not by itself.
  EXPECT_EQ(http->requests.back().body, R"({"rating":"down","reason":"too vague"})");
}

TEST_F(ChatControllerTest, AcceptedFeedbackShowsForSixSeconds) {
  pages["3"] = Json::array({row(9, 3, "ai", "answer")});
  auto c = connected();
  const FeedbackTarget target{9, false};
  c->rate(target, FeedbackRating::up, std::nullopt);
  // Polls still carry the old value (none) for a while.
  setPoll(Json::array({row(9, 3, "ai", "answer")}));
  // The poll at 5 s says there is no feedback, but the accepted rating covers it until 6 s have
  // passed.
  clock->advance(Milliseconds(5000));
  EXPECT_EQ(c->items()[0].feedback->rating, FeedbackRating::up) << "within 6 s";
  clock->advance(Milliseconds(1500));
  // The value is asked for directly at 6.5 s, because no poll has come since the one at 5 s. The
  // second argument is the service's value, and it is what comes back once the cover has run out.
  EXPECT_EQ(c->effectiveFeedback(target, std::nullopt), std::nullopt) << "after 6 s";
  // This brings the time to 10 s, when the next poll is due.
  clock->advance(Milliseconds(3500));
  EXPECT_FALSE(c->items()[0].feedback) << "the next poll shows the service's value";
}

TEST_F(ChatControllerTest, OneFeedbackRequestAtATimePerTarget) {
  pages["3"] = Json::array({row(9, 3, "ai", "a"), row(10, 3, "ai", "b")});
  auto c = connected();
  http->hold = true;
  c->rate({9, false}, FeedbackRating::up, std::nullopt);
  // The wish shows at once although its request has to wait; sending both together could let the
  // older rating arrive last.
  c->rate({9, false}, FeedbackRating::down, c->items()[0].feedback);
  c->rate({10, false}, FeedbackRating::up, std::nullopt);
  EXPECT_EQ(http->held(), 2) << "the second change of 9 waits; 10 goes at once";
  EXPECT_EQ(c->items()[0].feedback->rating, FeedbackRating::down);
  http->releaseOne();  // 9 up
  // The request for 10 is now first in line and the second change of 9 is behind it, which fixes
  // the order of the two releases below.
  EXPECT_EQ(http->held(), 2) << "now the second change of 9";
  EXPECT_EQ(c->items()[0].feedback->rating, FeedbackRating::down)
      << "only the newest completion clears the override";
  http->releaseOne();  // 10 up
  // The status is set after the request for 10 was answered, so only the last change of 9 fails.
  feedbackStatus = 500;
  http->releaseOne();  // 9 down fails
  http->hold = false;
  ASSERT_TRUE(c->items()[0].feedback);
  EXPECT_EQ(c->items()[0].feedback->rating, FeedbackRating::up)
      << "the value the service accepted before shows again";
  // The entry was opened by the down rating that has just failed, so it closes with it.
  EXPECT_FALSE(c->isReasonOpen({9, false}, app::ChatFeedback{FeedbackRating::down, {}}));
  EXPECT_EQ(c->takeToastKey(), "wendle_feedback_failed_msg");
  EXPECT_EQ(c->items()[1].feedback->rating, FeedbackRating::up);
}

TEST_F(ChatControllerTest, AReasonEntryClosesWhenTheServiceMovesOn) {
  Json rated = row(9, 3, "ai", "answer");
  rated["feedback"] = {{"rating", "down"}};
  pages["3"] = Json::array({rated});
  auto c = connected();
  // Passing no current value makes this a fresh down rating. With the stored one it would be a
  // withdrawal, and no reason entry would open.
  c->rate({9, false}, FeedbackRating::down, std::nullopt);
  // Waiting 7 s gets past the 6 s in which the local rating hides the service's value. From then
  // on polls decide: one that repeats down leaves the entry open, one that says up closes it.
  clock->advance(Milliseconds(7000));
  setPoll(Json::array({rated}));
  clock->advance(Milliseconds(5000));
  EXPECT_TRUE(c->isReasonOpen({9, false}, app::ChatFeedback{FeedbackRating::down, {}}));
  Json up = rated;
  up["feedback"] = {{"rating", "up"}};
  setPoll(Json::array({up}));
  clock->advance(Milliseconds(5000));
  EXPECT_FALSE(c->isReasonOpen({9, false}, app::ChatFeedback{FeedbackRating::down, {}}));
}

TEST_F(ChatControllerTest, SessionsQuoteJumpsAndEnding) {
  sessions =
      Json::array({Json{{"id", 1},
                        {"created_at", "2026-01-01T00:00:00Z"},
                        {"ended_at", "2026-01-01T01:00:00Z"},
                        {"ended_by_type", "agent"}},
                   Json{{"id", 2}, {"created_at", "2026-01-02T00:00:00Z"}},
                   Json{{"id", 3}, {"created_at", "2026-01-03T00:00:00Z"}, {"is_active", true}}});
  pages["1"] = Json::array({row(5, 1, "customer")});
  pages["3"] = Json::array({row(30, 3)});
  auto c = connected();
  EXPECT_EQ(c->sessionViewList().size(), 2u);
  EXPECT_TRUE(c->skippedSessionGaps().isEmpty()) << "nothing loaded before 3";

  http->hold = true;
  auto first = run(c->loadSession(1));
  EXPECT_EQ(run(c->loadSession(2))->value, false) << "one session load at a time";
  // Message 77 is not loaded, so the jump would need session 2, and the load in flight turns it
  // away at once.
  EXPECT_EQ(run(c->jumpToQuote(77, 2))->value, app::QuoteJump::busy);
  http->hold = false;
  http->releaseOne();
  EXPECT_EQ(first->value, true);
  // Sessions 1 and 3 are loaded and 2 is not. The gap is filed under 3, the loaded session that
  // follows it.
  EXPECT_EQ(c->skippedSessionGaps().value(3), (app::SkippedSessions{1, 2}));
  const auto views = c->sessionViewList();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].sessionId, 1);
  EXPECT_TRUE(views[0].hasCustomerMessages);
  // Message 5 came with session 1, so the jump needs no session to look in. Session 2 answers an
  // empty page, so 77 cannot be found even after loading it.
  EXPECT_EQ(run(c->jumpToQuote(5, std::nullopt))->value, app::QuoteJump::reached);
  EXPECT_EQ(run(c->jumpToQuote(77, 2))->value, app::QuoteJump::unreachable);

  // A status of session 0 ends the session without a view.
  setPoll(Json::array(), false, 0);
  clock->advance(Milliseconds(5000));
  EXPECT_TRUE(c->sessionEnded());
  EXPECT_EQ(c->sessionViewList().size(), 2u);
  // An active status takes the ended state back, so a poll can reopen what an earlier one closed.
  setPoll(Json::array(), true, 3);
  clock->advance(Milliseconds(5000));
  EXPECT_FALSE(c->sessionEnded());
  run(c->endSession());
  EXPECT_TRUE(c->sessionEnded());
  EXPECT_EQ(c->sessionViewList().back().sessionId, 3);
  // The end-session answer has no body and the scripted list names nobody for session 3, so this
  // value is filled in on the client's side.
  EXPECT_EQ(c->sessionViewList().back().endedByType, "customer");
}

TEST_F(ChatControllerTest, TheAwaitingMarkerLeavesByATimer) {
  auto c = connected();
  auto polls = [&] {
    const auto all = http->routes();
    return std::count_if(all.begin(), all.end(),
                         [](const QString& r) { return r.contains("/poll"); });
  };
  // This shift keeps the marker's end away from a poll. Polls fall on multiples of 5 s, while a
  // marker set at 2.5 s runs out after 30 s at 32.5 s, between the polls at 30 and 35 s.
  clock->advance(Milliseconds(2500));
  run(c->sendMessage({}, std::nullopt, QStringLiteral("anyone?")));
  ASSERT_TRUE(c->awaitingReplyUntil());
  // The count is taken after the send, so the notifications of the send itself are left out.
  const int before = notifications;
  const auto pollsBefore = polls();
  clock->advance(Milliseconds(29000));
  EXPECT_EQ(notifications - before, polls() - pollsBefore) << "only the polls notified";
  EXPECT_TRUE(c->awaitingReplyUntil());
  clock->advance(Milliseconds(1000));
  // No poll is due between 31.5 and 32.5 s, so the one extra notification can come only from the
  // marker's timer.
  EXPECT_EQ(notifications - before, polls() - pollsBefore + 1) << "the marker's time is up";
  EXPECT_FALSE(c->awaitingReplyUntil());
}

TEST_F(ChatControllerTest, CloseWaitsForFeedbackAtMostFiveSeconds) {
  pages["3"] = Json::array({row(9, 3, "ai", "a")});
  auto c = connected();
  http->hold = true;
  // The held request keeps this rating unfinished, which is what close() has to wait for.
  c->rate({9, false}, FeedbackRating::up, std::nullopt);
  c->close();
  EXPECT_FALSE(c->client()->store()->isClosed()) << "the store waits for the feedback";
  const auto polls = http->requests.size();
  // A poll would also have been due in these 5 s, so the unchanged request count shows that
  // polling did not wait for the feedback.
  clock->advance(Milliseconds(5000));
  // The request is still held here, so the store closes because the time ran out and not because
  // the feedback arrived.
  EXPECT_TRUE(c->client()->store()->isClosed());
  EXPECT_EQ(http->requests.size(), polls) << "polling stopped at once";
  const int before = notifications;
  http->hold = false;
  http->releaseOne();
  EXPECT_EQ(notifications, before) << "a late completion notifies nobody";
}

}  // namespace
}  // namespace chattest
