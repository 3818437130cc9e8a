#pragma once
// The entry points that platform services call while no screen may exist: the background
// fetch and the foreground task lead to runBackgroundRefresh, which repeats the start-up's
// set-up in a worker (a process) of its own and keeps the remote configuration fresh; the
// push handler records a pushed notification id and asks for a configuration refresh. The
// Linux desktop registers neither a background-fetch scheduler nor a foreground-task runner:
// libApp exports the entry points under their names for whichever scheduler starts them.

#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

struct BackgroundFetchTask {
  QString taskId;
  bool timedOut = false;
};

struct PushMessage {
  QVariantMap data;
  // The notification part (title, body); none for a data-only message.
  std::optional<QVariantMap> notification;
};

// How the background-fetch scheduler is told that a task has finished (none: nothing to tell).
using TaskFinished = std::function<void(const QString& taskId)>;

QCoro::Task<> backgroundFetchHeadlessTask(BackgroundFetchTask task, TaskFinished finished = {});
// Installs the task handler with the foreground-task runner: each repeat event runs
// runBackgroundRefresh("foreground", false), not awaited. `install` hands the repeat handler
// to the runner.
void foregroundTaskCallback(const std::function<void(std::function<void()> onRepeat)>& install);
QCoro::Task<> pushBackgroundHandler(PushMessage message);

QCoro::Task<> runBackgroundRefresh(QString kind, bool useDefaultSchedule = true);
QCoro::Task<> recordBackgroundRun(QString kind, QString detail);

// "admin" among the roles of the signed-in user.
bool isAdminUser();

}  // namespace app
