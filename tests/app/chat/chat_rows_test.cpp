// The rows of the conversation (buildChatRows) from fixtures of view items, in a pinned time
// zone with the English chat texts: date separators around today, a year end and last year,
// agent-joined notices, session-closed and skipped-session rows, and the awaiting marker.

#include "app/chat/wendle_core/chat_view_items.h"

#include "test_env.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using app::ChatRow;
using app::ChatViewItem;

// Each test compares a whole conversation as one list of short strings, so a missing row, an extra
// row or a wrong order fails in the same way. Zone and language are fixed for each test, because
// the labels and the day borders depend on both.
class ChatRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldTz = qgetenv("TZ");
    qputenv("TZ", "Asia/Shanghai");
    // The C library keeps the zone it has read; without this call, local times could still follow
    // the zone from before the change.
    tzset();
    texts = app::readChatStrings(QStringLiteral("en"));
  }
  void TearDown() override {
    // qgetenv returns an empty array for a variable that is not set, so an empty value here means
    // removing TZ, not setting it to nothing.
    if (oldTz.isEmpty())
      qunsetenv("TZ");
    else
      qputenv("TZ", oldTz);
    // Needed a second time, or later tests of the same process could go on in the Shanghai zone.
    tzset();
  }
  // The hour defaults to noon, so a fixture that names only a day lies far from midnight. The
  // result depends on the pinned zone and is meant for use after SetUp.
  static QDateTime local(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
  }
  static ChatViewItem item(int id, std::optional<qint64> session, const char* author,
                           QDateTime at) {
    ChatViewItem i;
    i.id = QString::number(id);
    i.sessionId = session;
    i.authorType = QString::fromLatin1(author);
    // Derived from the author, so a fixture cannot contradict itself: "agent" and "ai" count as
    // staff, "customer" does not.
    i.isStaff = i.authorType == QLatin1String("agent") || i.authorType == QLatin1String("ai");
    i.createdAt = at;
    return i;
  }
  // The current time is passed in, so "Today" and the age of a message never depend on the real
  // clock. The defaults describe an open session with nothing skipped, no held views and nothing
  // earlier to load.
  QStringList rows(const std::vector<ChatViewItem>& items, const QDateTime& now,
                   bool sessionEnded = false, QHash<qint64, app::SkippedSessions> skipped = {},
                   std::vector<app::ChatSessionView> views = {}, bool hasEarlier = false) {
    QStringList out;
    for (const ChatRow& r :
         app::buildChatRows(items, sessionEnded, skipped, views, hasEarlier, texts, now)) {
      // There is no default branch: a kind without a case here would add no string, so a new kind
      // needs one to be seen by the tests.
      switch (r.kind) {
        case ChatRow::Kind::loadEarlier:
          out << "earlier";
          break;
        case ChatRow::Kind::skippedSessions:
          out << QStringLiteral("skipped %1 from %2")
                     .arg(r.skipped.count)
                     .arg(r.skipped.firstSessionId);
          break;
        case ChatRow::Kind::sessionClosed:
          // The optional parts appear only when set, giving "closed 4 direct" or plain "closed 1".
          // A date label where none is expected changes the string and fails the comparison.
          out << QStringLiteral("closed %1%2%3")
                     .arg(r.closed.view.sessionId)
                     .arg(r.closed.followedDirectly ? " direct" : "")
                     .arg(r.closed.dateLabel ? " (" + *r.closed.dateLabel + ")" : QString());
          break;
        case ChatRow::Kind::dateSeparator:
          out << "date " + r.text;
          break;
        case ChatRow::Kind::agentJoined:
          out << "joined";
          break;
        case ChatRow::Kind::message:
          // A message row holds an index into the given items, so it has to be looked up in the
          // same vector that was passed to buildChatRows.
          out << "msg " + items[static_cast<std::size_t>(r.item)].id;
          break;
        case ChatRow::Kind::awaitingReply:
          out << "awaiting";
          break;
      }
    }
    return out;
  }
  // Only the id and the end differ between the sessions of these tests; the other fields stay
  // fixed.
  static app::ChatSessionView view(qint64 id, std::optional<QDateTime> ended) {
    return app::ChatSessionView{id, ended, QStringLiteral("agent"), std::nullopt, true};
  }

  QByteArray oldTz;
  app::ChatStrings texts;
};

TEST_F(ChatRowsTest, DateSeparators) {
  // New Year's Day: yesterday is last year; the long month name for last year.
  const QDateTime newYear = local(2027, 1, 1, 10);
  // Two messages of March 15 share one separator. Messages 3 and 4 are two minutes apart but on
  // either side of midnight, so each gets its own; message 3 reads "Yesterday" although its year
  // differs, so that label wins over the long date.
  EXPECT_EQ(rows({item(1, 1, "ai", local(2026, 3, 15)), item(2, 1, "ai", local(2026, 3, 15, 18)),
                  item(3, 1, "ai", local(2026, 12, 31, 23, 59)),
                  item(4, 1, "ai", local(2027, 1, 1, 0, 1))},
                 newYear),
            (QStringList{"date March 15, 2026", "msg 1", "msg 2", "date Yesterday", "msg 3",
                         "date Today", "msg 4"}));
  // This year: the short form; the day boundary is local (UTC+8 here).
  const QDateTime june = local(2026, 6, 10, 9);
  // 17:00 UTC on February 2 is 01:00 on February 3 in UTC+8, hence "Feb 3".
  EXPECT_EQ(rows({item(1, 1, "ai", QDateTime(QDate(2026, 2, 2), QTime(17, 0), Qt::UTC)),
                  item(2, 1, "ai", local(2026, 6, 9, 8))},
                 june),
            (QStringList{"date Feb 3", "msg 1", "date Yesterday", "msg 2"}));
  // The first of a month: yesterday is the last day of the one before.
  EXPECT_EQ(rows({item(1, 1, "ai", local(2026, 2, 28))}, local(2026, 3, 1)),
            (QStringList{"date Yesterday", "msg 1"}));
}

TEST_F(ChatRowsTest, AgentJoined) {
  const QDateTime now = local(2026, 6, 10, 12);
  // All items share one time and one session, so only the authors and their order decide where the
  // notice stands.
  const QDateTime t = local(2026, 6, 10, 9);
  // The customer opens; the first staff answer is an agent's: the notice stands above the
  // customer's first message, and not again at the agent's.
  EXPECT_EQ(rows({item(1, 5, "customer", t), item(2, 5, "agent", t), item(3, 5, "agent", t)}, now),
            (QStringList{"date Today", "joined", "msg 1", "msg 2", "msg 3"}));
  // An AI-answered session handed over to an agent.
  EXPECT_EQ(rows({item(1, 5, "customer", t), item(2, 5, "ai", t), item(3, 5, "customer", t),
                  item(4, 5, "agent", t), item(5, 5, "agent", t)},
                 now),
            (QStringList{"date Today", "msg 1", "msg 2", "msg 3", "joined", "msg 4", "msg 5"}));
  // A session opened by an agent.
  EXPECT_EQ(rows({item(1, 5, "agent", t), item(2, 5, "customer", t)}, now),
            (QStringList{"date Today", "joined", "msg 1", "msg 2"}));
}

TEST_F(ChatRowsTest, ClosedAndSkippedSessions) {
  const QDateTime now = local(2026, 6, 10, 12);
  // Sessions 1, 4 and 5 lie on three successive days, the last of them today; 2 and 3 have no
  // items and are covered by the skipped entry.
  std::vector<ChatViewItem> items = {
      item(1, 1, "customer", local(2026, 6, 8, 9)), item(2, 1, "ai", local(2026, 6, 8, 9, 1)),
      item(3, 4, "customer", local(2026, 6, 9, 9)), item(4, 5, "customer", local(2026, 6, 10, 9)),
      item(5, 5, "ai", local(2026, 6, 10, 9, 1))};
  const std::vector<app::ChatSessionView> views = {view(1, local(2026, 6, 8, 10)),
                                                   view(4, local(2026, 6, 9, 20)),
                                                   view(5, local(2026, 6, 10, 11))};
  // The skipped entry is keyed by session 4, before which its row stands. That row parts session 1
  // from the next, so 1 is not "direct", while 4 is followed at once by 5. Each session closes on
  // the day of its messages, so no closing row carries a date.
  EXPECT_EQ(rows(items, now, true, {{4, {2, 2}}}, views, true),
            (QStringList{"earlier", "date Jun 8", "msg 1", "msg 2", "closed 1", "skipped 2 from 2",
                         "date Yesterday", "msg 3", "closed 4 direct", "date Today", "msg 4",
                         "msg 5", "closed 5"}))
      << "a closing date is named only once the day is new; the last closed session ends the list";
  // A session without a held view closes without an entry.
  EXPECT_EQ(rows({item(1, 1, "customer", local(2026, 6, 10, 9)),
                  item(2, 2, "customer", local(2026, 6, 10, 9))},
                 now, true),
            (QStringList{"date Today", "msg 1", "msg 2"}));
}

TEST_F(ChatRowsTest, AwaitingReplyMarker) {
  const QDateTime sentAt = local(2026, 6, 10, 12);
  // A customer message whose sending status is the only thing that varies.
  auto mine = [&](app::MessageStatus status) {
    ChatViewItem i = item(9, 5, "customer", sentAt);
    i.status = status;
    return i;
  };
  struct Case {
    const char* name;
    ChatViewItem last;
    int afterMs;
    bool ended;
    bool marker;
  };
  // The first two cases fix the border: 29999 ms still shows the marker, 30000 ms does not. The
  // others stay at 1000 ms, well inside the limit, so only the status, the author or the ended
  // session can take the marker away.
  const Case cases[] = {
      {"29 s after a sent message", mine(app::MessageStatus::sent), 29999, false, true},
      {"at 30 s it is gone", mine(app::MessageStatus::sent), 30000, false, false},
      {"a sending message", mine(app::MessageStatus::sending), 1000, false, false},
      {"a failed message", mine(app::MessageStatus::failed), 1000, false, false},
      {"after a staff message", item(9, 5, "agent", sentAt), 1000, false, false},
      {"once the session ended", mine(app::MessageStatus::sent), 1000, true, false},
  };
  for (const Case& c : cases) {
    // The list holds at least the message itself, so last() has a row to return; the marker counts
    // only as the final row.
    const QStringList r = rows({c.last}, sentAt.addMSecs(c.afterMs), c.ended);
    EXPECT_EQ(r.last() == "awaiting", c.marker) << c.name;
  }
}

}  // namespace
