/*
 * Follows log lines from the call that writes them to their place in logs.txt, and checks which
 * are kept when the disk is slow, full or absent. Lines written before the loggers exist are
 * buffered; later ones are gathered and flushed as a batch once the turn ends, which the tests
 * trigger by moving the clock by 0 ms. The flush itself goes through a replaceable runner, so a
 * test can hold it back and let the time-outs pass on the clock. Where a flush finishes through a
 * future or a line comes from another thread, the tests wait in real time before they read the
 * file.
 */
#include "core_fixture.h"

#include "app/core/logging.h"

#include <QFile>
#include <QPromise>
#include <QTemporaryDir>

#include <thread>

namespace {

using app::Milliseconds;
using app::ProdLog;

// Gives each test a directory of its own for the log, so sessions and failures of one test leave
// nothing for the next.
class ProdLogTest : public coretest::CoreWorld {
 protected:
  void SetUp() override {
    CoreWorld::SetUp();
    // A fatal failure in the set-up keeps the test body from running without a directory.
    ASSERT_TRUE(dir.isValid());
  }
  QString path() const { return dir.filePath("logs.txt"); }
  // The flushes run through `runner` from now on.
  static void flushThrough(std::shared_ptr<app::LogFlushRunner> runner) {
    // The old runner has to be forgotten before another is registered for the type. The log asks
    // for its runner when it flushes, so a swap also works after the loggers were created.
    auto& locator = app::ServiceLocator::instance();
    locator.forget<app::LogFlushRunner>();
    locator.registerSingleton<app::LogFlushRunner>(std::move(runner));
  }
  // Returns the logged messages without the frame and time lines around them, which lets tests
  // compare plain texts.
  QStringList fileLines() const { return coretest::prodLines(path()); }
  QTemporaryDir dir;
};

TEST_F(ProdLogTest, RecordBlockLayout) {
  // Three message lines plus the top border, the time line, the divider and the bottom border make
  // seven. The last argument is the time since the start in microseconds: 1250000 is 1.25 s.
  const QStringList block = app::formatRecordBlock("one\ntwo\nthree", QTime(9, 5, 3, 42), 1250000);
  ASSERT_EQ(block.size(), 7);
  // The corner and 119 dashes give a width of 120 characters.
  EXPECT_EQ(block[0], "┌" + QString(119, QChar(0x2500)));
  EXPECT_EQ(block[1], "│ 09:05:03.042 (+0:00:01.250000)");
  EXPECT_EQ(block[2], "├" + QString(119, QChar(0x2504)));
  EXPECT_EQ(block[3], "│ 🐛 one");
  EXPECT_EQ(block[4], "│ 🐛 two");
  EXPECT_EQ(block[5], "│ 🐛 three");
  EXPECT_EQ(block[6], "└" + QString(119, QChar(0x2500)));
  // 3723000001 microseconds are 3723 s and 1 microsecond, that is 1 h, 2 min, 3 s and .000001. The
  // hour is not padded, the other parts are.
  EXPECT_EQ(app::formatRecordBlock("x", QTime(23, 59, 59, 999), 3723000001LL)[1],
            "│ 23:59:59.999 (+1:02:03.000001)");
}

TEST_F(ProdLogTest, FirstFiftyEarlyLinesAreKeptInOrder) {
  // One line more than the buffer holds: the 51st is discarded and the first fifty stay.
  for (int i = 1; i <= 51; ++i) app::writeProdLog(QStringLiteral("early %1").arg(i));
  EXPECT_EQ(app::service<ProdLog>().bufferedLines().size(), 50);
  app::service<ProdLog>().createLoggers(dir.path());
  // Written while the early lines are still buffered. Creating the loggers does not release them,
  // so the heading can go in front before the next call does.
  app::writeProdLog("----------PROD LOGS----------");
  app::flushBufferedProdLog();
  app::writeProdLog("after");
  clock->advance(Milliseconds(0));
  const QStringList lines = fileLines();
  // The heading, fifty early lines and "after" make 52.
  ASSERT_EQ(lines.size(), 52);
  EXPECT_EQ(lines.first(), "----------PROD LOGS----------");
  EXPECT_EQ(lines[1], "early 1");
  EXPECT_EQ(lines[50], "early 50");
  EXPECT_EQ(lines[51], "after");
}

// The production log subscribes to the info level of the library's categories: a line from any
// thread arrives; another category's info, a warning and a debug message stay out.
TEST_F(ProdLogTest, TheInfoLinesOfTheLibrarysCategoriesAreTheProductionLog) {
  app::service<ProdLog>().createLoggers(dir.path());
  const QLoggingCategory plenvikOther("plenvik.other", QtInfoMsg);
  const QLoggingCategory outside("outside.library");
  qCInfo(lcCore).noquote() << "core line";
  qCInfo(outside) << "not ours";
  qCWarning(lcCore) << "a warning";
  qCDebug(lcCore) << "a debug message";
  EXPECT_FALSE(lcCore().isDebugEnabled()) << "debug stays off until a development build asks";
  // A worker's line is handed to the log's own thread, after what that thread logged.
  std::thread worker([&] { qCInfo(plenvikOther).noquote() << "from a worker"; });
  // Joined first, so the worker has certainly logged before the next line is written; the order in
  // the file then shows the handover, not a race.
  worker.join();
  qCInfo(plenvikOther).noquote() << "on the log's thread";
  ASSERT_TRUE(testsupport::waitFor([&] { return fileLines().size() >= 3; }));
  EXPECT_EQ(fileLines(), (QStringList{"core line", "on the log's thread", "from a worker"}));
  // The crumb follows the order of arrival: the worker logged earlier, but its line is taken over
  // last.
  EXPECT_EQ(app::lastCrumb(), "from a worker");
}

TEST_F(ProdLogTest, CrumbIsTheFirst48Characters) {
  const QString long49 = QString(49, 'a');
  // No loggers are created in this test, so the crumb does not depend on a file.
  app::writeProdLog(long49);
  EXPECT_EQ(app::lastCrumb(), QString(48, 'a'));
  // A shorter line replaces the crumb as a whole; nothing of the earlier one remains behind it.
  app::writeProdLog("short");
  EXPECT_EQ(app::lastCrumb(), "short");
}

TEST_F(ProdLogTest, EachStartReplacesThePreviousSession) {
  app::service<ProdLog>().createLoggers(dir.path());
  app::writeProdLog("first session");
  clock->advance(Milliseconds(0));
  app::ServiceLocator::instance().forget<ProdLog>();  // a new process
  app::service<ProdLog>().createLoggers(dir.path());
  app::writeProdLog("second session");
  clock->advance(Milliseconds(0));
  EXPECT_EQ(fileLines(), QStringList{"second session"});
}

TEST_F(ProdLogTest, UnknownDirectoryWritesNoFileAnywhere) {
  app::service<ProdLog>().createLoggers(std::nullopt);
  EXPECT_TRUE(app::service<ProdLog>().sink()->filePath().isEmpty());
  app::writeProdLog("lost");
  clock->advance(Milliseconds(0));
  EXPECT_FALSE(app::service<ProdLog>().sink()->hasOpenSink());
  // An unknown directory joined with the file name as empty text would give this path in the root.
  EXPECT_FALSE(QFile::exists("/logs.txt"));
}

TEST_F(ProdLogTest, FailedStreamIsReopenedForAppendAfter30Seconds) {
  // Writes to /dev/full fail on flush, as a full disk does.
  ASSERT_TRUE(QFile::link("/dev/full", path()));
  app::service<ProdLog>().createLoggers(dir.path());
  app::writeProdLog("fails");
  clock->advance(Milliseconds(0));
  EXPECT_FALSE(app::service<ProdLog>().sink()->hasOpenSink());

  // An ordinary file with content takes the place of the link, so that a reopening that truncates
  // can be told from one that appends.
  ASSERT_TRUE(QFile::remove(path()));
  {
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("earlier content\n");
  }
  // Still inside the pause of 30 s, so the line written next is dropped, not kept for later. The
  // further second below completes the pause.
  clock->advance(Milliseconds(29000));
  app::writeProdLog("lost within 30 s");
  clock->advance(Milliseconds(1000));
  app::writeProdLog("appended");
  clock->advance(Milliseconds(0));
  const QString text = testsupport::readText(path());
  EXPECT_TRUE(text.startsWith("earlier content\n"));
  EXPECT_EQ(fileLines(), QStringList{"appended"});
}

// Holds every flush until the test lets it finish.
struct HeldIo final : app::LogFlushRunner {
  struct Job {
    // The actual writing to the file; its result tells whether that worked.
    std::function<bool()> work;
    std::shared_ptr<QPromise<bool>> promise;
  };
  QList<Job> jobs;
  QFuture<bool> run(std::function<bool()> work) override {
    // Shared because a QPromise can only be moved, while the elements of a QList have to be
    // copyable.
    auto promise = std::make_shared<QPromise<bool>>();
    // Marks the future as running; it stays unfinished until finishAll(), which is what the log
    // sees as a slow disk.
    promise->start();
    jobs.append({std::move(work), promise});
    return promise->future();
  }
  // The held work runs here, on the calling thread, so nothing reaches the file earlier. The
  // result is added before finish(), since a finished promise takes no more results.
  void finishAll() {
    for (auto& j : jobs) {
      j.promise->addResult(j.work());
      j.promise->finish();
    }
    // Emptied so that a test can wait for the list to fill again and know that a new flush has
    // started.
    jobs.clear();
  }
};

// After two slow flushes in a row no line waits for the disk any more, but every line still
// reaches it: each batch starts a flush when none runs.
TEST_F(ProdLogTest, TwoSlowFlushesInARowStopTheWaitingNotTheWriting) {
  auto held = std::make_shared<HeldIo>();
  HeldIo& io = *held;
  flushThrough(held);
  app::service<ProdLog>().createLoggers(dir.path());
  bool third = false;
  app::writeProdLog("one");
  app::writeProdLog("two");
  // A flush counts as timed out after 2 s. The same held flush is counted again after 2 s more,
  // which makes two in a row.
  clock->advance(Milliseconds(2000));
  EXPECT_EQ(app::service<ProdLog>().flushTimeoutCount(), 1);
  clock->advance(Milliseconds(2000));
  EXPECT_EQ(app::service<ProdLog>().flushTimeoutCount(), 2);
  auto body = [&]() -> QCoro::Task<> {
    // A local of the coroutine, so the text lives in its frame while the write is suspended.
    const QString line = QStringLiteral("three");
    co_await app::writeProdLog(line);
    third = true;
  };
  body();  // the closure must outlive the suspended coroutine
  EXPECT_TRUE(third) << "after two time-outs a line no longer waits for the disk";
  io.finishAll();
  ASSERT_TRUE(testsupport::waitFor([&] { return !app::service<ProdLog>().sink()->isFlushing(); }));
  app::writeProdLog("four");
  clock->advance(Milliseconds(0));
  // The new flush must have been handed over first; finishing an empty list would do nothing and
  // leave "four" unwritten.
  ASSERT_TRUE(testsupport::waitFor([&] { return !io.jobs.isEmpty(); }));
  io.finishAll();
  ASSERT_TRUE(testsupport::waitFor([&] { return !app::service<ProdLog>().sink()->isFlushing(); }));
  EXPECT_EQ(fileLines(), (QStringList{"one", "two", "three", "four"}))
      << "later lines still reach the file";
}

// A flush that does not end holds the lines logged meanwhile, at most kPendingLimit of them:
// the oldest go, and one counted record says so where they were.
TEST_F(ProdLogTest, AStuckDiskDropsOnlyTheOldestWaitingLines) {
  auto held = std::make_shared<HeldIo>();
  HeldIo& io = *held;
  flushThrough(held);
  app::service<ProdLog>().createLoggers(dir.path());
  app::writeProdLog("first");
  clock->advance(Milliseconds(4000));  // two slow flushes of the first line
  constexpr int kExtra = 7;
  const int total = app::LogFileSink::kPendingLimit + kExtra;
  for (int i = 0; i < total; ++i) app::writeProdLog(QStringLiteral("line %1").arg(i));
  clock->advance(Milliseconds(4000));
  EXPECT_EQ(app::service<ProdLog>().sink()->droppedLines(), kExtra);
  io.finishAll();
  ASSERT_TRUE(testsupport::waitFor([&] { return !app::service<ProdLog>().sink()->isFlushing(); }));
  app::writeProdLog("after");
  clock->advance(Milliseconds(0));
  ASSERT_TRUE(testsupport::waitFor([&] { return !io.jobs.isEmpty(); }));
  io.finishAll();
  ASSERT_TRUE(testsupport::waitFor([&] { return !app::service<ProdLog>().sink()->isFlushing(); }));
  const QStringList lines = fileLines();
  ASSERT_GE(lines.size(), 3);
  EXPECT_EQ(lines.first(), "first");
  EXPECT_EQ(lines[1], QStringLiteral("%1 lines dropped").arg(kExtra));
  EXPECT_EQ(lines[2], QStringLiteral("line %1").arg(kExtra)) << "the oldest went";
  EXPECT_EQ(lines.last(), "after");
  EXPECT_EQ(lines[lines.size() - 2], QStringLiteral("line %1").arg(total - 1));
  // "first", the record of the dropped lines, the full waiting list and "after".
  EXPECT_EQ(lines.size(), 1 + 1 + app::LogFileSink::kPendingLimit + 1);
}

TEST_F(ProdLogTest, OneSlowFlushThenASuccessResetsTheCount) {
  auto held = std::make_shared<HeldIo>();
  HeldIo& io = *held;
  flushThrough(held);
  app::service<ProdLog>().createLoggers(dir.path());
  app::writeProdLog("slow");
  clock->advance(Milliseconds(2000));
  EXPECT_EQ(app::service<ProdLog>().flushTimeoutCount(), 1);
  io.finishAll();
  ASSERT_TRUE(testsupport::waitFor([&] { return !app::service<ProdLog>().sink()->isFlushing(); }));
  // Later flushes run at once; the held runner would keep the next one from succeeding.
  flushThrough(std::make_shared<app::InlineLogFlush>());
  app::writeProdLog("fast");
  clock->advance(Milliseconds(0));
  // One success sets the count back to 0, so time-outs add up only when they follow each other.
  EXPECT_EQ(app::service<ProdLog>().flushTimeoutCount(), 0);
  EXPECT_EQ(fileLines(), (QStringList{"slow", "fast"}));
}

}  // namespace
