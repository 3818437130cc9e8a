/*
 * Keeps the newest text selection of the bubbles and turns a right click into a context menu in
 * the overlay. A press brings a request map; entriesFor() combines it with the kept selection,
 * showMenu() holds the request while the menu is up, and activate() reads it back for the chosen
 * entry. Closing is announced at once, while the overlay entry is removed later through the event
 * loop. The page supplies labels, theme, replies and the toast; without it the labels are the bare
 * keys.
 */
#include "message_actions.h"

#include "chat_page_state.h"

#include "app/shell/overlay.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJSValue>

namespace app {

namespace {
// A request from QML arrives as a script value.
QVariantMap requestMap(const QVariant& request) {
  // A null request ends as an empty map, whose lookups give empty strings and so offer no entry.
  if (request.canConvert<QJSValue>()) return request.value<QJSValue>().toVariant().toMap();
  return request.toMap();
}

const QString kCopySelection = QStringLiteral("wendle_copy_selection_btn");
const QString kCopyAll = QStringLiteral("wendle_copy_all_btn");
const QString kReply = QStringLiteral("wendle_reply_btn");
}  // namespace

MessageActionsHost::MessageActionsHost(QObject* parent) : QObject(parent) {}

MessageActionsHost::~MessageActionsHost() { hideMenu(); }

void MessageActionsHost::setPage(ChatPageState* page) {
  if (page == page_) return;
  page_ = page;
  Q_EMIT pageChanged();
}

void MessageActionsHost::setSelection(QObject* owner, const QString& text) {
  if (text.isEmpty()) {
    // When bubble B has taken over the selection from A, A's own clearing must not wipe B's text.
    if (owner != selectionOwner_) return;
    selection_.clear();
    selectionOwner_ = nullptr;
  } else {
    selection_ = text;
    selectionOwner_ = owner;
  }
  Q_EMIT selectionChanged();
}

QVariantList MessageActionsHost::entriesFor(const QVariant& request) const {
  const QVariantMap r = requestMap(request);
  auto label = [this](const QString& key) {
    return page_ && page_->texts() ? chatText(*page_->texts(), key) : key;
  };
  QVariantList out;
  auto add = [&](const QString& key) {
    out << QVariantMap{{QStringLiteral("key"), key}, {QStringLiteral("label"), label(key)}};
  };
  // The selection is the host's and not the request's, so a right click off the bubbles can still
  // offer it.
  if (!selection_.isEmpty()) add(kCopySelection);
  if (!r.value(QStringLiteral("copyText")).toString().isEmpty()) add(kCopyAll);
  if (!r.value(QStringLiteral("replyId")).toString().isEmpty()) add(kReply);
  return out;
}

void MessageActionsHost::pointerDown(int buttons, qreal sceneX, qreal sceneY,
                                     const QVariant& request) {
  if (!(buttons & Qt::RightButton)) {
    hideMenu();
    return;
  }
  showMenu(sceneX, sceneY, requestMap(request));
}

void MessageActionsHost::showMenu(qreal x, qreal y, const QVariantMap& request) {
  hideMenu();
  const QVariantList entries = entriesFor(request);
  if (entries.isEmpty()) return;
  menuRequest_ = request;
  QVariantMap properties{{QStringLiteral("pointX"), x},
                         {QStringLiteral("pointY"), y},
                         {QStringLiteral("entries"), entries},
                         {QStringLiteral("host"), QVariant::fromValue<QObject*>(this)}};
  if (page_) {
    properties.insert(QStringLiteral("theme"), page_->themeMap());
    properties.insert(QStringLiteral("fontFamily"), page_->fontFamily());
  }
  menu_ = OverlayLayer::instance().insert(
      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Wendle/MessageMenuOverlay.qml")), properties);
  // Captured to tell menus apart: the removal of an earlier entry must not clear a newer menu or
  // its request.
  OverlayEntry* entry = menu_;
  connect(entry, &OverlayEntry::removed, this, [this, entry] {
    if (menu_ != entry) return;
    menu_ = nullptr;
    menuRequest_.clear();
    Q_EMIT menuChanged();
  });
  Q_EMIT menuChanged();
}

void MessageActionsHost::hideMenu() {
  if (!menu_) return;
  OverlayEntry* entry = menu_;
  // Reset before the removal, so the removed handler finds another value and does not announce the
  // change twice.
  menu_ = nullptr;
  Q_EMIT menuChanged();
  // The menu's view goes after the event that closed it (it may be running one of its own
  // handlers now).
  QMetaObject::invokeMethod(entry, &OverlayEntry::remove, Qt::QueuedConnection);
}

void MessageActionsHost::activate(const QString& key) {
  // Taken out and cleared first, so a second activation finds no text or id to act on.
  const QVariantMap request = menuRequest_;
  menuRequest_.clear();
  if (key == kCopySelection) {
    copySelection();
    return;
  }
  hideMenu();
  if (key == kCopyAll) {
    copyText(request.value(QStringLiteral("copyText")).toString());
  } else if (key == kReply && page_) {
    page_->replyTo(request.value(QStringLiteral("replyId")).toString());
  }
}

void MessageActionsHost::copySelection() { copyText(selection_); }

void MessageActionsHost::copyText(const QString& text) {
  // Runs before the empty check, since activate() relies on it to close the menu for a copied
  // selection.
  hideMenu();
  if (text.isEmpty()) return;
  QGuiApplication::clipboard()->setText(text);
  if (page_ && page_->texts())
    page_->showToast(chatText(*page_->texts(), QStringLiteral("wendle_message_copied")), false);
}

}  // namespace app
