#pragma once
// The root overlay: views laid over the whole window above every page and dialog (pop-up ads,
// feature tours), in the order they were inserted. AppRoot.qml shows the layer; a view gets its
// entry as the property `overlayEntry` and leaves by `overlayEntry.remove()`. An entry owns the
// objects parented to it: they go when it is removed.

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>

class QQmlEngine;
class QJSEngine;

namespace app {

class OverlayEntry : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the overlay layer")
  Q_PROPERTY(QUrl source READ source CONSTANT)
  Q_PROPERTY(QVariantMap properties READ properties CONSTANT)
 public:
  OverlayEntry(QUrl source, QVariantMap properties, QObject* parent = nullptr);
  QUrl source() const { return source_; }
  QVariantMap properties() const { return properties_; }
  // Takes the view off the window (once); the entry is deleted afterwards.
  Q_INVOKABLE void remove();
  bool isRemoved() const { return removed_; }

 Q_SIGNALS:
  void removed();

 private:
  QUrl source_;
  QVariantMap properties_;
  bool removed_ = false;
};

class OverlayLayer : public QAbstractListModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(Overlay)
  QML_SINGLETON
  Q_PROPERTY(int count READ count NOTIFY countChanged)
 public:
  enum Roles { EntryRole = Qt::UserRole + 1 };
  static OverlayLayer& instance();
  static OverlayLayer* create(QQmlEngine*, QJSEngine*);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(entries_.size()); }
  const QList<OverlayEntry*>& entries() const { return entries_; }

  // Puts a view on top; its properties, and `overlayEntry`, are set when it is made.
  OverlayEntry* insert(const QUrl& source, const QVariantMap& properties = {});
  // Removes every entry (tests).
  void clear();

 Q_SIGNALS:
  void countChanged();

 private:
  OverlayLayer() = default;
  void take(OverlayEntry* entry);
  QList<OverlayEntry*> entries_;
};

}  // namespace app
