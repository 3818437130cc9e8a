/*
 * Passes size, title and visibility calls to the attached window and turns its state changes and
 * events into named signals. Without a window, setSize and ensureInitialized throw while the other
 * calls do nothing or answer false. The guarded pointer clears itself when the window is deleted,
 * so the same then holds again.
 */
#include "window_manager.h"

#include "errors.h"

#include <QEvent>
#include <QQuickWindow>

namespace app {

void WindowManager::attach(QQuickWindow* window) {
  if (window_) window_->removeEventFilter(this);
  window_ = window;
  if (!window_) return;
  window_->installEventFilter(this);
  connect(window_, &QWindow::windowStateChanged, this, [this](Qt::WindowState state) {
    // Any state but minimized is reported as restore, so maximizing or going full screen sends it
    // too.
    if (state == Qt::WindowMinimized)
      Q_EMIT windowEvent(QStringLiteral("minimize"));
    else
      Q_EMIT windowEvent(QStringLiteral("restore"));
  });
}

QCoro::Task<> WindowManager::ensureInitialized() {
  if (!window_) throw AppError("no window to manage");
  co_return;
}

QCoro::Task<> WindowManager::setSize(QSize logicalSize) {
  if (!window_) throw AppError("no window to manage");
  window_->resize(logicalSize);
  co_return;
}

void WindowManager::setMinimumSize(QSize size) {
  if (window_) window_->setMinimumSize(size);
}

void WindowManager::setMaximumSize(QSize size) {
  if (window_) window_->setMaximumSize(size);
}

void WindowManager::setTitle(const QString& title) {
  if (window_) window_->setTitle(title);
}

void WindowManager::show() {
  if (window_) window_->show();
}

void WindowManager::hide() {
  if (window_) window_->hide();
}

void WindowManager::focus() {
  if (!window_) return;
  // A hidden window has to be shown before raising and activating it can have an effect.
  window_->show();
  window_->raise();
  window_->requestActivate();
}

bool WindowManager::isVisible() const { return window_ && window_->isVisible(); }

void WindowManager::destroy() {
  if (window_) window_->destroy();
}

bool WindowManager::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_) {
    switch (event->type()) {
      case QEvent::Show:
        Q_EMIT windowEvent(QStringLiteral("show"));
        break;
      case QEvent::Hide:
        Q_EMIT windowEvent(QStringLiteral("hide"));
        break;
      case QEvent::FocusIn:
        Q_EMIT windowEvent(QStringLiteral("focus"));
        break;
      case QEvent::FocusOut:
        Q_EMIT windowEvent(QStringLiteral("blur"));
        break;
      case QEvent::Close:
        Q_EMIT windowEvent(QStringLiteral("close"));
        break;
      default:
        break;
    }
  }
  // The base filter returns false, so events are watched and not consumed: after the close signal
  // the window still handles the close itself.
  return QObject::eventFilter(watched, event);
}

}  // namespace app
