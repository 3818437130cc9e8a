#pragma once
// The message-actions host around the conversation list: it keeps the latest text selection of
// the bubbles (Qt Quick has no selection across items: each bubble's text selects on its own,
// and the newest selection is the one kept), and on a right click it shows the chat's own
// context menu at the pointer, in the root overlay: copy selection, copy the message, reply.
// A left press, a scroll, Escape, any entry and the host's end close the menu.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "app/shell/overlay.h"

namespace app {

class ChatPageState;

class MessageActionsHost : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(app::ChatPageState* page READ page WRITE setPage NOTIFY pageChanged)
  Q_PROPERTY(QString selection READ selection NOTIFY selectionChanged)
  Q_PROPERTY(QObject* selectionOwner READ selectionOwner NOTIFY selectionChanged)
  Q_PROPERTY(bool menuShown READ menuShown NOTIFY menuChanged)
 public:
  explicit MessageActionsHost(QObject* parent = nullptr);
  ~MessageActionsHost() override;

  ChatPageState* page() const { return page_; }
  void setPage(ChatPageState* page);
  QString selection() const { return selection_; }
  QObject* selectionOwner() const { return selectionOwner_; }
  bool menuShown() const { return menu_ != nullptr; }

  // A bubble's selection changed: the newest one is kept; an emptied one clears it when it was
  // the kept one.
  Q_INVOKABLE void setSelection(QObject* owner, const QString& text);
  // A press inside the host. `request` is what the bubble under the pointer offers
  // ({"copyText", "replyId"}, either may be missing), or null off the bubbles.
  Q_INVOKABLE void pointerDown(int buttons, qreal sceneX, qreal sceneY, const QVariant& request);
  // The entries of a request: [{"key", "label"}] in their order.
  Q_INVOKABLE QVariantList entriesFor(const QVariant& request) const;
  // An entry of the shown menu was chosen.
  Q_INVOKABLE void activate(const QString& key);
  Q_INVOKABLE void hideMenu();
  Q_INVOKABLE void copySelection();
  void copyText(const QString& text);

 Q_SIGNALS:
  void pageChanged();
  void selectionChanged();
  void menuChanged();

 private:
  void showMenu(qreal x, qreal y, const QVariantMap& request);

  QPointer<ChatPageState> page_;
  QString selection_;
  QPointer<QObject> selectionOwner_;
  QPointer<OverlayEntry> menu_;
  QVariantMap menuRequest_;
};

}  // namespace app
