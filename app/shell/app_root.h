#pragma once
// The root view's state: it starts the router, receives app links (opened once initialisation
// is complete, in their order of arrival; the start link is kept for the start-up screen),
// follows the window's visibility and keeps animations running only while the window is
// visible or the start-up screen is still shown. Also the one-time storage notice.

#include "lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

class QQmlEngine;
class QJSEngine;

namespace app {

// Process-wide facts of the root that views bind to.
class RootStatus : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool splashShowing READ splashShowing NOTIFY changed)
  Q_PROPERTY(bool windowVisible READ windowVisible NOTIFY changed)
  // Animated views run only while this holds.
  Q_PROPERTY(bool animationsEnabled READ animationsEnabled NOTIFY changed)
  // A QML singleton made by the service locator, which the QML engine asks through create();
  // QML would make one of its own from a public default constructor.
  friend class ServiceLocator;
  RootStatus() = default;

 public:
  static RootStatus* create(QQmlEngine*, QJSEngine*);

  // True from the start until the start-up screen goes; it never comes back.
  bool splashShowing() const { return splashShowing_; }
  void hideSplash();
  bool windowVisible() const { return windowVisible_; }
  void setWindowVisible(bool visible);
  bool animationsEnabled() const { return windowVisible_ || splashShowing_; }

 Q_SIGNALS:
  void changed();

 private:
  bool splashShowing_ = true;
  bool windowVisible_ = true;
};

class AppRootState : public app::ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool windowVisible READ windowVisible NOTIFY windowVisibleChanged)
  Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY viewChanged)
 public:
  explicit AppRootState(QObject* parent = nullptr);
  ~AppRootState() override;

  bool windowVisible() const;
  QObject* view() const { return view_; }
  void setView(QObject* view);

  // The platform asks whether the application may end: it may.
  Q_INVOKABLE bool exitRequested() const { return true; }

  // Window events: "minimize" and "hide" give false; "restore", "show" and "focus" true.
  void onWindowEvent(const QString& name);

 Q_SIGNALS:
  void windowVisibleChanged();
  void viewChanged();

 protected:
  void init() override;

 private:
  void setUpAppLinks();
  void onLanguageChanged();

  QPointer<QObject> view_;
  QMetaObject::Connection linkSubscription_;
  QMetaObject::Connection windowEvents_;
  QMetaObject::Connection languageChanges_;
};

// The storage health notice: installed once at the end of the start-up; shows its dialog at
// most once per process when the application cannot keep its data.
void installStorageNotice();
void showStorageNoticeIfNeeded();

}  // namespace app
