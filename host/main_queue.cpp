/*
 * Posts work to the application object's thread through Qt's queued calls; with no application
 * object, work is dropped and isMainThread is false.
 */
#include "main_queue.h"

#include <QCoreApplication>
#include <QThread>

namespace host {

void onMain(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;  // the process is ending
  QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

void afterOnMain(Duration delay, std::function<void()> work) {
  // The timer only posts; the work itself still runs on the main queue.
  platform::dispatch::after(delay, [work = std::move(work)]() mutable { onMain(std::move(work)); });
}

bool isMainThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

}  // namespace host
