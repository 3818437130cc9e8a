#pragma once
// The binding between the application and the UI engine that the host created: the engine,
// the main window, and the hand-over of the root view, which replaces whatever root was shown.

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>

#include "platform/channel/method_channel.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace platform {
class ChannelRegistry;
}

namespace app {

class Toolkit : public QObject {
  Q_OBJECT
 public:
  void attach(QQmlEngine* engine, QQuickWindow* window,
              platform::ChannelRegistry* channels = nullptr);
  bool isAttached() const { return engine_ && window_; }
  QQmlEngine* engine() const { return engine_; }
  QQuickWindow* window() const { return window_; }
  // The method channels shared with the host.
  platform::ChannelRegistry* channels() const { return channels_; }

  // Replaces the root view by the QML component at `url`. Returns false (and keeps the old
  // root) when the component cannot be created; the reason goes to `error`.
  bool setRootView(const QUrl& url, const QVariantMap& properties = {}, QString* error = nullptr);
  QQuickItem* rootItem() const { return root_; }
  QUrl rootUrl() const { return rootUrl_; }

 Q_SIGNALS:
  void rootViewChanged(const QUrl& url);

 private:
  QPointer<QQmlEngine> engine_;
  QPointer<QQuickWindow> window_;
  QPointer<platform::ChannelRegistry> channels_;
  QPointer<QQuickItem> root_;
  QUrl rootUrl_;
};

}  // namespace app
