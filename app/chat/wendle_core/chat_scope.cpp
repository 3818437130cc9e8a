/*
 * Carries a colour theme, texts and a font family down an item tree to the views below a
 * ChatScope. A view's attached object climbs from its item to the nearest scope and watches the
 * items it passes, so that it searches again when one is moved. New values in the scope and a
 * change of scope both end in the attached object's changed signal. Without a scope the reads
 * still answer, with defaults, and an object warns at most once.
 */
#include "chat_scope.h"

#include "chat_config.h"
#include "chat_view_texts.h"

#include "app/core/brand_assets.h"

#include <QQmlInfo>
#include <QQuickWindow>

namespace app {

namespace {

// The next item up: a pop-up's content goes up to the item that declared the pop-up (its
// content item sits in the window's pop-up layer).
QQuickItem* upOf(QQuickItem* item) {
  // The type is private to Qt, hence the test by class name. Null ends the climb.
  if (item->inherits("QQuickPopupItem")) {
    for (QObject* o = item->parent(); o; o = o->parent())
      if (auto* owner = qobject_cast<QQuickItem*>(o)) return owner;
    return nullptr;
  }
  return item->parentItem();
}

}  // namespace

QVariantMap chatThemeMap(const ChatTheme& t) {
  return {{QStringLiteral("surface"), t.surface},
          {QStringLiteral("onSurface"), t.onSurface},
          {QStringLiteral("fixed"), t.fixed},
          {QStringLiteral("subtle"), t.subtle},
          // Texts right on the page (times, labels, the composer's icons): the muted slot's
          // colour, opaque; the views take their shades of it.
          {QStringLiteral("pageText"), QColor(t.subtle.rgb())},
          {QStringLiteral("reasonCard"), reasonCardColour(t)},
          {QStringLiteral("accent"), t.accent},
          {QStringLiteral("onAccent"), t.onAccent},
          {QStringLiteral("panel"), t.panel},
          {QStringLiteral("white"), t.white},
          {QStringLiteral("ink"), t.ink},
          {QStringLiteral("grey"), t.grey},
          {QStringLiteral("hint"), t.hint},
          {QStringLiteral("error"), t.error.main},
          {QStringLiteral("error100"), t.error.shade100},
          {QStringLiteral("error200"), t.error.shade200},
          {QStringLiteral("error400"), t.error.shade400},
          {QStringLiteral("error700"), t.error.shade700},
          {QStringLiteral("divider"), t.divider},
          {QStringLiteral("secondaryAccent"), t.secondaryAccent},
          {QStringLiteral("shadow"), t.shadow},
          {QStringLiteral("glass"), t.glass},
          {QStringLiteral("avatar"), t.avatar.isEmpty() ? QString() : assetUrl(t.avatar)}};
}

// lightness() runs from 0 to 255: #F0F0F0 has 240 and takes the panel colour, #EEEEEE has 238 and
// keeps the surface. An invalid surface is returned as it is.
QColor reasonCardColour(const ChatTheme& t) {
  return t.surface.isValid() && t.surface.lightness() >= 240 ? t.panel : t.surface;
}

// Without app:: the name would find this member, which would call itself without end.
double ChatFormat::typingDotLift(double v, double p) const { return app::typingDotLift(v, p); }

ChatScope* chatScopeOf(QQuickItem* item) {
  for (QQuickItem* i = item; i; i = upOf(i))
    if (auto* scope = qobject_cast<ChatScope*>(i)) return scope;
  return nullptr;
}

ChatScope::ChatScope(QQuickItem* parent) : QQuickItem(parent) {}

// An equal value returns early, as the one signal shared by the three setters stirs the readers of
// all three values.
void ChatScope::setTheme(const QVariantMap& theme) {
  if (theme == theme_) return;
  theme_ = theme;
  Q_EMIT changed();
}

void ChatScope::setTexts(const QVariantMap& texts) {
  if (texts == texts_) return;
  texts_ = texts;
  Q_EMIT changed();
}

void ChatScope::setFontFamily(const QString& family) {
  if (family == fontFamily_) return;
  fontFamily_ = family;
  Q_EMIT changed();
}

QString ChatScope::text(const QString& key, const QVariantMap& values) const {
  auto it = texts_.constFind(key);
  // A key without a text shows as the key itself. "{{count}} more" with count 3 becomes "3 more";
  // a placeholder without a value stays as written.
  QString out = it == texts_.constEnd() ? key : it->toString();
  for (auto v = values.constBegin(); v != values.constEnd(); ++v)
    out.replace(QStringLiteral("{{") + v.key() + QStringLiteral("}}"), v->toString());
  return out;
}

ChatScopeAttached* ChatScope::qmlAttachedProperties(QObject* object) {
  return new ChatScopeAttached(object);
}

namespace {
// An item answers for itself; anything else (a pop-up) for the item that holds it.
QQuickItem* itemOf(QObject* object) {
  for (QObject* o = object; o; o = o->parent())
    if (auto* item = qobject_cast<QQuickItem*>(o)) return item;
  return nullptr;
}
}  // namespace

ChatScopeAttached::ChatScopeAttached(QObject* attachee)
    : QObject(attachee), attachee_(itemOf(attachee)) {
  // The item may have no parent yet; the watches set here start a new search once it is placed.
  resolve();
}

void ChatScopeAttached::watch(QQuickItem* item) {
  watches_ << connect(item, &QQuickItem::parentChanged, this, &ChatScopeAttached::resolve);
  watches_ << connect(item, &QQuickItem::windowChanged, this, &ChatScopeAttached::resolve);
}

void ChatScopeAttached::resolve() {
  // Old watches go first: they would pile up with each search, and items no longer on the path
  // would still trigger one.
  for (const auto& c : std::as_const(watches_)) disconnect(c);
  watches_.clear();
  ChatScope* found = nullptr;
  for (QQuickItem* i = attachee_; i; i = upOf(i)) {
    if (auto* scope = qobject_cast<ChatScope*>(i)) {
      found = scope;
      break;
    }
    watch(i);
  }
  // Finding the same scope again signals nothing. On a change the old scope is cut off first, or
  // its later changes would still come through here.
  if (found != scope_) {
    if (scope_) disconnect(scope_, nullptr, this, nullptr);
    scope_ = found;
    if (found) connect(found, &ChatScope::changed, this, &ChatScopeAttached::changed);
    Q_EMIT changed();
  }
  // An item outside a window may simply not be placed yet, so it gives no warning. scopeForRead
  // shares warned_.
  if (!found && attachee_ && attachee_->window() && !warned_) {
    warned_ = true;
    qmlWarning(attachee_) << "ChatScope read outside a ChatScope";
  }
}

ChatScope* ChatScopeAttached::scopeForRead() const {
  if (!scope_ && attachee_ && attachee_->window() && !warned_) {
    warned_ = true;
    qmlWarning(attachee_) << "ChatScope read outside a ChatScope";
  }
  if (!attachee_ && !warned_) {
    warned_ = true;
    qmlWarning(parent()) << "ChatScope read outside any item";
  }
  return scope_;
}

QVariantMap ChatScopeAttached::theme() const {
  // Until the view is placed, every slot is there (transparent), so that no binding reads a
  // missing colour.
  static const QVariantMap unplaced = chatThemeMap(ChatTheme{});
  ChatScope* s = scopeForRead();
  // A scope whose theme is still empty counts as unplaced too.
  return s && !s->theme().isEmpty() ? s->theme() : unplaced;
}
QVariantMap ChatScopeAttached::texts() const {
  ChatScope* s = scopeForRead();
  return s ? s->texts() : QVariantMap();
}
QString ChatScopeAttached::fontFamily() const {
  ChatScope* s = scopeForRead();
  return s ? s->fontFamily() : QString();
}
ChatScope* ChatScopeAttached::scope() const { return scopeForRead(); }

QString ChatScopeAttached::text(const QString& key, const QVariantMap& values) const {
  ChatScope* s = scopeForRead();
  return s ? s->text(key, values) : key;
}

}  // namespace app
