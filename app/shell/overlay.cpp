/*
 * Keeps the overlay views as rows of a list model, where the order of insertion is the stacking
 * order and the newest entry is last. Inserting appends a row and returns its entry. The entry's
 * remove() only emits a signal, which the layer answers by dropping the row and scheduling the
 * deletion. Layer and entries are marked as C++ owned, so the QML garbage collector leaves them
 * alone.
 */
#include "overlay.h"

#include <QQmlEngine>

namespace app {

OverlayEntry::OverlayEntry(QUrl source, QVariantMap properties, QObject* parent)
    : QObject(parent), source_(std::move(source)), properties_(std::move(properties)) {}

void OverlayEntry::remove() {
  if (removed_) return;
  removed_ = true;
  Q_EMIT removed();
}

OverlayLayer& OverlayLayer::instance() {
  static OverlayLayer* layer = [] {
    auto* l = new OverlayLayer;
    QQmlEngine::setObjectOwnership(l, QQmlEngine::CppOwnership);
    return l;
  }();
  return *layer;
}

// Hands QML the same object that C++ uses, so both sides work on one list of entries.
OverlayLayer* OverlayLayer::create(QQmlEngine*, QJSEngine*) { return &instance(); }

int OverlayLayer::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant OverlayLayer::data(const QModelIndex& index, int role) const {
  if (role != EntryRole || index.row() < 0 || index.row() >= entries_.size()) return {};
  return QVariant::fromValue(entries_[index.row()]);
}

QHash<int, QByteArray> OverlayLayer::roleNames() const { return {{EntryRole, "entry"}}; }

OverlayEntry* OverlayLayer::insert(const QUrl& source, const QVariantMap& properties) {
  auto* entry = new OverlayEntry(source, properties, this);
  QQmlEngine::setObjectOwnership(entry, QQmlEngine::CppOwnership);
  connect(entry, &OverlayEntry::removed, this, [this, entry] { take(entry); });
  const int row = static_cast<int>(entries_.size());
  beginInsertRows({}, row, row);
  entries_.append(entry);
  endInsertRows();
  Q_EMIT countChanged();
  return entry;
}

void OverlayLayer::take(OverlayEntry* entry) {
  const qsizetype row = entries_.indexOf(entry);
  // An entry that is not in the list is ignored, before any model signal goes out.
  if (row < 0) return;
  beginRemoveRows({}, static_cast<int>(row), static_cast<int>(row));
  entries_.removeAt(row);
  endRemoveRows();
  Q_EMIT countChanged();
  // Its view goes with the row; what the entry owns goes once the view is gone.
  entry->deleteLater();
}

void OverlayLayer::clear() {
  // Each remove() leads straight into take(), which shortens entries_; looping over a copy keeps
  // the iteration valid.
  const auto all = entries_;
  for (OverlayEntry* e : all) e->remove();
}

}  // namespace app
