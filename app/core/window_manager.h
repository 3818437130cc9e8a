#pragma once
// The desktop window manager over the host's main window: size limits, visibility, focus,
// title and window events ("minimize", "hide", "restore", "show", "focus", "blur", "close").

#include <QObject>
#include <QPointer>
#include <QSize>

#include <qcoro/qcorotask.h>

class QQuickWindow;

namespace app {

class WindowManager : public QObject {
  Q_OBJECT
 public:
  void attach(QQuickWindow* window);
  QQuickWindow* window() const { return window_; }

  // Ready at once when a window is attached; fails otherwise.
  QCoro::Task<> ensureInitialized();

  QCoro::Task<> setSize(QSize logicalSize);
  void setMinimumSize(QSize size);
  void setMaximumSize(QSize size);
  void setTitle(const QString& title);
  void show();
  void hide();
  void focus();
  bool isVisible() const;
  void destroy();

 Q_SIGNALS:
  void windowEvent(const QString& name);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QQuickWindow> window_;
};

}  // namespace app
