#pragma once
// The chat views' one source of colours and texts. The chat page places a ChatScope above its
// body; a view reads `ChatScope.theme`, `ChatScope.texts`, `ChatScope.fontFamily` and
// `ChatScope.text(key, values)` through the attached object, which answers from the nearest
// scope among the view's ancestors (a pop-up's content counts as inside the item that declared
// the pop-up). A view that reads them while it is on a window outside every scope gets a QML
// warning: that is a mistake in the view, and the QML harness fails on it.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QPointer>
#include <QQuickItem>
#include <QVariantMap>

namespace app {

class ChatScopeAttached;

class ChatScope : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  QML_ATTACHED(app::ChatScopeAttached)
  Q_PROPERTY(QVariantMap theme READ theme WRITE setTheme NOTIFY changed)
  Q_PROPERTY(QVariantMap texts READ texts WRITE setTexts NOTIFY changed)
  Q_PROPERTY(QString fontFamily READ fontFamily WRITE setFontFamily NOTIFY changed)
 public:
  explicit ChatScope(QQuickItem* parent = nullptr);

  QVariantMap theme() const { return theme_; }
  void setTheme(const QVariantMap& theme);
  QVariantMap texts() const { return texts_; }
  void setTexts(const QVariantMap& texts);
  QString fontFamily() const { return fontFamily_; }
  void setFontFamily(const QString& family);

  // The text of a key with its placeholders filled from `values` (the key itself when the
  // table has none).
  Q_INVOKABLE QString text(const QString& key, const QVariantMap& values = {}) const;

  static ChatScopeAttached* qmlAttachedProperties(QObject* object);

 Q_SIGNALS:
  void changed();

 private:
  QVariantMap theme_;
  QVariantMap texts_;
  QString fontFamily_;
};

class ChatScopeAttached : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(QVariantMap theme READ theme NOTIFY changed)
  Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
  Q_PROPERTY(QString fontFamily READ fontFamily NOTIFY changed)
  Q_PROPERTY(app::ChatScope* scope READ scope NOTIFY changed)
 public:
  explicit ChatScopeAttached(QObject* attachee);

  QVariantMap theme() const;
  QVariantMap texts() const;
  QString fontFamily() const;
  ChatScope* scope() const;
  Q_INVOKABLE QString text(const QString& key, const QVariantMap& values = {}) const;

 Q_SIGNALS:
  void changed();

 private:
  // Finds the nearest scope again (after the attachee or an ancestor moved).
  void resolve();
  void watch(QQuickItem* item);
  // The scope for a read; warns once when the attachee is on a window outside every scope.
  ChatScope* scopeForRead() const;

  QPointer<QQuickItem> attachee_;
  QPointer<ChatScope> scope_;
  QList<QMetaObject::Connection> watches_;
  mutable bool warned_ = false;
};

// Small figures of the views.
class ChatFormat : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  using QObject::QObject;
  // The lift of a typing dot (chat_view_texts.h).
  Q_INVOKABLE double typingDotLift(double v, double p) const;
};

// The nearest scope of an item, or null.
ChatScope* chatScopeOf(QQuickItem* item);

struct ChatTheme;
// The theme as the views read it: one colour per slot ("surface", "onSurface", …, the error
// swatch as "error", "error100" … "error700"), "pageText" (the colour of texts right on the
// page), "reasonCard" (below) and "avatar" (its URL).
QVariantMap chatThemeMap(const ChatTheme& theme);
// The card of the reason form: the surface colour, or the panel colour where the surface is as
// light as the form's white field (a light theme), so that the field's edge shows.
QColor reasonCardColour(const ChatTheme& theme);

}  // namespace app
