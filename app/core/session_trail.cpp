/*
 * Keeps a small JSON record of the running session on disk and, at the next start, turns a record
 * that was not closed cleanly into history and log lines. Opening reads the old file and queues
 * its lines; the heartbeat start writes them out and begins the periodic saves, and a route change
 * asks for one more. Reading, writing queued lines and saving all take the same lock, so a save
 * cannot replace the old file while it is being read. Each save goes to a temporary file that then
 * replaces the real one, with growing pauses between failed attempts.
 */
#include "session_trail.h"

#include "async.h"
#include "errors.h"
#include "prod_log.h"
#include "service_locator.h"

#include "platform/fs/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>

namespace app {

namespace {

constexpr int kTailWindow = 65536;
// Seven attempts have six pauses between them: 50 + 100 + 200 + 400 + 800 + 1600 = 3150 ms before
// a step gives up.
constexpr int kAttempts = 7;
constexpr Milliseconds kFirstRetryDelay{50};
constexpr qint64 kLockedForMs = 2000;

// A type of its own, so that writeFileWithRetries marks a path as locked only when the retries ran
// out.
class FileSystemError : public AppError {
 public:
  using AppError::AppError;
};

// Until when (monotonic ms) each path whose rename kept failing counts as locked.
struct RecentlyLockedPaths {
  QHash<QString, qint64> until;
};
QHash<QString, qint64>& recentlyLocked() { return service<RecentlyLockedPaths>().until; }

// The text of a JSON value as a line shows it: texts as they are, null as "null".
QString lineText(const Json& v) {
  if (v.is_string()) return toQString(v);
  return QString::fromStdString(v.dump());
}

// A step reports failure by returning false and filling in the text; the text of the last attempt
// becomes the exception. An exception thrown by the step itself is not retried.
template <typename Step>
QCoro::Task<> withRetries(Step step) {
  Milliseconds delay = kFirstRetryDelay;
  for (int attempt = 1;; ++attempt) {
    QString error;
    if (step(&error)) co_return;
    if (attempt == kAttempts) throw FileSystemError(error);
    co_await sleepFor(delay);
    delay *= 2;
  }
}

}  // namespace

QCoro::Task<> writeFileWithRetries(QString path, QByteArray data) {
  // A name of this write's own: the window and a background run may write the trail at once.
  const QString tmp = platform::uniqueTempPath(path);
  // Runs on every way out, so a failed write leaves no temporary file behind.
  const auto leftOver = qScopeGuard([&] { QFile::remove(tmp); });
  const auto writeTemp = [&](QString* error) { return platform::writeTempFile(tmp, data, error); };
  co_await withRetries(writeTemp);
  // Spares a further round of rename retries on a path that has just failed them. If the failure
  // came at 10,000 ms, the entry says 12,000: a write at 11,999 throws here, one at 12,000 tries
  // again.
  auto it = recentlyLocked().find(path);
  if (it != recentlyLocked().end() && clock().monotonicMs() < *it)
    throw FileSystemError("recently locked");
  std::exception_ptr failure;
  try {
    const auto replace = [&](QString* error) { return platform::replaceFile(tmp, path, error); };
    co_await withRetries(replace);
  } catch (const FileSystemError&) {
    failure = std::current_exception();
  }
  if (failure) {
    recentlyLocked().insert(path, clock().monotonicMs() + kLockedForMs);
    std::rethrow_exception(failure);
  }
}

// Remembers the time from a block's time line and puts it before the messages that follow: "x
// 12:03:04.123" and then "x y Opened" give "12:03:04.123  Opened". A missing or unreadable file
// gives an empty list.
QStringList readLogTail(const QString& path) {
  static const QRegularExpression timeLine(QStringLiteral("^\\S+ (\\d{2}:\\d{2}:\\d{2}\\.\\d+)"));
  static const QRegularExpression messageLine(QStringLiteral("^\\S+ \\S+ (\\S.*)$"));
  QStringList out;
  QFile f(path);
  if (!f.exists() || !f.open(QIODevice::ReadOnly)) return out;
  // Bounds the read for a large log. The window can begin in the middle of a block, and a message
  // whose time line was cut off gets an empty time.
  if (f.size() > kTailWindow) f.seek(f.size() - kTailWindow);
  const QString text = QString::fromUtf8(f.readAll());
  QString time;
  for (const QString& raw : text.split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    // Tested first, because a time line with more text after the time would also match the message
    // pattern.
    if (auto m = timeLine.match(line); m.hasMatch()) {
      time = m.captured(1);
      continue;
    }
    auto m = messageLine.match(line);
    if (!m.hasMatch()) continue;
    const QString message = m.captured(1);
    if (message.startsWith(QLatin1String("ps ")) || message.startsWith(QLatin1String("---")))
      continue;
    out << time + QStringLiteral("  ") + message;
  }
  // Cut after the filtering, so the limit counts kept messages: of 25, the first 5 go.
  if (out.size() > SessionTrail::kTailLines) out = out.mid(out.size() - SessionTrail::kTailLines);
  return out;
}

void SessionTrail::reset() {
  // The timer's callback holds this object's address, and the object lives on after the
  // assignment, so the timer is stopped first.
  if (heartbeat_) heartbeat_->stop();
  *this = SessionTrail{};
}

QString SessionTrail::file() const {
  return directory_ ? QDir(*directory_).filePath(QStringLiteral("session.json")) : QString();
}

QCoro::Task<> SessionTrail::open(std::optional<QString> directory) {
  if (!directory) co_return;
  // A repeated set-up in this worker must not read this session's own trail as an earlier,
  // unclean one.
  if (loaded_ && directory_ == directory) co_return;
  // Set before the lock is taken, so a save requested during the read is accepted and waits its
  // turn.
  directory_ = directory;
  // The local copy keeps the lock alive until the guard is released, even if reset() replaces
  // chain_ meanwhile.
  auto chain = chain_;
  auto guard = co_await chain->acquire();
  co_await loadPrevious(*directory);
}

// Expects the caller to hold the lock. It writes nothing to disk: the results are the queued lines
// and the history text, which later saves include.
QCoro::Task<> SessionTrail::loadPrevious(QString directory) {
  const QString path = QDir(directory).filePath(QStringLiteral("session.json"));
  try {
    Json previous = Json::object();
    QFile f(path);
    if (f.exists()) {
      if (!f.open(QIODevice::ReadOnly)) throw AppError("session.json cannot be read");
      const Json parsed = parseJson(f.readAll());
      if (parsed.is_discarded()) throw AppError("session.json is not JSON");
      if (parsed.is_object()) previous = parsed;
    }
    Json history = Json::array();
    if (auto h = previous.find("history"); h != previous.end() && !h->is_null()) {
      if (!h->is_array()) throw AppError("the history is not a list");
      history = *h;
    }
    const Json current = previous.value("current", Json());
    // Anything but an explicit true counts as unclean, a missing "clean" too. Without a "current"
    // object, as on a first start, there is nothing to report.
    const bool unclean = current.is_object() && current.value("clean", Json()) != Json(true);
    QStringList tail;
    if (unclean) {
      // Once this session's logger exists, logs.txt is already this session's.
      if (!service<ProdLog>().hasProductionLogger())
        tail = readLogTail(QDir(directory).filePath(QStringLiteral("logs.txt")));
      Json tailJson = Json::array();
      for (const QString& line : tail) tailJson.push_back(toStd(line));
      history.push_back(Json{{"ended", current.value("ts", Json())},
                             {"route", current.value("route", Json())},
                             {"crumb", current.value("crumb", Json())},
                             {"tail", tailJson}});
      while (history.size() > kHistoryLimit) history.erase(history.begin());
    }
    QStringList lines;
    for (std::size_t i = 0; i < history.size(); ++i) {
      const Json& entry = history[i];
      // An unclean session was appended last, so only the final entry can be the new one.
      const bool newest = unclean && i + 1 == history.size();
      const auto field = [&](const char* name) {
        return entry.is_object() ? lineText(entry.value(name, Json())) : QStringLiteral("null");
      };
      lines << QStringLiteral("%1 %2 %3 %4")
                   .arg(newest ? QStringLiteral("ps unclean") : QStringLiteral("ps earlier"),
                        field("ended"), field("route"), field("crumb"));
    }
    for (const QString& line : tail) lines << QStringLiteral("ps tail ") + line;
    // Both results are stored after all the parsing, so a malformed file that throws earlier
    // leaves them untouched.
    queuedLines_ += lines;
    historyText_ = QString::fromStdString(history.dump());
  } catch (...) {
    // An unreadable trail adds nothing; the next saves start a new one.
  }
  loaded_ = true;
  co_return;
}

QCoro::Task<> SessionTrail::writeQueuedLines() {
  auto chain = chain_;
  auto guard = co_await chain->acquire();
  if (queuedLines_.isEmpty()) co_return;
  // The queue is emptied before the wait, so no line is written twice.
  const QStringList lines = std::exchange(queuedLines_, {});
  co_await appendProdLogLines(lines);
}

QCoro::Task<> SessionTrail::startHeartbeat() {
  if (!directory_) co_return;
  if (loaded_)
    co_await writeQueuedLines();
  else
    writeQueuedLines();  // the read of the previous trail is still running: the lines follow it
  // The first save is not waited for: a folder that refuses writes would hold the start-up
  // through the write's retries.
  save();
  if (!heartbeat_) heartbeat_ = repeating(kHeartbeat, timers_.get(), [this] { save(); });
}

QByteArray SessionTrail::fileText(bool clean) const {
  const QString crumb = lastCrumb();
  const Json current = {
      {"ts", toStd(clock().now().toLocalTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")))},
      {"route", route_ ? Json(toStd(*route_)) : Json()},
      {"crumb", toStd(crumb)},
      {"clean", clean},
  };
  // The history is already serialised, so it is joined in as text and not parsed again for each
  // save.
  return QByteArray("{\"current\":") + QByteArray::fromStdString(current.dump()) +
         QByteArray(",\"history\":") + historyText_.toUtf8() + '}';
}

QCoro::Task<> SessionTrail::writeStep(bool clean) {
  // Cleared before the text is built: a request that arrives during the write must queue a new
  // save, since this one would miss its changes.
  if (!clean) saveQueued_ = false;
  try {
    const QByteArray text = fileText(clean);
    co_await writeFileWithRetries(file(), text);
    ++writes_;
  } catch (...) {
    // Dropped: the next heartbeat writes again.
  }
}

QCoro::Task<> SessionTrail::save(bool clean) {
  if (!directory_) co_return;
  // While an unclean save waits for the lock, further unclean requests only wait for its result:
  // three requests lead to one write. A clean save is never merged.
  if (saveQueued_ && !clean) {
    auto done = queuedSaveDone_;
    co_await done->wait();
    co_return;
  }
  std::shared_ptr<AsyncEvent> done;
  if (!clean) {
    saveQueued_ = true;
    queuedSaveDone_ = std::make_shared<AsyncEvent>();
    // Kept locally because a later save may replace queuedSaveDone_ while this one is writing.
    done = queuedSaveDone_;
  }
  auto chain = chain_;
  auto guard = co_await chain->acquire();
  co_await writeStep(clean);
  // Also reached after a failed write, since writeStep swallows the error; the merged callers are
  // released either way.
  if (done) done->set();
}

void SessionTrail::setRoute(const QString& name) {
  if (!directory_) return;
  route_ = name;
  save();
}

QCoro::Task<> SessionTrail::markClean() {
  if (!directory_) co_return;
  // Stopped before the clean save is queued, so that no later tick marks the file unclean again.
  if (heartbeat_) heartbeat_->stop();
  co_await save(true);
}

}  // namespace app
