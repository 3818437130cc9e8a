// The client, its store and its poller against a scripted service, in virtual time: connect
// and pages, earlier pages and sessions, the poll cursor and session switches, the interval
// with its degraded state, and close.

#include "chat_fakes.h"

#include "app/chat/wendle_core/chat_client.h"

namespace chattest {
namespace {

using app::Milliseconds;

// A null policy leaves the key out of the answer altogether, so "no policy" stays distinct from a
// policy with an odd value.
Json connected(qint64 session, bool older = false, Json policy = nullptr) {
  Json j{{"chat_id", 1},
         {"session_id", session},
         {"has_older_sessions", older},
         {"is_new_session", false}};
  if (!policy.is_null()) j["policy"] = policy;
  return j;
}
// The session status and the cursor travel beside the rows, so a poll can move the chat to another
// session even with an empty batch. The next poll sends this cursor back as after_cursor.
Json pollAnswer(qint64 cursor, qint64 session, Json messages = Json::array(),
                Json policy = nullptr) {
  Json j{{"messages", messages},
         {"session", {{"is_active", true}, {"session_id", session}}},
         {"cursor", cursor}};
  if (!policy.is_null()) j["policy"] = policy;
  return j;
}

// Tests steer the service by assigning the members below between clock steps. The handler captures
// the fixture and reads them when it builds an answer, so a change needs no new handler. The
// store's signals are recorded in snapshots, degraded and errors in the order they were emitted.
class ChatClientTest : public ::testing::Test {
 protected:
  // The service's answers by route prefix; polls answer `poll` (or fail while `pollFails`).
  void SetUp() override {
    http->respond = [this](const HttpRequest& r) {
      const QString path = route(r);
      if (path == "/connect") return data(connect);
      if (path.startsWith("/chats/1/sessions")) return data(sessions);
      if (path.startsWith("/chats/1/messages")) {
        const QUrlQuery q(r.url);
        // The key is "session/page", as "3/2" for page 2 of session 3. A request without a page
        // number gives a bare slash at the end, as "4/", and a key with no entry answers an empty
        // page instead of an error.
        const QString key = q.queryItemValue("session_id") + '/' + q.queryItemValue("page");
        return data(pages.contains(key.toStdString()) ? pages[key.toStdString()] : Json::array());
      }
      if (path.startsWith("/chats/1/poll")) {
        if (pollFails) return answer(503, R"({"code":"UNAVAILABLE","message":"down"})");
        return data(poll);
      }
      return answer(404);
    };
  }
  std::unique_ptr<app::ChatClient> client() {
    // The recorders are attached before connect() can run, so they also see what connecting itself
    // emits. They write into the fixture, which outlives the client a test holds locally.
    auto c = std::make_unique<app::ChatClient>(configFor(http, tokens));
    QObject::connect(c->store(), &app::ChatMessageStore::messagesChanged,
                     [this](app::ChatMessageStore::Snapshot s) { snapshots.push_back(s); });
    QObject::connect(c->store(), &app::ChatMessageStore::degradedChanged,
                     [this](bool d) { degraded.push_back(d); });
    QObject::connect(c->store(), &app::ChatMessageStore::errorReported,
                     [this](const QString& e) { errors << e; });
    return c;
  }
  // The argument is an index into the whole request log, not a count of polls.
  std::vector<QString> pollsSince(std::size_t from) const {
    std::vector<QString> out;
    const auto all = http->routes();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].contains("/poll")) out.push_back(all[i]);
    return out;
  }
  // Virtual milliseconds until the next poll goes out.
  qint64 untilNextPoll(qint64 limit = 120000) {
    // The log is read before time moves, so a poll already sent does not count. The check comes
    // ahead of the step, so a poll due at 7000 is seen after 70 steps and returns 7000. One that
    // falls between two steps is rounded up to the next 100, and -1 means none came within the
    // limit.
    const auto before = pollsSince(0).size();
    for (qint64 t = 0; t <= limit; t += 100) {
      if (pollsSince(0).size() > before) return t;
      clock->advance(Milliseconds(100));
    }
    return -1;
  }

  // Declared first, the virtual clock is in place before the other members are built and goes away
  // after them.
  app::ScopedVirtualClock clock;
  std::shared_ptr<FakeChatHttp> http = std::make_shared<FakeChatHttp>();
  std::shared_ptr<TokenCounter> tokens = std::make_shared<TokenCounter>();
  Json connect = connected(3);
  Json sessions = Json::array();
  Json pages = Json::object();
  Json poll = pollAnswer(10, 3);
  bool pollFails = false;
  std::vector<app::ChatMessageStore::Snapshot> snapshots;
  std::vector<bool> degraded;
  QStringList errors;
};

TEST_F(ChatClientTest, ConnectPagesAndEarlierSessions) {
  connect = connected(3, true);
  sessions =
      Json::array({Json{{"id", 1}, {"created_at", "2026-01-01T00:00:00Z"}},
                   Json{{"id", 2}, {"created_at", "2026-01-02T00:00:00Z"}},
                   Json{{"id", 3}, {"created_at", "2026-01-03T00:00:00Z"}, {"is_active", true}}});
  // Ids 201 to 300 fill the page limit of 100 exactly, so this page alone cannot show that the
  // session ends here.
  pages["3/1"] = rows(201, 300, 3);
  pages["3/2"] = Json::array();
  pages["2/1"] = rows(101, 120, 2);
  auto c = client();
  auto out = run(c->connect());
  ASSERT_TRUE(out->value) << failureOf(out).toStdString();
  EXPECT_EQ(c->store()->chat(), "1");
  EXPECT_EQ(c->store()->snapshot()->size(), 100u);
  EXPECT_EQ(c->sessions().size(), 3u);
  EXPECT_TRUE(c->hasEarlier()) << "100 rows: the session may have more";

  // An empty page 2 goes on to the previous session of the list.
  auto earlier = run(c->loadEarlier());
  EXPECT_EQ(earlier->value, true);
  const auto all = http->routes();
  EXPECT_NE(
      std::find(all.begin(), all.end(), "GET /chats/1/messages?session_id=3&page=2&limit=100"),
      all.end());
  EXPECT_EQ(all.back(), "GET /chats/1/messages?session_id=2&page=1&limit=100");
  const auto& list = *c->store()->snapshot();
  // These are 100 rows of session 3 and 20 of session 2. Session 2 arrives later but has the lower
  // ids, so it has to land in front.
  ASSERT_EQ(list.size(), 120u);
  EXPECT_EQ(list.front().id, 101) << "older pages are merged in by id";
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                             [](const auto& a, const auto& b) { return a.id < b.id; }));

  // A loaded session is not asked again.
  const auto asked = http->requests.size();
  // The call finishes at once with false, meaning that nothing was loaded, and not with a failure.
  auto again = run(c->loadSession(2));
  EXPECT_TRUE(again->done);
  EXPECT_FALSE(*again->value);
  EXPECT_EQ(http->requests.size(), asked);
  EXPECT_TRUE(c->hasEarlier()) << "session 1 remains";
  // Session 1 has no entry in pages and answers an empty page. It still counts as loaded, and the
  // list then has no session left to go to.
  run(c->loadEarlier());
  EXPECT_FALSE(c->hasEarlier());
  EXPECT_EQ(c->loadedSessions(), (QSet<qint64>{1, 2, 3}));
}

TEST_F(ChatClientTest, PollCursorSessionSwitchAndFilter) {
  sessions = Json::array();
  auto c = client();
  run(c->connect());
  EXPECT_EQ(pollsSince(0), (std::vector<QString>{"GET /chats/1/poll?session_id=3"}))
      << "the first poll goes out at once";

  // The chat moves on to session 4 with no message of it in the batch: one page request.
  poll = pollAnswer(11, 4, Json::array({row(7, 1, "agent"), row(8, 3)}));
  // The request for the new session carries no page number, hence the key with the bare slash.
  pages["4/"] = Json::array({row(9, 4)});
  clock->advance(Milliseconds(5000));
  const auto all = http->routes();
  EXPECT_EQ(all[all.size() - 2], "GET /chats/1/poll?after_cursor=10");
  EXPECT_EQ(all.back(), "GET /chats/1/messages?session_id=4");
  // Row 7 is of session 1, row 8 of session 3, which is loaded, and row 9 comes from the page of
  // session 4.
  QList<qint64> ids;
  for (const auto& m : *c->store()->snapshot()) ids << m.id;
  EXPECT_EQ(ids, (QList<qint64>{8, 9})) << "a row of an older, unopened session is left out";

  poll = pollAnswer(12, 4, Json::array({row(10, 4)}));
  const auto before = http->requests.size();
  clock->advance(Milliseconds(5000));
  EXPECT_EQ(http->requests.size(), before + 1) << "no page while the batch has the session";
  EXPECT_EQ(http->routes().back(), "GET /chats/1/poll?after_cursor=11");
  EXPECT_EQ(c->poller()->session(), "4");
}

TEST_F(ChatClientTest, PollIntervals) {
  struct Case {
    Json policy;
    qint64 ms;
  };
  // Seconds are cut down, not rounded, so 7.9 gives 7000 ms, and a number written as text is read
  // as a number. A missing policy and an interval of 0 both fall back to 5000 ms.
  const Case cases[] = {{Json{{"poll_interval", 7.9}}, 7000},
                        {Json{{"poll_interval", "7"}}, 7000},
                        {nullptr, 5000},
                        {Json{{"poll_interval", 0}}, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy.dump());
    connect = connected(3, false, c.policy);
    auto chat = client();
    run(chat->connect());
    // The first poll went out on connecting, so this measures the wait for the second. The poll
    // answers carry no policy, and the one from connect stays in force.
    EXPECT_EQ(untilNextPoll(), c.ms);
    chat->close();
  }
}

// Counted from the connect, polls fail at 5, 10, 15, 20 and 25 s, and the fifth stretches the wait
// to 30 s. The poll at 55 s fails too, the one at 85 s succeeds, and the next follows at 90 s.
TEST_F(ChatClientTest, FiveFailuresDegradeUntilOneSuccess) {
  auto c = client();
  run(c->connect());
  pollFails = true;
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(untilNextPoll(), 5000) << "failure " << i;
  EXPECT_TRUE(degraded.empty());
  EXPECT_EQ(untilNextPoll(), 5000);
  EXPECT_EQ(degraded, std::vector<bool>{true}) << "the fifth failure in a row";
  EXPECT_EQ(untilNextPoll(), 30000);
  // Failures go on being reported while degraded: five up to the change and one after it.
  EXPECT_EQ(errors.size(), 6);
  EXPECT_TRUE(errors.first().startsWith("HttpException(503)"));
  pollFails = false;
  EXPECT_EQ(untilNextPoll(), 30000);
  EXPECT_EQ(degraded, (std::vector<bool>{true, false}));
  EXPECT_EQ(untilNextPoll(), 5000);
}

// Degrading may lengthen the wait but not shorten it. With a policy of 60 s, switching to the 30 s
// of the degraded state would poll a failing service more often.
TEST_F(ChatClientTest, ALongPolicyStaysWhileDegraded) {
  connect = connected(3, false, Json{{"poll_interval", 60}});
  auto c = client();
  run(c->connect());
  pollFails = true;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(untilNextPoll(), 60000);
  EXPECT_TRUE(c->poller()->isDegraded());
  pollFails = false;
  EXPECT_EQ(untilNextPoll(), 60000);
  EXPECT_FALSE(c->poller()->isDegraded());
}

TEST_F(ChatClientTest, OnePollInFlightTimedFromTheLastOnesEnd) {
  auto c = client();
  run(c->connect());
  http->hold = true;
  clock->advance(Milliseconds(5000));
  ASSERT_EQ(http->held(), 1);
  // A direct call meets the same limit as the timer: it adds no poll while one is out.
  run(c->poller()->pollOnce());
  clock->advance(Milliseconds(20000));
  EXPECT_EQ(http->held(), 1) << "no second poll while one is out";
  http->hold = false;
  http->releaseOne();
  EXPECT_EQ(c->poller()->failures(), 0);
  // The slow poll left at 5 s and is answered at 25 s, so the next is due at 30 s.
  EXPECT_EQ(untilNextPoll(), 5000) << "the wait counts from the end of the slow poll";
}

TEST_F(ChatClientTest, DroppedRowsAreReportedTogether) {
  auto c = client();
  run(c->connect());
  Json bad = row(5, 3);
  bad["id"] = "five";
  // One row is well formed, one has text for an id and one has nothing but a chat id. The two bad
  // ones share a single report and do not keep row 4 out of the store.
  poll = pollAnswer(11, 3, Json::array({row(4, 3), bad, Json{{"chat_id", 1}}}));
  clock->advance(Milliseconds(5000));
  ASSERT_EQ(errors.size(), 1);
  EXPECT_TRUE(
      errors[0].startsWith("ParseException: dropped poll rows: ParseException: Malformed "
                           "message JSON: "));
  EXPECT_EQ(errors[0].count("Malformed message JSON"), 2);
  EXPECT_EQ(c->store()->snapshot()->size(), 1u);
}

TEST_F(ChatClientTest, CloseStopsAtOnceAndRefusesLaterUse) {
  auto c = client();
  run(c->connect());
  http->hold = true;
  clock->advance(Milliseconds(5000));
  ASSERT_EQ(http->held(), 1);
  const auto emitted = snapshots.size();
  // Row 4 would bring a new snapshot if this answer were still used, and the count below would
  // show it.
  poll = pollAnswer(11, 3, Json::array({row(4, 3)}));
  c->close();
  http->releaseOne();
  EXPECT_EQ(snapshots.size(), emitted) << "the poll in flight leaves no trace";
  clock->advance(Milliseconds(60000));
  // One poll went out on connecting and the other is the held one; the minute that passes after
  // closing adds none.
  EXPECT_EQ(pollsSince(0).size(), 2u);
  EXPECT_EQ(failureOf(run(c->sessionStatus())), "Client disposed. Build a new one.");
  EXPECT_EQ(failureOf(run(c->connect())), "Client disposed. Build a new one.");
}

TEST_F(ChatClientTest, NotConnected) {
  auto c = client();
  // The refusals are matched word for word, since the text differs by call. They come before a
  // request goes out, as the empty log at the end shows.
  EXPECT_EQ(failureOf(run(c->sendText("hi", "c", std::nullopt))),
            "Not connected. Call connect() before sendMessage().");
  EXPECT_EQ(failureOf(run(c->sendWithFiles("c", {}, std::nullopt, std::nullopt))),
            "Not connected. Call connect() before sending.");
  EXPECT_EQ(failureOf(run(c->endSession())), "Not connected. Call connect() before endSession().");
  EXPECT_EQ(failureOf(run(c->loadSession(2))), "Not connected.");
  EXPECT_TRUE(http->requests.empty());
}

}  // namespace
}  // namespace chattest
