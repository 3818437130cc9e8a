// The chat service of the development stack, spoken to directly: tokens and their expiry,
// sessions and pages of 100, the poll cursor over the event log, sends with client ids, quotes,
// feedback, attachments, the script, the scripted faults and the request log.

#include "chat_fixture.h"

#include <QElapsedTimer>

namespace devstacktest {
namespace {

// Each test starts the service anew in SetUp. The helpers speak to the production deployment as
// one customer; requests that should be refused go through api or sendText, which hand back the
// whole answer with its status.
class ChatService : public ChatTest {
 protected:
  void SetUp() override { startChat(); }

  // A connected customer with a fresh bearer.
  struct Customer {
    QByteArray token;
    Json chat;
  };
  // The bearer comes first because connecting is done with it. The connect answer is kept whole:
  // chatPath takes it to build later paths, and the tests read session_id, policy and the rest
  // from it.
  Customer customer(const char* externalId) {
    Customer c;
    c.token = bearer(production, externalId);
    c.chat = connectChat(production, c.token, externalId);
    return c;
  }
  // For answers that should succeed: a status other than 200 is recorded as a failure but does not
  // stop the helper, which then reads "data". The query is empty or starts with "?".
  Json poll(const Customer& c, const QString& query) {
    const HttpAnswer a = api("GET", production, chatPath(c.chat, "/poll") + query, c.token);
    EXPECT_EQ(a.status, 200) << a.body.toStdString();
    return a.json()["data"];
  }
  // A poll without a cursor answers with the end of the event log, so a later poll from this value
  // sees just what happened since. Take it before the action under test, or its events may already
  // lie behind it.
  qint64 cursorOf(const Customer& c) { return poll(c, QString())["cursor"].get<qint64>(); }
  // Polls after `cursor` until a row satisfies `match`; answers that row.
  Json awaitRow(const Customer& c, qint64 cursor, const std::function<bool(const Json&)>& match) {
    // Null stands for "not found yet". The loop does not break on a match, so if several rows of
    // one poll match, the last one is answered.
    Json found;
    EXPECT_TRUE(testsupport::waitFor([&] {
      // Each try asks from the same cursor rather than moving on, so a row is not skipped between
      // tries. A poll carries at most 100 rows, so the awaited row must be among the first 100
      // events after the cursor.
      const Json rows = poll(c, QStringLiteral("?after_cursor=%1").arg(cursor))["messages"];
      for (const Json& row : rows)
        if (match(row)) found = row;
      return !found.is_null();
    })) << "no such row after cursor "
        << cursor;
    // After a timeout the test has failed but goes on, and this is still null.
    return found;
  }
  HttpAnswer sendText(const Customer& c, const Json& body) {
    return api("POST", production, chatPath(c.chat, "/messages"), c.token, body);
  }
  Json fault(const Json& f) { return chatControl(QStringLiteral("/control/fault"), f); }
};

TEST_F(ChatService, TokensExpireAndBelongToTheirDeployment) {
  // Set before the token is issued, so that expires_at below can be checked against a known
  // lifetime of 120 seconds.
  chatControl(QStringLiteral("/control/script"), Json{{"token_ttl_s", 120}});
  const HttpAnswer issued =
      tokenRequest(production, tokenBody("u-1", "login-token-1", "logged_in"));
  ASSERT_EQ(issued.status, 200) << issued.body.toStdString();
  const Json answer = issued.json();
  const QByteArray token = QByteArray::fromStdString(answer["token"].get<std::string>());
  EXPECT_TRUE(token.startsWith("wt_"));
  const QDateTime expires =
      QDateTime::fromString(q(answer["expires_at"].get<std::string>()), Qt::ISODateWithMs);
  // Read after the answer has arrived, so expiry is at most 120 seconds ahead of it; 121 leaves a
  // second of slack. The lower bound of 100 lets the request take almost 20 seconds before the
  // check fails.
  const QDateTime now = QDateTime::currentDateTimeUtc();
  EXPECT_GT(expires, now.addSecs(100));
  EXPECT_LE(expires, now.addSecs(121));

  const HttpAnswer status = api("GET", production, "/session-status", token);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.json()["data"]["active"], false);
  EXPECT_TRUE(status.json()["data"]["start_prompt"].is_string());

  const HttpAnswer elsewhere = api("GET", testBase, "/session-status", token);
  EXPECT_EQ(elsewhere.status, 401) << "the test deployment has tokens of its own";
  EXPECT_EQ(elsewhere.json()["message"], "Invalid token");

  // Expires the token at once instead of waiting out its 120 seconds. The count is 1 because u-1
  // has been given just one token so far.
  EXPECT_EQ(chatControl(QStringLiteral("/control/tokens"),
                        Json{{"expire", true}, {"external_id", "u-1"}})["expired"],
            1);
  // An expired token is told apart from an unknown one by its message alone: both are answered
  // with 401.
  const HttpAnswer expired = api("GET", production, "/session-status", token);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.json()["code"], "UNAUTHORIZED");
  EXPECT_EQ(expired.json()["message"], "Token expired");
  // A customer whose token has expired can simply ask for another; the expiry does not stick to
  // the external id.
  const QByteArray fresh = bearer(production, "u-1");
  EXPECT_EQ(api("GET", production, "/session-status", fresh).status, 200);
  const HttpAnswer none = send("GET", production + "/api/v1/users/session-status");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.json()["message"], "Missing bearer token");

  // The log shows what each request carried.
  const Json log = chatLog();
  // Two token requests and five status requests. The calls to /control/script and /control/tokens
  // are not among them, so control traffic does not shift the indexes used below.
  ASSERT_EQ(log.size(), 7u);
  const std::vector<std::pair<std::string, std::string>> carried = {
      {"token", "missing"},          {"session-status", "valid"}, {"session-status", "unknown"},
      {"session-status", "expired"}, {"token", "missing"},        {"session-status", "valid"},
      {"session-status", "missing"}};
  for (size_t i = 0; i < carried.size(); ++i) {
    EXPECT_EQ(log[i]["op"], carried[i].first) << i;
    EXPECT_EQ(log[i]["bearer_state"], carried[i].second) << i;
  }
  EXPECT_EQ(log[0]["customer_token"], "login-token-1");
  EXPECT_EQ(log[0]["client_id"], kClientId);
  EXPECT_EQ(log[1]["bearer"], token.toStdString());
  EXPECT_EQ(log[1]["customer"], "u-1");
  // The log is shared by both deployments, and "service" tells which one was asked: entry 2 is the
  // request sent to testBase.
  EXPECT_EQ(log[2]["service"], "test");
  EXPECT_EQ(log[1]["headers"]["X-Wendle-SDK-Version"], "macos/1.0.0");
  // Passing a seq answers the entries after it. Of the indexes 0 to 6, those after 5 leave one.
  EXPECT_EQ(chatLog(log[5]["seq"].get<qint64>()).size(), 1u);
}

TEST_F(ChatService, TheTokenRequestIsChecked) {
  // Each case spoils one thing in a request that is otherwise good, so the status and code can be
  // put down to that one thing.
  struct Case {
    const char* what;
    QByteArray clientId;
    Json body;
    int status;
    const char* code;
  };
  // The field is taken out altogether here, while the external id below stays in place with an
  // empty value: absent and empty are both refused.
  Json noToken = tokenBody("u-2");
  noToken.erase("token");
  Json emptyId = tokenBody("u-2");
  emptyId["external_id"] = "";
  Json badState = tokenBody("u-2");
  badState["login_state"] = "admin";
  Json numberName = tokenBody("u-2");
  numberName["name"] = 7;
  const Case cases[] = {
      {"another client id", "someone-else", tokenBody("u-2"), 401, "UNAUTHORIZED"},
      {"no client id", "", tokenBody("u-2"), 401, "UNAUTHORIZED"},
      {"a list", kClientId, Json::array(), 400, "INVALID_REQUEST"},
      {"no token", kClientId, noToken, 400, "VALIDATION_ERROR"},
      {"an empty external id", kClientId, emptyId, 400, "VALIDATION_ERROR"},
      {"an unknown login state", kClientId, badState, 400, "VALIDATION_ERROR"},
      {"a number for a name", kClientId, numberName, 400, "VALIDATION_ERROR"},
  };
  // The status and code are pinned exactly, but of the message only that it is text, so its
  // wording can change freely.
  for (const Case& c : cases) {
    const HttpAnswer a = tokenRequest(production, c.body, c.clientId);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.json()["code"], c.code) << c.what;
    EXPECT_TRUE(a.json()["message"].is_string()) << c.what;
  }
  EXPECT_EQ(send("GET", production + "/api/v1/client/customers/token").status, 405);
  // Looks at the service's own state after all the refusals: none of these eight requests may
  // leave a token behind.
  const Json state = http("GET", chatControlUrl + "/control/state").json();
  EXPECT_TRUE(state["production"]["tokens"].empty());
}

TEST_F(ChatService, SessionsComeInPagesOfAHundredAndThePollCursorCountsEvents) {
  // Three sessions of 150, 3 and 5 messages, ended ones first. That makes 158 messages and as many
  // events, which is where the cursor values below come from.
  const Json seeded = chatControl(QStringLiteral("/control/seed"),
                                  Json{{"external_id", "u-3"}, {"ended", {150, 3}}, {"active", 5}});
  const Json ids = seeded["sessions"];
  ASSERT_EQ(ids.size(), 3u);
  // Connecting joins the seeded active session instead of opening one. It must add no event
  // either, or the log would end past 158.
  const Customer c = customer("u-3");
  EXPECT_EQ(c.chat["chat_id"], seeded["chat_id"]);
  EXPECT_EQ(c.chat["session_id"], ids[2]);
  EXPECT_EQ(c.chat["is_new_session"], false);
  EXPECT_EQ(c.chat["has_older_sessions"], true);
  EXPECT_EQ(c.chat["policy"], (Json{{"poll_interval", 5}}));

  const Json sessions =
      api("GET", production, chatPath(c.chat, "/sessions"), c.token).json()["data"];
  ASSERT_EQ(sessions.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sessions[i]["id"], ids[i]) << "oldest first";
  EXPECT_EQ(sessions[0]["is_active"], false);
  EXPECT_EQ(sessions[0]["ended_by_type"], "agent");
  EXPECT_TRUE(sessions[0]["ended_at"].is_string());
  EXPECT_EQ(sessions[2]["is_active"], true);

  // Answers the whole response, not just its data, because some of the calls below are about the
  // status.
  auto page = [&](const QString& query) {
    return api("GET", production, chatPath(c.chat, "/messages") + query, c.token);
  };
  const QString first = QStringLiteral("?session_id=%1").arg(ids[0].get<qint64>());
  const Json one = page(first + "&page=1&limit=100").json()["data"];
  const Json two = page(first + "&page=2&limit=100").json()["data"];
  ASSERT_EQ(one.size(), 100u);
  ASSERT_EQ(two.size(), 50u);
  EXPECT_LT(one[0]["id"], one[99]["id"]) << "a page is in the order of sending";
  // Page 1 holds messages 51 to 150 and page 2 holds 1 to 50. The last row of page 2 is therefore
  // number 50, whose id comes right before that of the first row of page 1.
  EXPECT_EQ(two[49]["id"].get<qint64>() + 1, one[0]["id"].get<qint64>()) << "page 2 is older";
  // Going past the end is not an error: 150 messages fill two pages, and the third is an empty
  // list.
  EXPECT_TRUE(page(first + "&page=3&limit=100").json()["data"].empty());
  EXPECT_EQ(page(first).json()["data"], one) << "no page and no limit: the newest 100";
  // A limit above 100 is brought down to 100, but a limit of 0 is refused. The session id has no
  // default: leaving it out is 400, and an unknown one is 404.
  EXPECT_EQ(page(first + "&limit=500").json()["data"].size(), 100u);
  EXPECT_EQ(page(first + "&limit=0").status, 400);
  EXPECT_EQ(page(QString()).status, 400);
  EXPECT_EQ(page(QStringLiteral("?session_id=99999")).status, 404);

  // The rows are those of the one session, 5 of them, yet the cursor stands at the end of the log
  // of the whole chat. Polling on from it therefore repeats none of the 158 events.
  const Json snapshot = poll(c, QStringLiteral("?session_id=%1").arg(ids[2].get<qint64>()));
  EXPECT_EQ(snapshot["messages"].size(), 5u);
  EXPECT_FALSE(snapshot["messages"][0].contains("event")) << "rows without a cursor are snapshots";
  EXPECT_EQ(snapshot["cursor"], 158);
  EXPECT_EQ(snapshot["session"]["session_id"], ids[2]);
  EXPECT_EQ(snapshot["session"]["is_active"], true);

  // From cursor 0 the log is replayed across all sessions in batches of 100. The answered cursor
  // is that of the last event delivered: first 100, then 158 after the remaining 58.
  const Json firstBatch = poll(c, QStringLiteral("?after_cursor=0"));
  EXPECT_EQ(firstBatch["messages"].size(), 100u);
  EXPECT_EQ(firstBatch["messages"][0]["event"], "create");
  EXPECT_EQ(firstBatch["cursor"], 100);
  const Json rest = poll(c, QStringLiteral("?after_cursor=100"));
  EXPECT_EQ(rest["messages"].size(), 58u);
  EXPECT_EQ(rest["cursor"], 158);
  // With nothing new the cursor comes back unchanged, so it can be passed on again as it is.
  const Json nothing = poll(c, QStringLiteral("?after_cursor=158"));
  EXPECT_TRUE(nothing["messages"].empty());
  EXPECT_EQ(nothing["cursor"], 158);
  EXPECT_EQ(api("GET", production, chatPath(c.chat, "/poll?after_cursor=x"), c.token).status, 400);

  // Another customer's chat is not found.
  const Customer other = customer("u-4");
  // The token is good in itself, so this is not a 401: the chat does not exist as far as u-4 is
  // concerned.
  EXPECT_EQ(api("GET", production, chatPath(c.chat, "/sessions"), other.token).status, 404);
}

TEST_F(ChatService, SendsEchoTheirClientIdAndTheScriptAnswers) {
  // One reply is used for each send, in order: the first send gets the ai row with {content}
  // filled in, the second the agent row.
  chatControl(QStringLiteral("/control/script"),
              Json{{"reply_delay_ms", 0},
                   {"welcome", Json()},
                   {"replies",
                    {{{"author_type", "ai"}, {"content", "echo: {content}"}},
                     {{"author_type", "agent"}, {"content", "agent here"}}}}});
  const Customer c = customer("u-5");
  EXPECT_EQ(c.chat["is_new_session"], true);
  // Taken before the first send, so that both the customer's message and the reply to it lie after
  // this cursor.
  const qint64 start = cursorOf(c);

  const HttpAnswer sent = sendText(c, Json{{"content", "  hello  "}, {"client_id", "c-1"}});
  ASSERT_EQ(sent.status, 201) << sent.body.toStdString();
  const Json mine = sent.json()["data"];
  EXPECT_EQ(mine["content"], "hello");
  EXPECT_EQ(mine["client_id"], "c-1");
  EXPECT_EQ(mine["author_type"], "customer");
  EXPECT_EQ(mine["chat_session_id"], c.chat["session_id"]);
  // A client that never saw the first answer can repeat the send and get the stored message back.
  // The repeat must not use up a scripted reply, since the agent row is still expected for c-2.
  const HttpAnswer again = sendText(c, Json{{"content", "hello"}, {"client_id", "c-1"}});
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.json()["data"]["id"], mine["id"]) << "a repeated client id is the same message";

  // The reply is a row of its own in the log and not part of the answer to the send, so it has to
  // be polled for.
  const Json echo = awaitRow(c, start, [](const Json& r) { return r["author_type"] == "ai"; });
  EXPECT_EQ(echo["content"], "echo: hello");
  EXPECT_EQ(echo["event"], "create");
  EXPECT_TRUE(echo["author_id"].is_null());
  // The customer's own message comes through the log too. Its client id and id let a client
  // recognise it as the one it sent and not show it twice.
  const Json echoed = awaitRow(c, start, [](const Json& r) { return r["client_id"] == "c-1"; });
  EXPECT_EQ(echoed["id"], mine["id"]);

  const qint64 mark = cursorOf(c);
  ASSERT_EQ(sendText(c, Json{{"content", "second"}, {"client_id", "c-2"}}).status, 201);
  const Json agent = awaitRow(c, mark, [](const Json& r) { return r["author_type"] == "agent"; });
  // Agent rows name their author, whereas the ai row above had a null author_id.
  EXPECT_EQ(agent["author_id"], 9001);

  // A quote carries the quoted message's preview; once that is deleted, quoting it conflicts.
  const HttpAnswer quoting = sendText(
      c,
      Json{{"content", "about that"}, {"client_id", "c-3"}, {"reply_to_message_id", echo["id"]}});
  ASSERT_EQ(quoting.status, 201);
  const Json preview = quoting.json()["data"]["reply_to"];
  EXPECT_EQ(preview["id"], echo["id"]);
  EXPECT_EQ(preview["author_type"], "ai");
  EXPECT_EQ(preview["content"], "echo: hello");
  EXPECT_EQ(preview["truncated"], false);

  // Marked after the quoting send, so that the poll below holds the edit and the delete and
  // nothing from before.
  const qint64 beforeChanges = cursorOf(c);
  chatControl(QStringLiteral("/control/edit"),
              Json{{"message_id", agent["id"]}, {"content", "fixed"}});
  chatControl(QStringLiteral("/control/delete"), Json{{"message_id", echo["id"]}});
  // A single poll is enough, without waiting, because both control calls have been answered by
  // now. The rows come in the order of the changes.
  const Json changes = poll(c, QStringLiteral("?after_cursor=%1").arg(beforeChanges))["messages"];
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]["event"], "edit");
  EXPECT_EQ(changes[0]["content"], "fixed");
  EXPECT_TRUE(changes[0]["edited_at"].is_string());
  EXPECT_EQ(changes[1]["event"], "delete");
  // A deleted message still comes as a row, so that clients learn of it, but its text is gone.
  EXPECT_TRUE(changes[1]["content"].is_null());
  EXPECT_TRUE(changes[1]["deleted_at"].is_string());

  // The refusal must not claim the client id c-4; otherwise the send without the quote could not
  // go through under it.
  const HttpAnswer conflict = sendText(
      c, Json{{"content", "still?"}, {"client_id", "c-4"}, {"reply_to_message_id", echo["id"]}});
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.json()["code"], "REPLY_TARGET_DELETED");
  // The same send without its quote goes through under the same client id.
  EXPECT_EQ(sendText(c, Json{{"content", "still?"}, {"client_id", "c-4"}}).status, 201);

  // In turn: text that is empty once trimmed, no client id, a quoted id given as a string, and a
  // body that is not an object.
  for (const Json& bad :
       {Json{{"content", "   "}, {"client_id", "c-5"}}, Json{{"content", "x"}},
        Json{{"content", "x"}, {"client_id", "c-6"}, {"reply_to_message_id", "1"}}, Json::array()})
    EXPECT_EQ(sendText(c, bad).status, 400) << bad.dump();
  // Here the request is well formed and the quoted message is what cannot be found, hence 404 and
  // not 400.
  EXPECT_EQ(
      sendText(c, Json{{"content", "x"}, {"client_id", "c-7"}, {"reply_to_message_id", 1}}).status,
      404);
}

TEST_F(ChatService, FeedbackAndTheEndOfASession) {
  const Customer c = customer("u-6");
  // The row to rate is put in from the control side, since a customer may not rate a message of
  // their own, as the 422 further down shows.
  const Json reply = chatControl(QStringLiteral("/control/message"),
                                 Json{{"external_id", "u-6"},
                                      {"author_type", "ai"},
                                      {"content", "Try another node."}})["message"];
  const QString feedback =
      chatPath(c.chat, "/messages/") + QString::number(reply["id"].get<qint64>()) + "/feedback";
  const qint64 before = cursorOf(c);
  const HttpAnswer down =
      api("PUT", production, feedback, c.token, Json{{"rating", "down"}, {"reason", "too slow"}});
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.json()["data"], (Json{{"rating", "down"}, {"reason", "too slow"}}));
  // A rating counts as a change to the message: it adds one event, whose row carries the feedback.
  const Json rated = poll(c, QStringLiteral("?after_cursor=%1").arg(before));
  ASSERT_EQ(rated["messages"].size(), 1u);
  EXPECT_EQ(rated["messages"][0]["event"], "feedback");
  EXPECT_EQ(rated["messages"][0]["feedback"]["reason"], "too slow");
  const HttpAnswer withdrawn = api("DELETE", production, feedback, c.token);
  EXPECT_EQ(withdrawn.status, 204);
  EXPECT_TRUE(withdrawn.body.isEmpty());
  // Polls on from the cursor of the previous answer, so the rating is not seen again and the
  // withdrawal stands alone as the second event.
  const Json events =
      poll(c, QStringLiteral("?after_cursor=%1").arg(rated["cursor"].get<qint64>()));
  ASSERT_EQ(events["messages"].size(), 1u);
  EXPECT_EQ(events["messages"][0]["event"], "feedback");
  EXPECT_TRUE(events["messages"][0]["feedback"].is_null()) << "rows carry the message as it is now";
  // An unknown rating is 422, unlike the 400 that a malformed send gets.
  EXPECT_EQ(api("PUT", production, feedback, c.token, Json{{"rating", "meh"}}).status, 422);

  const HttpAnswer mine = sendText(c, Json{{"content", "thanks"}, {"client_id", "c-1"}});
  const QString ownFeedback = chatPath(c.chat, "/messages/") +
                              QString::number(mine.json()["data"]["id"].get<qint64>()) +
                              "/feedback";
  EXPECT_EQ(api("PUT", production, ownFeedback, c.token, Json{{"rating", "up"}}).status, 422);

  EXPECT_EQ(api("POST", production, chatPath(c.chat, "/end-session"), c.token).status, 200);
  // The chat can still be polled once its session is over, and the session block says who ended
  // it.
  const Json ended = poll(c, QString())["session"];
  EXPECT_EQ(ended["is_active"], false);
  EXPECT_EQ(ended["ended_by_type"], "customer");
  EXPECT_EQ(api("GET", production, "/session-status", c.token).json()["data"]["active"], false);
  // Ending is not repeatable: with no session active, the second request is a conflict.
  const HttpAnswer twice = api("POST", production, chatPath(c.chat, "/end-session"), c.token);
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.json()["code"], "NO_ACTIVE_SESSION");

  const QString sessionFeedback = chatPath(c.chat, "/sessions/") +
                                  QString::number(c.chat["session_id"].get<qint64>()) + "/feedback";
  // A session can be rated after it has ended. No reason is given, and the stored feedback then
  // has no "reason" key at all, as the exact comparison below requires.
  EXPECT_EQ(api("PUT", production, sessionFeedback, c.token, Json{{"rating", "up"}}).status, 200);
  // Asks the service afresh on each call, so it shows the stored feedback before and after the
  // withdrawal. Index 0 is the oldest session, the one that was rated.
  auto listed = [&] {
    return api("GET", production, chatPath(c.chat, "/sessions"), c.token).json()["data"][0];
  };
  EXPECT_EQ(listed()["feedback"], (Json{{"rating", "up"}}));
  EXPECT_EQ(api("DELETE", production, sessionFeedback, c.token).status, 204);
  EXPECT_TRUE(listed()["feedback"].is_null());

  // Writing after the end opens the next session; an agent may open one too.
  const HttpAnswer next = sendText(c, Json{{"content", "one more thing"}, {"client_id", "c-2"}});
  ASSERT_EQ(next.status, 201);
  const Json nextSession = next.json()["data"]["chat_session_id"];
  EXPECT_NE(nextSession, c.chat["session_id"]);
  // A poll without a cursor or session id follows the chat to its newest session.
  EXPECT_EQ(poll(c, QString())["session"]["session_id"], nextSession);
  const qint64 mark = cursorOf(c);
  const Json opened = chatControl(QStringLiteral("/control/session"),
                                  Json{{"external_id", "u-6"}, {"action", "start"}})["session"];
  // The switch shows in the session block alone. A client that looked only at new rows would miss
  // it, since no row comes with it.
  const Json switched = poll(c, QStringLiteral("?after_cursor=%1").arg(mark));
  EXPECT_EQ(switched["session"]["session_id"], opened["id"]);
  EXPECT_EQ(switched["session"]["is_active"], true);
  EXPECT_TRUE(switched["messages"].empty()) << "the new session has no message yet";
}

TEST_F(ChatService, AttachmentsAreStoredAndServed) {
  const Customer c = customer("u-7");
  const QByteArray picture(3000, 'p');
  const HttpAnswer sent =
      sendForm(production, chatPath(c.chat, "/messages"), c.token,
               {{"content", "  look  "}, {"client_id", "c-1"}},
               {{"shot.PNG", picture}, {"notes.pdf", QByteArray("%PDF-1.4 devstack")}});
  ASSERT_EQ(sent.status, 201) << sent.body.toStdString();
  const Json m = sent.json()["data"];
  // The text of a form is trimmed just as that of a JSON send is.
  EXPECT_EQ(m["content"], "look");
  EXPECT_EQ(m["client_id"], "c-1");
  ASSERT_EQ(m["attachments"].size(), 2u);
  const Json image = m["attachments"][0];
  // The bytes are all the letter p, so the type cannot have been read from them; the upper-case
  // ending does no harm either.
  EXPECT_EQ(image["file_type"], "image");
  EXPECT_EQ(image["file_name"], "shot.PNG");
  EXPECT_EQ(image["file_size"], 3000);
  EXPECT_EQ(image["message_id"], m["id"]);
  EXPECT_EQ(m["attachments"][1]["file_type"], "file");
  const QString fileUrl = q(image["file_url"].get<std::string>());
  EXPECT_TRUE(fileUrl.startsWith(production + "/files/")) << fileUrl.toStdString();
  // The URL is complete as it stands, and the download is made without a bearer.
  const HttpAnswer served = send("GET", fileUrl);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, picture);

  const Json log = chatLog();
  const Json entry = log[log.size() - 2];  // before the file's download
  ASSERT_EQ(entry["op"], "send");
  // The log keeps the fields as they were sent, spaces included, while the stored message has the
  // trimmed text.
  EXPECT_EQ(entry["multipart"]["fields"], (Json{{"content", "  look  "}, {"client_id", "c-1"}}));
  EXPECT_EQ(entry["multipart"]["files"][0]["file_name"], "shot.PNG");
  EXPECT_EQ(entry["multipart"]["files"][0]["size"], 3000);
  EXPECT_TRUE(entry["body"].is_null()) << "the log keeps no file bytes";

  // Only text, no files and nothing else: refused; too many or too large files: refused.
  EXPECT_EQ(sendForm(production, chatPath(c.chat, "/messages"), c.token,
                     {{"content", "  "}, {"client_id", "c-2"}}, {})
                .status,
            400);
  // Six tiny files, so it is their number and not their size that is refused.
  const QList<FormFile> six(6, FormFile{"a.txt", "x"});
  const HttpAnswer many =
      sendForm(production, chatPath(c.chat, "/messages"), c.token, {{"client_id", "c-3"}}, six);
  EXPECT_EQ(many.status, 400);
  EXPECT_EQ(many.json()["code"], "TOO_MANY_FILES");
  // Lowers the limit so that a small upload can pass it: 1001 bytes is one too many.
  chatControl(QStringLiteral("/control/script"), Json{{"max_file_bytes", 1000}});
  const HttpAnswer large = sendForm(production, chatPath(c.chat, "/messages"), c.token,
                                    {{"client_id", "c-4"}}, {{"big.mp4", QByteArray(1001, 'v')}});
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.json()["code"], "FILE_TOO_LARGE");
  QByteArray cut = formBody({{"client_id", "c-5"}}, {{"a.txt", "x"}});
  // Takes off the closing delimiter: the boundary itself plus 6 characters, which are the four
  // dashes and the line break that go with it. The form then never ends.
  cut.chop(kBoundary.size() + 6);
  // Sent by hand, with the headers written out, because sendForm takes fields and files and not a
  // finished body.
  const HttpAnswer broken =
      send("POST", production + "/api/v1/users" + chatPath(c.chat, "/messages"),
           {{"Authorization", "Bearer " + c.token},
            {"Content-Type", "multipart/form-data; boundary=" + kBoundary}},
           cut);
  EXPECT_EQ(broken.status, 400);
}

TEST_F(ChatService, TheScriptSetsThePromptTheIntervalAndTheWelcome) {
  // The interval goes out as the script has it; without one there is no policy at all.
  const std::pair<Json, const char*> intervals[] = {
      {Json(7.9), "u-8-a"}, {Json("7"), "u-8-b"}, {Json(60), "u-8-c"}, {Json(), "u-8-d"}};
  // A fraction, a string, a whole number and null. The values must come back with their type
  // intact: 7.9 is not rounded and "7" stays a string.
  for (const auto& [interval, id] : intervals) {
    chatControl(QStringLiteral("/control/script"), Json{{"poll_interval", interval}});
    const Customer now = customer(id);
    const Json polled = poll(now, QString());
    // The key is left out rather than sent as null, both when connecting and when polling.
    if (interval.is_null()) {
      EXPECT_FALSE(now.chat.contains("policy"));
      EXPECT_FALSE(polled.contains("policy"));
    } else {
      EXPECT_EQ(now.chat["policy"], (Json{{"poll_interval", interval}}));
      EXPECT_EQ(polled["policy"], (Json{{"poll_interval", interval}}));
    }
  }

  chatControl(QStringLiteral("/control/script"),
              Json{{"start_prompt", "Ask us anything"},
                   {"welcome", {{"author_type", "ai"}, {"content", "Welcome!"}}}});
  // The token is fetched on its own here so that the start prompt can be read before the customer
  // connects.
  const QByteArray token = bearer(production, "u-10");
  EXPECT_EQ(api("GET", production, "/session-status", token).json()["data"]["start_prompt"],
            "Ask us anything");
  const Customer welcomed{token, connectChat(production, token, "u-10")};
  const Json rows = poll(welcomed, QString())["messages"];
  // The new session opens with the welcome as its one row, and the session itself records that it
  // was sent.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["content"], "Welcome!");
  EXPECT_EQ(api("GET", production, chatPath(welcomed.chat, "/sessions"), token)
                .json()["data"][0]["welcome_sent"],
            true);
}

TEST_F(ChatService, ScriptedFaultsStandInForTheAnswer) {
  const Customer c = customer("u-11");
  // Gives the chat a real message, which the "bad rows" case later looks for among the broken
  // ones.
  ASSERT_EQ(sendText(c, Json{{"content", "hi"}, {"client_id", "c-0"}}).status, 201);
  // Turns an op name into a request that succeeds when no fault is set. A name not listed here
  // falls through to a poll, so a misspelt op would quietly test that instead.
  auto callOp = [&](const std::string& op) {
    if (op == "token") return tokenRequest(production, tokenBody("u-11"));
    if (op == "connect")
      return api("POST", production, "/connect", c.token,
                 Json{{"sub", "u-11"}, {"login_state", "guest"}, {"name", ""}, {"email", ""}});
    if (op == "sessions") return api("GET", production, chatPath(c.chat, "/sessions"), c.token);
    if (op == "session-status") return api("GET", production, "/session-status", c.token);
    return api("GET", production, chatPath(c.chat, "/poll?after_cursor=0"), c.token);
  };
  struct Case {
    const char* what;
    Json fault;
    std::string op;
    int status;
    std::function<void(const HttpAnswer&)> check;
  };
  // Builds a check for cases where the error code is all that matters. The lambda keeps just the
  // pointer, which is fine for string literals, as they live as long as the program.
  auto code = [](const char* expected) {
    return [expected](const HttpAnswer& a) { EXPECT_EQ(a.json()["code"], expected); };
  };
  const Case cases[] = {
      {"401", {{"kind", "unauthorized"}}, "session-status", 401, code("UNAUTHORIZED")},
      {"inactive",
       {{"kind", "inactive"}, {"op", "token"}},
       "token",
       403,
       code("CUSTOMER_INACTIVE")},
      {"blocked", {{"kind", "blocked"}, {"op", "connect"}}, "connect", 403, code("CHAT_BLOCKED")},
      {"5xx", {{"kind", "status"}, {"status", 503}}, "poll", 503, code("INTERNAL_ERROR")},
      {"text",
       {{"kind", "status"}, {"status", 500}, {"body", "upstream exploded"}},
       "poll",
       500,
       [](const HttpAnswer& a) { EXPECT_EQ(a.body, "upstream exploded"); }},
      {"403 without a body",
       {{"kind", "status"}, {"status", 403}, {"body", ""}},
       "token",
       403,
       [](const HttpAnswer& a) { EXPECT_TRUE(a.body.isEmpty()); }},
      {"empty 2xx",
       {{"kind", "empty"}},
       "poll",
       200,
       [](const HttpAnswer& a) { EXPECT_TRUE(a.body.isEmpty()); }},
      {"bad JSON",
       {{"kind", "bad_json"}},
       "poll",
       200,
       [](const HttpAnswer& a) {
         // A body that is there but cannot be parsed, which sets this apart from the "empty 2xx"
         // case.
         EXPECT_FALSE(a.body.isEmpty());
         EXPECT_TRUE(a.json().is_discarded());
       }},
      {"bad rows",
       {{"kind", "bad_rows"}},
       "poll",
       200,
       [](const HttpAnswer& a) {
         const Json rows = a.json()["data"]["messages"];
         // At least a broken row at each end and the real one between them. ASSERT leaves only
         // this lambda, so the loop over the cases goes on.
         ASSERT_GE(rows.size(), 3u);
         EXPECT_TRUE(rows[0]["id"].is_string());
         EXPECT_FALSE(rows.back()["attachments"][0].contains("file_url"));
         EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const Json& r) {
           return r["content"] == "hi";
         })) << "the good rows stay";
       }},
      {"no cursor",
       {{"kind", "no_cursor"}},
       "poll",
       200,
       [](const HttpAnswer& a) {
         // Just the cursor is missing; the rest of the answer is whole.
         EXPECT_FALSE(a.json()["data"].contains("cursor"));
         EXPECT_TRUE(a.json()["data"]["session"].is_object());
       }},
      // Qt's HTTP client sends a request again (three times) after its connection was reset.
      {"reset",
       {{"kind", "reset"}, {"times", -1}},
       "sessions",
       0,
       [](const HttpAnswer& a) { EXPECT_EQ(a.error, QNetworkReply::RemoteHostClosedError); }},
  };
  for (const Case& k : cases) {
    // Set right before the call it is meant for. Where a case names no op, the fault takes
    // whichever request comes next.
    fault(k.fault);
    const HttpAnswer a = callOp(k.op);
    EXPECT_EQ(a.status, k.status) << k.what << ": " << a.body.toStdString();
    k.check(a);
    // Has to be read before the next call, which adds an entry of its own to the log.
    EXPECT_EQ(chatLog().back()["fault"], k.fault["kind"]) << k.what;
    // A fault without "times" is used once and then gone. A negative count stays until it is
    // cleared, and the call below would meet it again.
    if (k.fault.value("times", 1) < 0) fault(Json{{"kind", "none"}});
    EXPECT_EQ(callOp(k.op).status, 200) << k.what << ": once, then the answer as ever";
  }

  // Counted, and only where they match.
  fault(Json{{"kind", "unauthorized"}, {"times", 2}, {"op", "poll"}});
  // A request for another op neither meets the fault nor uses up one of its two turns, so both
  // polls after it still get 401.
  EXPECT_EQ(callOp("session-status").status, 200);
  EXPECT_EQ(callOp("poll").status, 401);
  EXPECT_EQ(callOp("poll").status, 401);
  EXPECT_EQ(callOp("poll").status, 200);
  fault(Json{{"kind", "status"}, {"service", "test"}, {"times", -1}});
  // The fault stays in force without end, but for the test deployment, so production answers as
  // usual.
  EXPECT_EQ(callOp("poll").status, 200);
  fault(Json{{"kind", "none"}});
  EXPECT_TRUE(http("GET", chatControlUrl + "/control/state").json()["faults"].empty());

  // An empty answer to a send: the message was made all the same.
  fault(Json{{"kind", "empty"}, {"op", "send"}});
  const HttpAnswer empty = sendText(c, Json{{"content", "lost answer"}, {"client_id", "c-1"}});
  // The scripted 200 takes the place of the usual 201, so the customer learns nothing of the
  // message from this answer. The log shows it under c-1, which is how a client can find it.
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.body.isEmpty());
  const Json rows = poll(c, QStringLiteral("?after_cursor=0"))["messages"];
  EXPECT_TRUE(
      std::any_of(rows.begin(), rows.end(), [](const Json& r) { return r["client_id"] == "c-1"; }));

  // Goes through http to get at the status, which fault() does not hand back. An unknown kind is
  // refused.
  EXPECT_EQ(http("POST", chatControlUrl + "/control/fault", bytes(Json{{"kind", "fire"}})).status,
            400);
}

TEST_F(ChatService, SlowUploadsDelayMultipartSendsOnly) {
  const Customer c = customer("u-12");
  fault(Json{{"kind", "slow_upload"}, {"delay_ms", 400}});
  QElapsedTimer timer;
  timer.start();
  ASSERT_EQ(sendText(c, Json{{"content", "text first"}, {"client_id", "c-1"}}).status, 201);
  // The fault is used once, so had the text send met it, the list would be empty and the upload
  // below would not be delayed.
  EXPECT_EQ(http("GET", chatControlUrl + "/control/state").json()["faults"].size(), 1u)
      << "a JSON send leaves the fault waiting";
  // Restarted so that the time of the text send does not count towards the 400 ms.
  timer.restart();
  const HttpAnswer slow = sendForm(production, chatPath(c.chat, "/messages"), c.token,
                                   {{"client_id", "c-2"}}, {{"a.png", "png"}});
  EXPECT_EQ(slow.status, 201);
  // Only the lower bound is checked: a busy machine may take longer, but a delayed upload cannot
  // be quicker.
  EXPECT_GE(timer.elapsed(), 400);
  EXPECT_EQ(chatLog().back()["fault"], "slow_upload");
}

}  // namespace
}  // namespace devstacktest
