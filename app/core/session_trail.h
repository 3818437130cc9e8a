#pragma once
// The session trail `session.json` in the log directory: rewritten every 10 seconds with the
// time, the current route and the current crumb (the latest production line), marked unclean;
// an orderly quit writes it once more marked clean. The next start turns an unclean last
// state, with the tail of that session's logs.txt, into a history entry (at most five) and
// writes "ps" lines about them into the new production log. Every operation runs on one
// serial chain, in request order.

#include "async_lock.h"
#include "clock.h"
#include "json.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class AsyncEvent;

class SessionTrail {
 public:
  static constexpr int kHistoryLimit = 5;
  static constexpr int kTailLines = 20;
  static constexpr Milliseconds kHeartbeat{10000};

  // Reads the previous session's trail in `directory`; with none the trail stays off.
  QCoro::Task<> open(std::optional<QString> directory);
  // Writes the queued "ps" lines, saves once and starts the 10-second heartbeat.
  QCoro::Task<> startHeartbeat();
  // Queues one write of the file (merged into a queued one unless clean).
  QCoro::Task<> save(bool clean = false);
  // The route observer: the route becomes `name` and a save is requested.
  void setRoute(const QString& name);
  // The quit sequence: stops the heartbeat and saves once, clean.
  QCoro::Task<> markClean();

  bool hasDirectory() const { return directory_.has_value(); }
  bool isLoaded() const { return loaded_; }
  QString file() const;
  const QStringList& queuedCrumbLines() const { return queuedLines_; }
  // How many times the file was written in this process.
  int writes() const { return writes_; }

  // Everything forgotten (tests, and a fresh worker).
  void reset();

 private:
  QCoro::Task<> loadPrevious(QString directory);
  QCoro::Task<> writeQueuedLines();
  QCoro::Task<> writeStep(bool clean);
  QByteArray fileText(bool clean) const;

  std::optional<QString> directory_;
  std::optional<QString> route_;
  QString historyText_ = QStringLiteral("[]");
  bool loaded_ = false;
  bool saveQueued_ = false;
  int writes_ = 0;
  std::shared_ptr<AsyncEvent> queuedSaveDone_;
  QStringList queuedLines_;
  QPointer<ClockTimer> heartbeat_;
  std::unique_ptr<QObject> timers_ = std::make_unique<QObject>();
  std::shared_ptr<AsyncLock> chain_ = std::make_shared<AsyncLock>();
};

// The last message lines of a log file in the production log's block format: each as the
// time of its block, two blanks and the text (at most 20; lines of earlier trails and the
// headers left out).
QStringList readLogTail(const QString& path);

// Writes a file whole (".tmp" then rename), each step retried after 50, 100, ... 1,600 ms on a
// file-system failure; a path whose rename failed seven times counts as locked for 2 seconds.
// Throws the last failure.
QCoro::Task<> writeFileWithRetries(QString path, QByteArray data);

}  // namespace app
