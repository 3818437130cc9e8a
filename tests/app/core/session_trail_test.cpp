// The session trail: the file on its heartbeat, the history of unclean ends with their log
// tails, the "ps" lines, and the atomic write with its retries.

#include "core_fixture.h"

#include "app/core/service_locator.h"
#include "app/core/session_trail.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

using app::parseJson;
using app::toQString;
using app::toStd;

using app::Milliseconds;
using app::SessionTrail;

// Plays an earlier session by putting session.json and logs.txt under appDataDir() before
// startSession(), then reads the outcome back from those files and from the lines of the new log.
// Time is moved by hand through the virtual clock, so heartbeats and retries fall on exact
// milliseconds.
class SessionTrailTest : public coretest::CoreWorld {
 protected:
  // The process object of the test, made after the set-up reset the locator.
  SessionTrail& trail() { return app::service<SessionTrail>(); }
  QString sessionFile() const { return QDir(appDataDir()).filePath("session.json"); }
  // Read from disk at each call, so a test sees what has been saved so far and not what the trail
  // holds in memory.
  Json session() const { return parseJson(testsupport::readText(sessionFile()).toUtf8()); }
  // The QFile closes when it leaves the scope, which flushes the text before the trail reads it. A
  // failed open ends this helper alone: it is recorded as a failure, but the calling test goes on.
  void writeFile(const QString& path, const QByteArray& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  }
  void writeSession(const Json& j) {
    writeFile(sessionFile(), QByteArray::fromStdString(j.dump()));
  }
  // logs.txt of an earlier session: one record block per message.
  void writeLog(const QStringList& messages, int startSecond = 0) {
    QStringList out;
    // With startSecond 0, message i gets the time 09:05:00.042 plus i seconds, so a message's
    // index can be read back from its time: index 5 is 09:05:05.042.
    for (int i = 0; i < messages.size(); ++i)
      out += app::formatRecordBlock(messages[i],
                                    QTime(9, 5, 0).addSecs(startSecond + i).addMSecs(42), 1000);
    writeFile(QDir(appDataDir()).filePath("logs.txt"), (out.join('\n') + '\n').toUtf8());
  }
  // The set-up's order: read the previous trail, then the new logger, then the heartbeat.
  void startSession() {
    // open() has to run while logs.txt still holds the earlier session's lines, because the tail
    // is taken from them. The new logger then replaces that log, and the "ps" lines go into the
    // new one.
    complete(trail().open(appDataDir()));
    app::service<app::ProdLog>().createLoggers(appDataDir());
    complete(trail().startHeartbeat());
  }
  // The mark clean: false is what makes the next start record this session; its ts becomes the
  // "ended" of the history entry.
  static Json unclean(const char* ts, const char* route, const char* crumb) {
    return {{"ts", ts}, {"route", route}, {"crumb", crumb}, {"clean", false}};
  }
};

// The entry is marked unclean from the start because a killed process gets no chance to write at
// its end. markClean() is what turns the mark to true.
TEST_F(SessionTrailTest, FirstStartWritesAnEmptyHistoryMarkedUnclean) {
  startSession();
  // Checked as text because the order of the keys counts here: "current", led by its ts, comes
  // before "history".
  const QString text = testsupport::readText(sessionFile());
  EXPECT_TRUE(text.startsWith("{\"current\":{\"ts\":\"")) << text.toStdString();
  EXPECT_TRUE(text.endsWith(",\"history\":[]}")) << text.toStdString();
  const Json j = session();
  // 19 characters are a date of 10, the T and a time of 8: local time to the second, with no
  // fraction and no zone.
  EXPECT_EQ(j["current"]["ts"].get<std::string>().size(), 19u);
  EXPECT_EQ(j["current"]["ts"],
            clock->now().toLocalTime().toString("yyyy-MM-dd'T'HH:mm:ss").toStdString());
  EXPECT_TRUE(j["current"]["route"].is_null());
  EXPECT_EQ(j["current"]["clean"], false);
  EXPECT_FALSE(lines().join('\n').contains("ps ")) << "no ps lines on a first start";
}

// A current entry with clean: true is dropped instead of moving to the history. What the history
// already holds stays as it was and is still logged, as one "ps earlier" line with its end, route
// and crumb.
TEST_F(SessionTrailTest, AnOrderlyQuitAddsNothing) {
  Json earlier = Json::array({{{"ended", "2026-01-01T08:00:00"},
                               {"route", "home"},
                               {"crumb", "sru"},
                               {"tail", Json::array()}}});
  writeSession(
      {{"current",
        {{"ts", "2026-01-02T10:00:00"}, {"route", "home"}, {"crumb", "x"}, {"clean", true}}},
       {"history", earlier}});
  startSession();
  EXPECT_EQ(session()["history"], earlier);
  EXPECT_TRUE(lines().contains("ps earlier 2026-01-01T08:00:00 home sru"));
}

TEST_F(SessionTrailTest, AKilledSessionBecomesAnEntryWithItsLogTail) {
  // The log gets 26 messages: the header at index 0, "step n" at index n, and a "ps" line at index
  // 25. Header and "ps" lines do not count towards the twenty, so the tail runs from step 5
  // (09:05:05) to step 24 (09:05:24). If the "ps" line counted, it would start at step 6.
  QStringList messages;
  for (int i = 1; i <= 24; ++i) messages << QStringLiteral("step %1").arg(i);
  messages.insert(0, "----------PROD LOGS----------");
  messages << "ps unclean from an older trail";
  writeLog(messages);
  // A history of null is taken as an empty one, so the killed session becomes its first entry.
  writeSession(
      {{"current", unclean("2026-01-04T22:10:05", "nodes", "nav nodes")}, {"history", nullptr}});
  startSession();

  const Json history = session()["history"];
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["ended"], "2026-01-04T22:10:05");
  EXPECT_EQ(history[0]["route"], "nodes");
  EXPECT_EQ(history[0]["crumb"], "nav nodes");
  const Json tail = history[0]["tail"];
  ASSERT_EQ(tail.size(), 20u);
  EXPECT_EQ(tail[0], "09:05:05.042  step 5");
  EXPECT_EQ(tail[19], "09:05:24.042  step 24");

  const QStringList now = lines();
  // The tail's lines follow the "ps unclean" line directly, oldest first. Their own "ps " prefix
  // also keeps them out of the tail that a later start would take from this log.
  const qsizetype at = now.indexOf("ps unclean 2026-01-04T22:10:05 nodes nav nodes");
  ASSERT_GE(at, 0) << now.join('\n').toStdString();
  EXPECT_EQ(now.mid(at + 1, 20).first(), "ps tail 09:05:05.042  step 5");
  EXPECT_EQ(now.filter(QRegularExpression("^ps tail ")).size(), 20);
  for (const auto& line : tail) {
    // 14 characters are the time, "09:05:05.042" with 12, and the two spaces after it.
    const QString text = toQString(line).mid(14);
    EXPECT_FALSE(text.startsWith("ps ") || text.startsWith("---")) << text.toStdString();
  }
}

TEST_F(SessionTrailTest, TheHistoryKeepsTheLastFiveUncleanEnds) {
  // Five stored ends and the new e6 make six, one more than is kept, so e1 goes and e2 to e6 stay.
  Json history = Json::array();
  for (int i = 1; i <= 5; ++i)
    history.push_back({{"ended", "e" + std::to_string(i)},
                       {"route", nullptr},
                       {"crumb", nullptr},
                       {"tail", Json::array()}});
  writeSession({{"current", unclean("e6", "home", "Iarc")}, {"history", history}});
  startSession();
  const Json kept = session()["history"];
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept[0]["ended"], "e2") << "the oldest is dropped";
  EXPECT_EQ(kept[4]["ended"], "e6");
  // The kept ends are logged from oldest to newest, before the new unclean one. A null route or
  // crumb is printed as the word null.
  EXPECT_TRUE(coretest::inOrder(
      lines(), {"ps earlier e2 null null", "ps earlier e5 null null", "ps unclean e6 home Iarc"}));
}

// The second case holds a proper unclean "current" and still adds nothing: a history of the wrong
// type makes the whole trail unusable, while a history of null is accepted as empty.
TEST_F(SessionTrailTest, UnreadableTrailsAddNothing) {
  struct Case {
    const char* name;
    QByteArray text;
  } cases[] = {
      {"not JSON", "{\"current\":"},
      {"history not a list", R"({"current":{"ts":"t","clean":false},"history":{"a":1}})"},
      {"not an object", "[1,2,3]"},
      {"current not an object", R"({"current":"x","history":[]})"},
  };
  for (const auto& c : cases) {
    // These two calls make each case a start of its own. open() on a trail that is already loaded
    // counts as a second set-up of the same session, and the file written below would not be taken
    // for an earlier one.
    trail().reset();
    app::ServiceLocator::instance().forget<app::ProdLog>();
    writeFile(sessionFile(), c.text);
    startSession();
    // Loaded means that the reading is over, not that the file had anything usable in it.
    EXPECT_TRUE(trail().isLoaded()) << c.name;
    EXPECT_TRUE(trail().queuedCrumbLines().isEmpty()) << c.name;
    EXPECT_EQ(session()["history"], Json::array()) << c.name;
  }
}

TEST_F(SessionTrailTest, TheTailIsReadFromTheLast64KiB) {
  // One record whose message lines run far past the window: the window starts among them, so
  // they come without a time.
  QStringList many;
  // A line has 10 characters of text and number, 20 of filling and a newline, so 3,000 of them
  // come to at least 93,000 bytes, well past the window of 65,536.
  for (int i = 0; i < 3000; ++i)
    many << QStringLiteral("line %1 ").arg(i, 4, 10, QLatin1Char('0')) + QString(20, 'x');
  writeLog({many.join('\n')});
  ASSERT_GT(QFileInfo(QDir(appDataDir()).filePath("logs.txt")).size(), 65536);
  const QStringList tail = app::readLogTail(QDir(appDataDir()).filePath("logs.txt"));
  ASSERT_EQ(tail.size(), 20);
  // The time is empty here, so the line begins with the two spaces that otherwise separate it from
  // the text.
  EXPECT_EQ(tail.last(), "  line 2999 " + QString(20, 'x'));
  EXPECT_TRUE(tail.first().startsWith("  line 2980"));
  EXPECT_TRUE(app::readLogTail(QDir(appDataDir()).filePath("missing.txt")).isEmpty());
}

TEST_F(SessionTrailTest, TheHeartbeatWritesTheLatestCrumbAndRouteEveryTenSeconds) {
  startSession();
  // A log line becomes the crumb in memory. setRoute() saves at once and takes this one to disk,
  // cut to 48 characters, which ends it at "ch". "sru" comes after that save and has to wait for
  // the beat at 10,000 ms.
  app::writeProdLog(QStringLiteral("nav home, and a crumb longer than forty-eight characters"));
  trail().setRoute(QStringLiteral("home"));
  app::writeProdLog(QStringLiteral("sru"));
  clock->advance(Milliseconds(9999));
  EXPECT_EQ(session()["current"]["crumb"], "nav home, and a crumb longer than forty-eight ch")
      << "the route change saved the crumb of its moment";
  clock->advance(Milliseconds(1));
  EXPECT_EQ(session()["current"]["crumb"], "sru");
  EXPECT_EQ(session()["current"]["route"], "home");
  EXPECT_EQ(session()["current"]["clean"], false);

  complete(trail().markClean());
  EXPECT_EQ(session()["current"]["clean"], true);
  // 30 seconds would hold three more beats. An unchanged count shows that none of them writes over
  // the clean mark.
  const int writes = trail().writes();
  clock->advance(Milliseconds(30000));
  EXPECT_EQ(trail().writes(), writes) << "the heartbeat stops at an orderly quit";
}

TEST_F(SessionTrailTest, RouteChangesWhileASaveIsQueuedAreMergedIntoIt) {
  startSession();
  // A non-empty folder in the file's place makes the next write's rename retry (50 ms,
  // 100 ms, ...); each write has a temporary name of its own, so that cannot be blocked.
  const QString file = QDir(appDataDir()).filePath("session.json");
  ASSERT_TRUE(!QFile::exists(file) || QFile::remove(file));
  ASSERT_TRUE(QDir().mkpath(file + "/inside"));
  // The first change starts a save that runs into the folder. The other three arrive while it is
  // retrying and share one further save, which takes the route as it stands when it runs:
  // "account".
  trail().setRoute(QStringLiteral("login"));
  trail().setRoute(QStringLiteral("register"));
  trail().setRoute(QStringLiteral("code"));
  trail().setRoute(QStringLiteral("account"));
  // Taken after the four changes, yet both saves are still to be counted, as the first is blocked
  // and the second waits behind it.
  const int before = trail().writes();
  // The attempts fall at 0, 50 and 150 ms. The folder goes at 100 ms, after the second has failed,
  // so the third gets through within the 200 ms that follow.
  clock->advance(Milliseconds(100));
  ASSERT_TRUE(QDir(file).removeRecursively());
  clock->advance(Milliseconds(200));
  EXPECT_EQ(trail().writes() - before, 2)
      << "the blocked save, then one save for the three queued changes";
  EXPECT_EQ(session()["current"]["route"], "account");
}

TEST_F(SessionTrailTest, ARenameThatKeepsFailingLocksThePathForTwoSeconds) {
  const QString target = QDir(appDataDir()).filePath("locked.json");
  QDir(appDataDir())
      .mkpath("locked.json/inside");  // a non-empty folder cannot be replaced by a file
  // Seven attempts have six waits between them, each twice the one before: 50 + 100 + 200 + 400 +
  // 800 + 1,600 = 3,150 ms. At 3,149 ms the last attempt is still to come.
  auto first = coretest::finish(
      clock.get(), app::writeFileWithRetries(target, QByteArrayLiteral("{}")), Milliseconds(3149));
  EXPECT_FALSE(first->done) << "seven attempts take 50 + 100 + ... + 1,600 ms";
  clock->advance(Milliseconds(1));
  ASSERT_TRUE(first->done);
  EXPECT_TRUE(first->error);

  // The lock belongs to the path, not to the call: a new write within the two seconds gets an
  // error of its own instead of going through the retries again.
  auto second =
      coretest::finish(clock.get(), app::writeFileWithRetries(target, QByteArrayLiteral("{}")));
  ASSERT_TRUE(second->done) << "a recently locked path fails at once";
  EXPECT_EQ(app::errorText(second->error), "recently locked");

  // Both obstacles have to go before the third write can succeed: the two seconds of the lock and
  // the folder itself.
  clock->advance(Milliseconds(2000));
  QDir(target).removeRecursively();
  auto third = coretest::finish(clock.get(),
                                app::writeFileWithRetries(target, QByteArrayLiteral("{\"a\":1}")));
  ASSERT_TRUE(third->done);
  EXPECT_FALSE(third->error);
  EXPECT_EQ(testsupport::readText(target), "{\"a\":1}");
}

TEST_F(SessionTrailTest, ASecondSetUpDoesNotRecordItsOwnSession) {
  startSession();
  // The file now says clean: false because this very session is still running. Read as an earlier
  // session's, it would be recorded as a killed one.
  complete(trail().open(appDataDir()));
  complete(trail().startHeartbeat());
  EXPECT_EQ(session()["history"], Json::array());
}

TEST_F(SessionTrailTest, WithoutADirectoryTheTrailDoesNothing) {
  // Without a directory the calls still complete, so a caller can await them as usual; nothing is
  // written and nothing is counted.
  complete(trail().open(std::nullopt));
  complete(trail().startHeartbeat());
  complete(trail().save());
  trail().setRoute(QStringLiteral("home"));
  EXPECT_FALSE(trail().hasDirectory());
  EXPECT_EQ(trail().writes(), 0);
  EXPECT_FALSE(QFile::exists(sessionFile()));
}

}  // namespace
