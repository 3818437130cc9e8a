// The chat client against the development stack's chat service, directly, through a hub's
// proxy in each HTTP API mode and carried in the zelt mode: the token and its cache, connect,
// pages and earlier sessions, polls with the cursor and a session switch, the service's faults
// as chat errors, multipart sends, and where the login token goes.

#include "chat_service_world.h"

#include "app/chat/wendle_core/chat_controller.h"

#include <QTemporaryDir>

namespace chattest {
namespace {

using app::Milliseconds;

// The empty subclass gives the tests their suite name, while the shared set-up and helpers come
// from ChatServiceWorld. Each test runs once for every route below, so an expectation must hold
// for all five or branch on the parameter.
class ChatService : public ChatServiceWorld {};

// Only the direct route has the last flag false; the tests read it as viaProxy. Direct and
// ProxyCurrentPaths share the same mode text and differ in that flag alone.
const ChatRoute kRoutes[] = {{"Direct", "3", false},
                             {"ProxyCurrentPaths", "3", true},
                             {"ProxyLegacyPaths", "1", true},
                             {"ProxyGet", "get", true},
                             {"CarriedInZelt", "zelt", true}};
// routeName labels each instance, so a failure shows which route broke.
INSTANTIATE_TEST_SUITE_P(Routes, ChatService, ::testing::ValuesIn(kRoutes), routeName);

// The steps build on one client and one service log: the message counts and token counts further
// down include what the earlier steps caused, so a step cannot be moved or removed without working
// them out again.
TEST_P(ChatService, AHeadlessClientPagesPollsAndFollowsTheSession) {
  const QString base = app::chatBaseUrl();
  if (GetParam().viaProxy)
    EXPECT_TRUE(base.endsWith("/proxy/wendle")) << base.toStdString();
  else
    EXPECT_EQ(base, platform::Settings::instance().text(QStringLiteral("chat.base_url")));
  // Set before the client connects, so that no welcome message disturbs the exact counts, and the
  // session started later is empty.
  chatControl("/control/script", Json{{"welcome", nullptr}});
  // Three sessions: ended ones of 30 and 120 messages, then the active one with 150. With pages of
  // 100 the store grows to 100, then 150, then 250.
  chatControl("/control/seed", Json{{"external_id", "42"}, {"ended", {30, 120}}, {"active", 150}});

  app::ChatClient client(clientConfig(customer()));
  auto connected = settle(client.connect());
  ASSERT_FALSE(connected->error) << failure(connected).toStdString();
  EXPECT_TRUE(connected->value->hasOlderSessions);
  EXPECT_EQ(client.store()->snapshot()->size(), 100u) << "page 1: the newest 100";
  EXPECT_EQ(client.sessions().size(), 3u);
  EXPECT_TRUE(client.hasEarlier());

  auto page2 = settle(client.loadEarlier());
  EXPECT_EQ(page2->value, true);
  EXPECT_EQ(client.store()->snapshot()->size(), 150u) << "page 2 of the active session";
  // The active session is used up at 150 messages, so this call crosses into the session before it
  // and takes 100 of its 120. The other 20 and the oldest session's 30 stay unloaded.
  auto previous = settle(client.loadEarlier());
  EXPECT_EQ(previous->value, true);
  EXPECT_EQ(client.store()->snapshot()->size(), 250u) << "page 1 of the session before";
  const auto& list = *client.store()->snapshot();
  // Earlier pages have to be placed ahead of the newer ones. Equal ids would pass this check; a
  // message stored twice shows in the count above instead.
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                             [](const auto& a, const auto& b) { return a.id < b.id; }));
  const Json pages = entries("messages");
  // One request from connecting and one from each loadEarlier call, so index 1 below is the second
  // page of the active session.
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_NE(pages[1]["query"].get<std::string>().find("page=2&limit=100"), std::string::npos);
  EXPECT_EQ(entries("token").size(), 1u) << "one token for all of it";

  // Polls: the first by session, then after the cursor; an agent's message arrives.
  const Json polls = entries("poll");
  // One poll has gone out without the clock being moved. No cursor is known at that point, so it
  // names the session instead.
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_NE(polls[0]["query"].get<std::string>().find("session_id="), std::string::npos);
  chatControl(
      "/control/message",
      Json{{"external_id", "42"}, {"author_type", "agent"}, {"content", "Hello from support"}});
  // Marks the end of the log so far. Entries asked for with this number leave out the first poll,
  // so the one found below was caused by moving the clock.
  qint64 seq = lastChatSeq();
  // The poll the service logged may still be on its way back; the next one is armed only
  // after it ends, so the clock moves once the poller waits.
  ASSERT_TRUE(testsupport::waitFor([&] { return !client.poller()->isPolling(); }));
  clock->advance(Milliseconds(5000));
  // The 250 messages loaded so far plus the agent's new one.
  ASSERT_TRUE(testsupport::waitFor([&] { return client.store()->snapshot()->size() == 251u; }));
  const Json next = entries("poll", seq);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(next[0]["query"].get<std::string>().find("after_cursor="), std::string::npos);

  // The session ends and a new one starts without a message: one page of it.
  chatControl("/control/session", Json{{"external_id", "42"}, {"action", "end"}});
  chatControl("/control/session", Json{{"external_id", "42"}, {"action", "start"}});
  seq = lastChatSeq();
  // Kept to recognise the switch. In the wait below, a poller without a session falls back to this
  // same value, so only a different session id ends the wait.
  const QString before = client.poller()->session().value_or(QString());
  ASSERT_TRUE(testsupport::waitFor([&] { return !client.poller()->isPolling(); }));
  clock->advance(Milliseconds(5000));
  ASSERT_TRUE(
      testsupport::waitFor([&] { return client.poller()->session().value_or(before) != before; }));
  // The log is read without a filter on the operation, so any extra request during the switch
  // would fail the comparison, not only a wrong one.
  const Json switched = chatLog(seq);
  std::vector<std::string> ops;
  for (const Json& e : switched) ops.push_back(e["op"].get<std::string>());
  EXPECT_EQ(ops, (std::vector<std::string>{"poll", "messages"}));
  EXPECT_EQ(switched[1]["query"].get<std::string>().find("page"), std::string::npos)
      << "the new session's messages in one request, without page or limit";

  // An expired token: the 401 asks for a new one and the request goes again.
  chatControl("/control/tokens", Json{{"expire", true}});
  seq = lastChatSeq();
  // One call by the test makes three requests: the first with the expired token, the token
  // request, which carries no bearer, and the repeat with the new token. The caller sees only the
  // success.
  auto status = settle(client.sessionStatus());
  ASSERT_FALSE(status->error) << failure(status).toStdString();
  std::vector<std::string> states;
  for (const Json& e : chatLog(seq))
    states.push_back(e["op"].get<std::string>() + ":" + e["bearer_state"].get<std::string>());
  EXPECT_EQ(states, (std::vector<std::string>{"session-status:expired", "token:missing",
                                              "session-status:valid"}));
  // Another customer gets a token of its own.
  auto other = settle(tokens->fetchToken(customer(QStringLiteral("43"))));
  EXPECT_TRUE(other->value);
  // The first token, the one after the expiry and the one for customer 43. A cache that ignored
  // the customer would have answered the last from customer 42's token and left the count at two.
  EXPECT_EQ(entries("token").size(), 3u);
  client.close();
}

TEST_P(ChatService, EveryFaultEndsAsAChatError) {
  app::ChatClient client(clientConfig(customer()));
  ASSERT_FALSE(settle(client.connect())->error);
  client.poller()->stop();  // the polls below are the test's own
  // An empty failure text means the call has to succeed; the key is then not looked at.
  struct Case {
    const char* name;
    Json fault;
    const char* failure;  // the start of the failure text
    const char* key;      // the chat error's text key
  };
  // The first two cases differ only in the count: a single 401 is used up by the first request and
  // the repeat succeeds, while with two the repeat fails as well and its 401 is reported. Two
  // different failures, that 401 and CUSTOMER_INACTIVE, lead to the same text key.
  const Case cases[] = {
      {"401 once is retried", Json{{"kind", "unauthorized"}, {"op", "session-status"}}, "", ""},
      {"401 twice is the answer",
       Json{{"kind", "unauthorized"}, {"op", "session-status"}, {"times", 2}},
       "HttpException(401) [UNAUTHORIZED]", "wendle_error_inactive_msg"},
      {"blocked", Json{{"kind", "blocked"}, {"op", "session-status"}},
       "HttpException(403) [CHAT_BLOCKED]", "wendle_error_blocked_msg"},
      {"inactive", Json{{"kind", "inactive"}, {"op", "session-status"}},
       "HttpException(403) [CUSTOMER_INACTIVE]", "wendle_error_inactive_msg"},
      {"5xx", Json{{"kind", "status"}, {"status", 503}, {"op", "session-status"}},
       "HttpException(503)", "wendle_unreachable"},
      {"empty 2xx", Json{{"kind", "empty"}, {"op", "session-status"}},
       "ParseException: Empty response body", "wendle_unexpected_error"},
      // The hub form carries a body that is no JSON as a JSON text, which is no record.
      {"bad JSON", Json{{"kind", "bad_json"}, {"op", "session-status"}},
       carried() ? "ParseException: Unexpected response shape: " : "ParseException: Invalid JSON",
       "wendle_unexpected_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared first, so a fault left from the previous case cannot mix with the one set next.
    chatControl("/control/fault", Json{{"kind", "none"}});
    chatControl("/control/fault", c.fault);
    auto out = settle(client.sessionStatus());
    const QString text = failure(out);
    // Tests the first character: an empty C string begins with its terminator. The loop then goes
    // on, since there is no error to map to a text key.
    if (!*c.failure) {
      EXPECT_TRUE(text.isEmpty()) << text.toStdString();
      continue;
    }
    // Only the start is compared, as the text may go on with details of the answer.
    EXPECT_TRUE(text.startsWith(QString::fromLatin1(c.failure))) << text.toStdString();
    EXPECT_EQ(app::chatErrorFromException(out->error).textKey, c.key);
  }

  // Poll answers: rows dropped one by one, a missing cursor fails the poll.
  chatControl("/control/fault", Json{{"kind", "none"}});
  chatControl("/control/message",
              Json{{"external_id", "42"}, {"author_type", "ai"}, {"content", "one"}});
  QStringList errors;
  QObject::connect(client.store(), &app::ChatMessageStore::errorReported,
                   [&](const QString& e) { errors << e; });
  // Calls the API directly, past the stopped poller, so the test sees the raw result. The chat id
  // is read from the store, which has one only after a successful connect.
  auto poll = [&](std::optional<qint64> cursor) {
    const QString chat = *client.store()->chat();
    return settle(client.api().poll(chat, cursor, std::nullopt));
  };
  // The poll as a whole succeeds here: the unreadable rows are listed as dropped, next to the
  // messages that could be read.
  chatControl("/control/fault", Json{{"kind", "bad_rows"}});
  auto rows = poll(std::nullopt);
  ASSERT_FALSE(rows->error) << failure(rows).toStdString();
  EXPECT_FALSE(rows->value->droppedRows.isEmpty());
  EXPECT_FALSE(rows->value->messages.empty()) << "the good rows stay";
  // Unlike a bad row, this fails the whole answer. The expected text is nested: the outer error
  // reports the shape, the inner one names the cursor.
  chatControl("/control/fault", Json{{"kind", "no_cursor"}});
  EXPECT_TRUE(failure(poll(std::nullopt))
                  .startsWith("ParseException: Unexpected response shape: ParseException: Missing "
                              "or malformed poll cursor: "));
  client.close();
}

TEST_P(ChatService, FilesGoAsMultipartExceptOverTheSocketTransport) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("receipt.pdf"));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // 300 * 1024 is 307200 bytes; the same figure is compared with the size the service received, so
  // a cut-off upload would show.
  f.write(QByteArray(300 * 1024, 'p'));
  // Closing writes out what is still buffered, so the client reads the complete file.
  f.close();
  // The configuration has to agree with the transport: attachments are offered on exactly those
  // routes where the send below succeeds.
  EXPECT_EQ(app::buildChatConfig().attachmentsEnabled, !carried());

  app::ChatClient client(clientConfig(customer()));
  ASSERT_FALSE(settle(client.connect())->error);
  // Taken after connecting, so only sends made from here on are counted.
  const qint64 seq = lastChatSeq();
  // The text has spaces at both ends on purpose; it has to arrive as "my receipt".
  auto sent = settle(client.sendWithFiles(QStringLiteral("c-1"), {path}, std::nullopt,
                                          QStringLiteral("  my receipt  ")));
  // The carried route refuses the files on the client's side. The user sees this as "unreachable",
  // the same text key that a 503 answer gets.
  if (carried()) {
    EXPECT_EQ(failure(sent), "NetworkException: zelt tunnel: attachments are not supported");
    EXPECT_EQ(app::chatErrorFromException(sent->error).textKey, "wendle_unreachable");
    EXPECT_TRUE(entries("send", seq).empty()) << "nothing went out";
  } else {
    ASSERT_FALSE(sent->error) << failure(sent).toStdString();
    const Json send = entries("send", seq);
    ASSERT_EQ(send.size(), 1u);
    // The fields are compared as a whole, so an extra field, such as an empty one for the argument
    // left out, would fail too.
    EXPECT_EQ(send[0]["multipart"]["fields"],
              (Json{{"content", "my receipt"}, {"client_id", "c-1"}}));
    ASSERT_EQ(send[0]["multipart"]["files"].size(), 1u);
    EXPECT_EQ(send[0]["multipart"]["files"][0]["file_name"], "receipt.pdf");
    EXPECT_EQ(send[0]["multipart"]["files"][0]["size"], 300 * 1024);

    // An upload slower than 180 s (in the client's time) ends as a time-out.
    chatControl("/control/fault", Json{{"kind", "slow_upload"}, {"delay_ms", 3000}});
    // A send with its own client id and no text, so it is not tied to the upload that succeeded
    // before.
    auto slow =
        settle(client.sendWithFiles(QStringLiteral("c-2"), {path}, std::nullopt, std::nullopt),
               Milliseconds(20000));
    EXPECT_EQ(failure(slow), "NetworkException: Request timed out");
  }
  client.close();
}

// The remote "hub_http_domain": in zelt mode the chat goes to the hub's HTTP base instead of
// being carried, so files can go too; the HTTP modes keep the chosen host.
TEST_P(ChatService, TheHubsHttpDomainTakesTheZeltModesChatToHttps) {
  const QString https = host(hub(0))->httpsUrl();
  // Stored with a slash at the end, while the expected address has just one slash before "proxy",
  // so the end slash must be dropped when the two are joined. It has to be set before the base
  // address and the client's configuration are read.
  app::service<app::RemoteConfig>().keyMap.insert(QStringLiteral("hub_http_domain"),
                                                  https + QStringLiteral("/"));
  const QString base = app::chatBaseUrl();
  if (!GetParam().viaProxy)
    EXPECT_EQ(base, platform::Settings::instance().text(QStringLiteral("chat.base_url")));
  else if (carried())
    EXPECT_EQ(base, https + QStringLiteral("/proxy/wendle"));
  else
    EXPECT_EQ(base, hub(0) + QStringLiteral("/proxy/wendle"));
  // Holds for all routes, the zelt mode included, whereas without the domain that mode has
  // attachments turned off.
  EXPECT_TRUE(app::buildChatConfig().attachmentsEnabled);

  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("screen.png"));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(4096, 'i'));
  f.close();
  app::ChatClient client(clientConfig(customer()));
  ASSERT_FALSE(settle(client.connect())->error);
  // The log position before the upload, so that exactly one send is expected after it.
  const qint64 seq = lastChatSeq();
  auto sent = settle(client.sendWithFiles(QStringLiteral("c-9"), {path}, std::nullopt,
                                          QStringLiteral("the error")));
  ASSERT_FALSE(sent->error) << failure(sent).toStdString();
  const Json send = entries("send", seq);
  ASSERT_EQ(send.size(), 1u);
  EXPECT_EQ(send[0]["transport"], "https");
  // The service notes a hub in "via" only for proxied routes; the direct route must leave it null
  // even though the domain is set.
  EXPECT_EQ(send[0]["via"].is_null(), !GetParam().viaProxy);
  EXPECT_EQ(send[0]["multipart"]["files"][0]["size"], 4096);
  client.close();
}

TEST_P(ChatService, TheLoginTokenGoesOnlyToProductionOrThroughTheProxy) {
  // The first half runs with the hub still known: the production service is given the customer's
  // login token.
  auto first = settle(tokens->fetchToken(customer()));
  ASSERT_TRUE(first->value) << failure(first).toStdString();
  Json token = entries("token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0]["service"], "production");
  EXPECT_EQ(token[0]["customer_token"], "login-42");
  if (GetParam().viaProxy) {
    ASSERT_FALSE(token[0]["via"].is_null()) << "through the hub";
  }
  // An unknown hub: the test deployment, which is given the device id in its place.
  tokens->clear();
  // Without the proxy, the unknown hub alone decides the address, so the same test address is
  // expected on all routes. The cache has been cleared because a token still held there could
  // answer the second fetch without any request.
  app::service<app::RemoteConfig>().keyMap.insert(QStringLiteral("wendle_via_proxy"),
                                                  QStringLiteral("false"));
  app::service<app::HostState>().isKnownHub = false;
  EXPECT_EQ(app::chatBaseUrl(),
            platform::Settings::instance().text(QStringLiteral("chat.test_base_url")));
  // Skips the first token request, so the entry read below belongs to the test deployment.
  const qint64 seq = lastChatSeq();
  ASSERT_TRUE(settle(tokens->fetchToken(customer()))->value);
  token = entries("token", seq);
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0]["service"], "test");
  EXPECT_EQ(token[0]["customer_token"],
            app::service<app::AppConfigService>().deviceId.toStdString());
}

TEST_P(ChatService, AControllerSendsAndIsAnswered) {
  // The configuration follows the route under test; the customer is filled in afterwards and must
  // be there before the controller is built.
  app::ChatConfig config = app::buildChatConfig();
  config.customer = customer();
  app::ChatController controller(config, app::readChatStrings(QStringLiteral("en")));
  settle(controller.start());
  // Starting the controller does not open a session by itself; that takes startChat, after which
  // the welcome can arrive.
  ASSERT_TRUE(controller.showStartPrompt()) << "no session yet";
  EXPECT_FALSE(controller.startPrompt().value_or(QString()).isEmpty());
  settle(controller.startChat());
  ASSERT_FALSE(controller.error()) << controller.error()->textKey.toStdString();
  ASSERT_TRUE(testsupport::waitFor([&] { return !controller.items().empty(); }));
  EXPECT_EQ(controller.items()[0].authorType, "ai") << "the welcome";

  settle(controller.sendMessage({}, std::nullopt, QStringLiteral("My connection drops")));
  // A message's local copy has a negative id until the service's own copy arrives. It already
  // counts as sent here, because the send was answered, though no poll has brought the echo yet.
  EXPECT_EQ(controller.items().back().id, "-1");
  EXPECT_EQ(controller.items().back().status, app::MessageStatus::sent);
  // The echo replaces the local copy; the scripted AI answer follows.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        // Each look moves the clock by 5 s to make another poll due, since the answer may need
        // several. Three items are the least expected: the welcome, the customer's message and the
        // answer.
        clock->advance(Milliseconds(5000));
        const auto& items = controller.items();
        return items.size() >= 3 && items.back().authorType == "ai";
      },
      10000));
  for (const auto& item : controller.items()) EXPECT_GT(item.id.toLongLong(), 0) << "no local copy";
  // The feedback goes to the answer that has just arrived, which has to offer a target for it.
  const auto target = controller.items().back().feedbackTarget;
  ASSERT_TRUE(target);
  controller.rate(*target, app::FeedbackRating::up, std::nullopt);
  // Rating does not return something to wait on here, so the service's log shows when the request
  // has arrived.
  ASSERT_TRUE(testsupport::waitFor([&] { return !entries("feedback").empty(); }));
  controller.close();
}

// A conversation as the page drives it: the staff's edit and delete arrive by poll; a reply to
// the deleted message is refused (409) and stays, failed and without its quote, until its retry
// (same client id, no quote) is echoed; feedback goes up, back to none, and down with a reason;
// the customer ends the session.
TEST_P(ChatService, AConversationFollowsEditsDeletesQuotesFeedbackAndItsEnd) {
  app::ChatConfig config = app::buildChatConfig();
  config.customer = customer();
  const app::ChatStrings texts = app::readChatStrings(QStringLiteral("en"));
  app::ChatController controller(config, texts);
  settle(controller.start());
  settle(controller.startChat());
  ASSERT_FALSE(controller.error()) << controller.error()->textKey.toStdString();
  // Virtual time moves one poll interval at each look.
  auto until = [&](auto condition) {
    // The condition is tried before the clock moves, so one that already holds costs no virtual
    // time and causes no further poll.
    return testsupport::waitFor(
        [&] {
          if (condition()) return true;
          clock->advance(Milliseconds(5000));
          return false;
        },
        15000);
  };
  // Looked up afresh at each use, because a poll may change the list and leave an older pointer
  // invalid. Gives nullptr for an id that is not in the list.
  auto itemOf = [&](qint64 id) -> const app::ChatViewItem* {
    for (const auto& item : controller.items())
      if (item.id == QString::number(id)) return &item;
    return nullptr;
  };
  ASSERT_TRUE(until([&] { return !controller.items().empty(); }));
  // Kept for the feedback steps near the end, which rate the welcome message.
  const qint64 welcome = controller.items()[0].id.toLongLong();

  const Json posted = chatControl(
      "/control/message",
      Json{{"external_id", "42"}, {"author_type", "agent"}, {"content", "Try server B"}});
  const qint64 agent = posted["message"]["id"].get<qint64>();
  // This wait has to come first: the conditions after it use the found item without a null check.
  // That still works after the delete, because a deleted message stays in the list with a
  // replacement text.
  ASSERT_TRUE(until([&] { return itemOf(agent) != nullptr; }));
  chatControl("/control/edit", Json{{"message_id", agent}, {"content", "Try server C"}});
  ASSERT_TRUE(until([&] { return itemOf(agent)->edited; }));
  EXPECT_EQ(itemOf(agent)->text, "Try server C");
  chatControl("/control/delete", Json{{"message_id", agent}});
  ASSERT_TRUE(until([&] { return itemOf(agent)->deleted; }));
  EXPECT_EQ(itemOf(agent)->text, app::chatText(texts, QStringLiteral("wendle_message_deleted")));

  qint64 seq = lastChatSeq();
  // Replies to the agent's message, which is already deleted at this point.
  settle(controller.sendMessage({}, agent, QStringLiteral("Which server?")));
  const app::ChatViewItem& refused = controller.items().back();
  EXPECT_EQ(refused.id, "-1");
  EXPECT_EQ(refused.status, app::MessageStatus::failed);
  EXPECT_FALSE(refused.quote) << "the quote goes with the refusal";
  EXPECT_EQ(controller.takeToastKey().value_or(QString()), "wendle_quote_deleted_error_msg");
  // The retry names the message by its local id, which the failed copy has kept.
  settle(controller.retrySend(QStringLiteral("-1")));
  Json sends = entries("send", seq);
  // The refused try and its retry. The shared client id marks both as one message, while the
  // second body has no reply id, so the service can accept it.
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0]["status"], 409);
  EXPECT_EQ(sends[0]["body"]["reply_to_message_id"], agent);
  EXPECT_EQ(sends[1]["status"], 201);
  EXPECT_FALSE(sends[1]["body"].contains("reply_to_message_id"));
  EXPECT_EQ(sends[1]["body"]["client_id"], sends[0]["body"]["client_id"]);
  // Local ids begin with a minus sign, so the wait ends once only messages numbered by the service
  // are left.
  ASSERT_TRUE(until([&] {
    const auto& items = controller.items();
    return std::none_of(items.begin(), items.end(),
                        [](const auto& item) { return item.id.startsWith('-'); });
  })) << "the echo replaces the local copy";

  // Moved forward, so the counts below cover just the feedback and the end of the session.
  seq = lastChatSeq();
  const app::FeedbackTarget target{welcome, false};
  // The feedback taken as already given when the second tap is made.
  const app::ChatFeedback up{app::FeedbackRating::up, std::nullopt};
  // The last argument is the feedback held at that moment. Rating "up" with "up" held withdraws
  // it, so the next call passes none again and sends a plain "down", which opens the reason field.
  controller.rate(target, app::FeedbackRating::up, std::nullopt);
  controller.rate(target, app::FeedbackRating::up, up);  // the second tap withdraws
  controller.rate(target, app::FeedbackRating::down, std::nullopt);
  EXPECT_TRUE(controller.isReasonOpen(target, app::ChatFeedback{app::FeedbackRating::down, {}}));
  // The spaces at both ends have to be gone in the request. Submitting sends the rating once more
  // together with the reason, which makes the fourth request.
  controller.setFeedbackReason(target, QStringLiteral("  too vague  "));
  controller.submitFeedbackReason(target);
  ASSERT_TRUE(testsupport::waitFor([&] { return entries("feedback", seq).size() == 4u; }));
  const Json feedback = entries("feedback", seq);
  std::vector<std::string> sent;
  for (const Json& e : feedback)
    sent.push_back(e["method"].get<std::string>() + " " + e["body"].dump());
  // The order counts as much as the content, because the last request decides what the service
  // keeps. "DELETE null" stands for a request logged without a body.
  EXPECT_EQ(sent, (std::vector<std::string>{R"(PUT {"rating":"up"})", "DELETE null",
                                            R"(PUT {"rating":"down"})",
                                            R"(PUT {"rating":"down","reason":"too vague"})"}));
  for (const Json& e : feedback) EXPECT_LT(e["status"].get<int>(), 300) << e.dump();

  settle(controller.endSession());
  EXPECT_TRUE(controller.sessionEnded());
  // Counted from the same log position as the feedback, so ending the session must cause exactly
  // one request.
  EXPECT_EQ(entries("end-session", seq).size(), 1u);
  controller.close();
}

}  // namespace
}  // namespace chattest
