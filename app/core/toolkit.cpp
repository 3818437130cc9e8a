/*
 * Holds the host's engine and window and swaps the item shown as root. setRootView needs attach
 * first and builds the new item before it touches the old one, so a failure leaves the former root
 * in place.
 */
#include "toolkit.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace app {

void Toolkit::attach(QQmlEngine* engine, QQuickWindow* window,
                     platform::ChannelRegistry* channels) {
  engine_ = engine;
  window_ = window;
  channels_ = channels;
}

bool Toolkit::setRootView(const QUrl& url, const QVariantMap& properties, QString* error) {
  if (!isAttached()) {
    if (error) *error = QStringLiteral("no UI engine attached");
    return false;
  }
  QQmlComponent component(engine_, url, QQmlComponent::PreferSynchronous);
  if (component.isError()) {
    if (error) *error = component.errorString();
    return false;
  }
  QObject* object = component.createWithInitialProperties(properties);
  auto* item = qobject_cast<QQuickItem*>(object);
  if (!item) {
    delete object;
    if (error) *error = QStringLiteral("%1 is not a visual item").arg(url.toString());
    return false;
  }
  QQuickItem* content = window_->contentItem();
  // The parent item puts it on screen; the object parent makes the content item its owner.
  item->setParentItem(content);
  item->setParent(content);
  item->setSize(content->size());
  connect(content, &QQuickItem::widthChanged, item,
          [item, content] { item->setWidth(content->width()); });
  connect(content, &QQuickItem::heightChanged, item,
          [item, content] { item->setHeight(content->height()); });
  // Deletion is deferred so that code of the old root still running can finish.
  if (root_) root_->deleteLater();
  if (root_) root_->setVisible(false);
  root_ = item;
  rootUrl_ = url;
  Q_EMIT rootViewChanged(url);
  return true;
}

}  // namespace app
