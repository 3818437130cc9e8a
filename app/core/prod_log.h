#pragma once
// The production log: `logs.txt` in the log directory, one record block per line, replaced
// at every start of the process. Lines written before the logger exists wait in a buffer of
// at most 50. Every line also becomes the session trail's current crumb.

#include "async_lock.h"

#include <QString>
#include <QStringList>

#include <QFuture>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QThreadPool;

namespace app {

// Where a flush's disk work runs when one is registered in the locator (tests register one that
// runs it inline or holds it); without one, on the sink's own I/O thread.
class LogFlushRunner {
 public:
  virtual ~LogFlushRunner() = default;
  virtual QFuture<bool> run(std::function<bool()> work) = 0;
};
// Runs the disk work at once on the caller's thread (tests).
class InlineLogFlush final : public LogFlushRunner {
 public:
  QFuture<bool> run(std::function<bool()> work) override {
    return QtFuture::makeReadyFuture(work());
  }
};

// The output of the production logger: a buffered stream to `<directory>/logs.txt` whose
// flushes run on an I/O thread. Without a directory it has no file and every line is lost
// (it never falls back to a file at the root of the file system).
class LogFileSink {
 public:
  explicit LogFileSink(std::optional<QString> directory);
  ~LogFileSink();
  LogFileSink(const LogFileSink&) = delete;
  LogFileSink& operator=(const LogFileSink&) = delete;

  // The file's path; empty without a directory.
  const QString& filePath() const { return path_; }

  // Opens the file in write mode, replacing the previous session's content.
  void openForWrite();
  // Opens the file to append to it (a background run beside the application's own session).
  void openForAppend() { open(true); }
  // Takes one record block (or any lines); written on the next flush. While a flush runs the
  // blocks wait, at most kPendingLimit of them: beyond that the oldest are dropped and
  // counted, and a "lines dropped" record stands in their place when they are written.
  void output(const QStringList& lines);
  static constexpr int kPendingLimit = 1000;
  int droppedLines() const { return dropped_; }
  // The flush in progress, or a new one.
  QCoro::Task<> awaitFlush();

  bool hasOpenSink() const { return open_ != nullptr; }
  bool isFlushing() const { return flushing_ != nullptr; }

 private:
  struct Stream;
  struct FlushWaiter;
  std::shared_ptr<Stream> currentSink();
  void open(bool append);
  void drop(const std::shared_ptr<Stream>& stream);
  static void append(const std::shared_ptr<Stream>& stream, const QStringList& lines);
  QCoro::Task<> flush();

  QString path_;
  std::shared_ptr<Stream> open_;
  std::optional<qint64> reopenAtMs_;  // monotonic time of the last failure
  std::shared_ptr<FlushWaiter> flushing_;
  QList<QStringList> pending_;
  int dropped_ = 0;  // blocks dropped from pending_ since the last "lines dropped" record
  std::unique_ptr<QThreadPool> io_;
};

// Formats one production line as its record block (without trailing newlines).
// `wallTime` is the local wall-clock time, `elapsedUs` the time since the first logger of
// the process was created.
QStringList formatRecordBlock(const QString& line, const QTime& wallTime, qint64 elapsedUs);

// The production log of the process, held by the locator (service<ProdLog>()).
class ProdLog {
 public:
  static constexpr int kBufferLimit = 50;
  static constexpr int kCrumbLength = 48;

  // Creates the production logger over a sink for `directory` (opening the file in write
  // mode) and the debug logger; each only once per process.
  void createLoggers(std::optional<QString> directory);
  bool hasProductionLogger() const { return sink_ != nullptr; }
  // A worker that runs beside the application's session (a background run) appends to the
  // log instead of starting it anew; set before createLoggers.
  void setAppendToLog(bool append) { appendToLog_ = append; }
  LogFileSink* sink() const { return sink_.get(); }

  // One line as its record block, timed now.
  QStringList recordBlock(const QString& line) const;

  const QStringList& bufferedLines() const { return buffered_; }
  const QString& lastCrumb() const { return crumb_; }
  int flushTimeoutCount() const { return flushTimeouts_; }
  bool hasDebugLogger() const { return debugLogger_; }

 private:
  friend QCoro::Task<> writeProdLog(QString message);
  friend QCoro::Task<> prodLogWritten();
  friend QCoro::Task<> appendProdLogLines(QStringList lines);
  friend QCoro::Task<> flushBufferedProdLog();
  friend void setLastCrumb(const QString& line);

  QStringList buffered_;
  bool appendToLog_ = false;
  AsyncLock lock_;
  int flushTimeouts_ = 0;
  std::unique_ptr<LogFileSink> sink_;
  bool debugLogger_ = false;
  QString crumb_;
  std::optional<qint64> firstLoggerNs_;
};

// Routes the info messages of the library's logging categories ("plenvik.*", logging.h) to the
// production log and every other message to the handler that was there before. Once per
// process, before anything logs: the library's entry points call it, and so do the tests.
void subscribeProductionLog();

// One production line. The subscription writes every qCInfo of the library through it without
// waiting; the start-up sequence, which waits for each of its lines to reach the disk (at most
// the flush cap), awaits it directly.
QCoro::Task<> writeProdLog(QString message);
// Completes when every line logged so far has been handed to the disk (as the flush cap
// allows), for a step that must not begin before its line is written, such as quitting.
QCoro::Task<> prodLogWritten();
QCoro::Task<> appendProdLogLines(QStringList lines);
QCoro::Task<> flushBufferedProdLog();
void setLastCrumb(const QString& line);
QString lastCrumb();

}  // namespace app
