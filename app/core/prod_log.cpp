/*
 * Turns log lines into framed record blocks and writes them to a file without blocking the caller
 * on the disk. A line arrives through writeProdLog(), directly or from the Qt message handler, and
 * is buffered until a logger exists. appendProdLogLines() then takes the lock, formats each line,
 * gives it to the sink and waits a limited time for the flush. The sink collects text in the
 * stream's buffer and hands it to a worker thread; blocks that arrive during a flush wait in a
 * separate queue. A failed stream is dropped and reopened later.
 */
#include "prod_log.h"

#include "async.h"
#include "clock.h"
#include "logging.h"
#include "service_locator.h"
#include "startup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <cstdio>
#include <mutex>
#include <utility>

#include <qcoro/qcorofuture.h>

namespace app {

namespace {
constexpr qint64 kReopenAfterMs = 30000;
constexpr auto kFlushCap = Milliseconds(2000);
// Counts timeouts in a row, as a flush that ends in time resets the count. Once the limit is
// reached no batch waits any more, so nothing resets it again.
constexpr int kFlushTimeoutsAfterWhichNobodyWaits = 2;

const QString kTopBorder = QStringLiteral("┌") + QString(119, QChar(0x2500));
const QString kMiddleBorder = QStringLiteral("├") + QString(119, QChar(0x2504));
const QString kBottomBorder = QStringLiteral("└") + QString(119, QChar(0x2500));
}  // namespace

// The mutex guards the file, which the worker thread writes; the buffer is swapped out before the
// work starts, so the worker never touches it.
struct LogFileSink::Stream {
  std::mutex mutex;
  QFile file;
  QByteArray buffer;  // written by the GUI thread, handed to the I/O thread by flush
};

struct LogFileSink::FlushWaiter {
  AsyncEvent done;
};

LogFileSink::LogFileSink(std::optional<QString> directory) : io_(std::make_unique<QThreadPool>()) {
  io_->setMaxThreadCount(1);
  if (directory && !directory->isEmpty())
    path_ = QDir(*directory).filePath(QStringLiteral("logs.txt"));
}

LogFileSink::~LogFileSink() {
  io_->waitForDone(2000);
  if (open_) {
    std::lock_guard lock(open_->mutex);
    if (!open_->buffer.isEmpty()) open_->file.write(open_->buffer);
    open_->file.close();
  }
}

void LogFileSink::openForWrite() { open(false); }

void LogFileSink::open(bool append) {
  if (path_.isEmpty()) return;
  auto stream = std::make_shared<Stream>();
  stream->file.setFileName(path_);
  const auto mode = QIODevice::WriteOnly | (append ? QIODevice::Append : QIODevice::Truncate);
  // Made current before the file is opened, because drop() ignores a stream that is not the
  // current one and a failed open would then set no time for the next try.
  open_ = stream;
  if (!stream->file.open(mode)) drop(stream);
}

void LogFileSink::drop(const std::shared_ptr<Stream>& stream) {
  if (open_ != stream) return;
  open_.reset();
  reopenAtMs_ = clock().monotonicMs();
  pending_.clear();
  dropped_ = 0;
  std::lock_guard lock(stream->mutex);
  stream->file.close();
}

// Reopens a failed file when a line or flush asks for it at least 30 seconds later: after a
// failure at 100000 ms, a request at 129999 ms still gets nothing and one at 130000 ms reopens. It
// appends, so what was written before the failure stays. If opening fails again, drop() starts a
// new interval.
std::shared_ptr<LogFileSink::Stream> LogFileSink::currentSink() {
  if (!open_ && reopenAtMs_ && clock().monotonicMs() - *reopenAtMs_ >= kReopenAfterMs) {
    reopenAtMs_.reset();
    open(true);
  }
  return open_;
}

void LogFileSink::append(const std::shared_ptr<Stream>& stream, const QStringList& lines) {
  stream->buffer += lines.join(QLatin1Char('\n')).toUtf8();
  stream->buffer += '\n';
}

void LogFileSink::output(const QStringList& lines) {
  if (flushing_) {
    pending_.append(lines);
    // A disk that does not keep up costs the oldest waiting lines, never the latest ones:
    // those are the ones a crash report needs.
    while (pending_.size() > kPendingLimit) {
      pending_.removeFirst();
      ++dropped_;
    }
    return;
  }
  if (auto stream = currentSink()) append(stream, lines);
}

QCoro::Task<> LogFileSink::awaitFlush() {
  if (flushing_) {
    // A local reference keeps the waiter alive, since flush() clears the member before it sets the
    // event.
    auto waiter = flushing_;
    co_await waiter->done.wait();
    co_return;
  }
  co_await flush();
}

// Swaps the buffer out, writes it on the worker thread or the registered runner, then moves the
// blocks queued meanwhile into the buffer. Those blocks reach the file with the next flush, not
// this one.
QCoro::Task<> LogFileSink::flush() {
  auto stream = currentSink();
  if (!stream) co_return;
  auto waiter = std::make_shared<FlushWaiter>();
  flushing_ = waiter;
  QByteArray data;
  data.swap(stream->buffer);
  std::function<bool()> work = [stream, data = std::move(data)] {
    std::lock_guard lock(stream->mutex);
    if (!stream->file.isOpen()) return false;
    // A short write counts as a failure, just like an error, and makes the caller drop the stream.
    if (!data.isEmpty() && stream->file.write(data) != data.size()) return false;
    return stream->file.flush();
  };
  std::shared_ptr<LogFlushRunner> runner = ServiceLocator::instance().find<LogFlushRunner>();
  QFuture<bool> done =
      runner ? runner->run(std::move(work)) : QtConcurrent::run(io_.get(), std::move(work));
  const bool ok = co_await done;
  if (!ok) drop(stream);
  // Cleared before the waiters are woken, so that one which logs or flushes next does not join a
  // flush that has already ended.
  flushing_.reset();
  if (!pending_.isEmpty()) {
    const QList<QStringList> blocks = std::exchange(pending_, {});
    QStringList lines;
    // The count goes first because the dropped blocks were older than the ones that follow.
    if (const int dropped = std::exchange(dropped_, 0))
      lines << service<ProdLog>().recordBlock(QStringLiteral("%1 lines dropped").arg(dropped));
    for (const QStringList& block : blocks) lines << block;
    if (auto s = currentSink()) append(s, lines);
  }
  waiter->done.set();
}

// Splits the elapsed time into fields: 3723000045 microseconds gives 1 hour, 2 minutes, 3 seconds
// and 45 microseconds, shown as +1:02:03.000045. Hours are neither padded nor wrapped at 24.
QStringList formatRecordBlock(const QString& line, const QTime& wallTime, qint64 elapsedUs) {
  const qint64 hours = elapsedUs / 3600000000LL;
  const qint64 minutes = (elapsedUs / 60000000LL) % 60;
  const qint64 seconds = (elapsedUs / 1000000LL) % 60;
  const qint64 micros = elapsedUs % 1000000LL;
  const QString time = QStringLiteral("│ %1 (+%2:%3:%4.%5)")
                           .arg(wallTime.toString(QStringLiteral("HH:mm:ss.zzz")))
                           .arg(hours)
                           .arg(minutes, 2, 10, QLatin1Char('0'))
                           .arg(seconds, 2, 10, QLatin1Char('0'))
                           .arg(micros, 6, 10, QLatin1Char('0'));
  QStringList block{kTopBorder, time, kMiddleBorder};
  // Each line of a multi-line message gets its own row, and an empty message still gives one row.
  for (const QString& part : line.split(QLatin1Char('\n'))) block << QStringLiteral("│ 🐛 ") + part;
  block << kBottomBorder;
  return block;
}

void ProdLog::createLoggers(std::optional<QString> directory) {
  // Set before the file is opened and kept by later calls, so all elapsed times share one origin.
  if (!firstLoggerNs_) firstLoggerNs_ = clock().monotonicNs();
  if (!sink_) {
    sink_ = std::make_unique<LogFileSink>(std::move(directory));
    if (appendToLog_)
      sink_->openForAppend();
    else
      sink_->openForWrite();
  }
  debugLogger_ = true;
#ifdef PLENVIK_DEVELOPMENT
  // The debug logger of a development build: the library's debug messages reach the console.
  QLoggingCategory::setFilterRules(QStringLiteral("plenvik.*.debug=true"));
#endif
}

QStringList ProdLog::recordBlock(const QString& line) const {
  const qint64 elapsedUs = (clock().monotonicNs() - firstLoggerNs_.value_or(0)) / 1000;
  return formatRecordBlock(line, clock().now().time(), elapsedUs);
}

void setLastCrumb(const QString& line) {
  service<ProdLog>().crumb_ = line.left(ProdLog::kCrumbLength);
}

QString lastCrumb() { return service<ProdLog>().lastCrumb(); }

QCoro::Task<> writeProdLog(QString message) {
  ProdLog& log = service<ProdLog>();
  setLastCrumb(message);
  if (!log.hasProductionLogger()) {
    // A full buffer keeps its first 50 lines and ignores later ones, though these still become the
    // crumb.
    if (log.buffered_.size() < ProdLog::kBufferLimit) log.buffered_ << message;
    co_return;
  }
  QStringList one;  // not a braced list: g++ 12 cannot keep one alive across co_await
  one << message;
  co_await appendProdLogLines(std::move(one));
}

QCoro::Task<> prodLogWritten() {
  // Every write holds the FIFO lock until its flush ended: once the lock is ours, each line
  // before this call has been handed on.
  std::shared_ptr<ProdLog> log = heldService<ProdLog>();
  auto guard = co_await log->lock_.acquire();
}

namespace {
QtMessageHandler& previousHandler() {
  static QtMessageHandler handler = nullptr;
  return handler;
}

void productionLogHandler(QtMsgType type, const QMessageLogContext& context,
                          const QString& message) {
  // The category may be null, and the eight characters compared include the dot, so a name that
  // merely starts with the same word does not match.
  if (type == QtInfoMsg && context.category && qstrncmp(context.category, "plenvik.", 8) == 0) {
    QCoreApplication* application = QCoreApplication::instance();
    // The log's buffer and sink have no lock against other threads, so a message from another
    // thread is copied and queued to the application's thread.
    if (application && QThread::currentThread() != application->thread())
      QMetaObject::invokeMethod(
          application, [message] { runGuarded(writeProdLog(message)); }, Qt::QueuedConnection);
    else
      runGuarded(writeProdLog(message));
    return;
  }
  if (QtMessageHandler previous = previousHandler())
    previous(type, context, message);
  else
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}
}  // namespace

void subscribeProductionLog() {
  static bool done = false;
  // A second installation would return this handler as its own predecessor, and passing a message
  // on would then recurse without end.
  if (std::exchange(done, true)) return;
  previousHandler() = qInstallMessageHandler(productionLogHandler);
}

QCoro::Task<> appendProdLogLines(QStringList lines) {
  // Held across the waits: a test's reset meanwhile frees neither the log nor its sink.
  std::shared_ptr<ProdLog> held = heldService<ProdLog>();
  ProdLog& log = *held;
  // Held through both output and flush, so batches reach the sink whole and in the order they took
  // the lock.
  auto guard = co_await log.lock_.acquire();
  try {
    for (const QString& line : lines) {
      if (!log.sink_) break;
      log.sink_->output(log.recordBlock(line));
    }
    if (log.sink_ && log.flushTimeouts_ < kFlushTimeoutsAfterWhichNobodyWaits) {
      QCoro::Task<> flushing = log.sink_->awaitFlush();
      const bool flushed = co_await awaitWithin(std::move(flushing), kFlushCap);
      if (flushed)
        log.flushTimeouts_ = 0;
      else
        ++log.flushTimeouts_;
    } else if (log.sink_ && !log.sink_->isFlushing()) {
      // After repeated slow flushes no line waits for the disk, but the lines still go to it:
      // the batch starts a flush and goes on; lines logged meanwhile wait (bounded) for it.
      runGuarded(log.sink_->awaitFlush());
    }
  } catch (...) {
    // A failing batch is dropped silently: the log must never take the application down.
  }
}

QCoro::Task<> flushBufferedProdLog() {
  ProdLog& log = service<ProdLog>();
  if (log.buffered_.isEmpty() || !log.hasProductionLogger()) co_return;
  // Emptied before the wait, so a second call cannot write the same lines again. The records carry
  // the time of this flush, not the time the lines were logged.
  const QStringList copy = std::exchange(log.buffered_, {});
  co_await appendProdLogLines(copy);
}

}  // namespace app
