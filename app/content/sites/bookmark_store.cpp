/*
 * Keeps the user's bookmarks as JSON objects, merged with defaults from the remote configuration,
 * and writes changes back to the preferences. load() does its work once: it reads the stored list,
 * marks older entries as defaults, merges the configured ones and completes the logos. Logos are
 * fetched in the background while pendingLinks_ holds the links under way, and a result finds its
 * bookmark by link because positions may have changed meanwhile. Keys of removed defaults are
 * remembered, so that a later merge does not bring them back.
 */
#include "bookmark_store.h"

#include "content_logging.h"
#include "content_settings.h"
#include "content_steps.h"

#include "app/backend/api_client.h"
#include "app/core/async.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/backend_view.h"
#include "app/shell/site_logos.h"

#include <QPointer>
#include <QUrl>

namespace app {

namespace {

QString textMember(const Json& map, const char* key) {
  // The contains() test is required, because operator[] on a const Json must not be called with a
  // missing key.
  if (!map.is_object() || !map.contains(key)) return {};
  const Json& v = map[key];
  if (v.is_string()) return toQString(v);
  if (v.is_null()) return {};
  return toQString(v);
}

bool isDefault(const Json& b) {
  // is_boolean() comes before get<bool>(), which throws for other types; a "default" stored as
  // text counts as false.
  return b.is_object() && b.contains("default") && b["default"].is_boolean() &&
         b["default"].get<bool>();
}

bool hasNoLogo(const Json& b) { return textMember(b, "logo").isEmpty(); }

std::shared_ptr<PreferenceStore> preferences() {
  return ServiceLocator::instance().find<PreferenceStore>();
}

}  // namespace

bool isBookmarkableLink(const QString& link) {
  const QString text = link.trimmed();
  if (text.isEmpty()) return false;
  const QUrl url(text, QUrl::StrictMode);
  // A text without a scheme is opened through the address rules (https or a web search).
  if (url.scheme().isEmpty()) return !text.contains(QLatin1Char(':')) || !url.isValid();
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !url.host().isEmpty();
}

std::vector<Json> parseBookmarkDefaults(const QString& text) {
  std::vector<Json> out;
  if (text.isEmpty()) return out;
  const Json list = parseJson(text.toUtf8());
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    if (!item.is_object()) continue;
    Json d = Json::object();
    // Copies just these four members, each as text, so later code can rely on all of them being
    // present; a missing one becomes empty.
    for (const char* key : {"key", "title", "link", "logo"}) d[key] = toStd(textMember(item, key));
    d["default"] = true;
    if (!isBookmarkableLink(textMember(d, "link"))) {
      qCWarning(lcContent) << "a default bookmark without an http or https link is left out";
      continue;
    }
    out.push_back(std::move(d));
  }
  return out;
}

QVariantList ContentBookmarkStore::bookmarkList() const {
  QVariantList out;
  for (const Json& b : bookmarks_) out.append(jsonToVariant(b));
  return out;
}

QStringList ContentBookmarkStore::pendingLinks() const {
  QStringList out(pendingLinks_.begin(), pendingLinks_.end());
  // Sorted, so that the result depends only on which links are pending.
  out.sort();
  return out;
}

QCoro::Task<> ContentBookmarkStore::load() {
  if (loaded_) co_return;
  // Set before the first co_await, so a second call during the wait does not load again; it
  // returns at once, without waiting for the list.
  loaded_ = true;
  // Lets the code after each co_await notice that the store was destroyed during the wait.
  QPointer<ContentBookmarkStore> self(this);

  std::optional<QStringList> stored;
  if (auto prefs = preferences()) {
    try {
      stored = prefs->find(pref::kBookmarks);
      deletedDefaultKeys_ = prefs->get(pref::kDeletedDefaultBookmarkKeys);
    } catch (const std::exception& e) {
      qCWarning(lcContent) << "stored bookmarks unreadable:" << e.what();
    }
  }
  defaults_ = parseBookmarkDefaults(
      service<BackendView>().remoteValue(QStringLiteral("bookmark_default")).value_or(QString()));
  {
    std::vector<Json*> maps;
    for (Json& d : defaults_) maps.push_back(&d);
    co_await normalizeLogos(std::move(maps));
    if (!self) co_return;
  }

  bool changed = false;
  if (!stored) {
    bookmarks_ = defaults_;
    changed = !bookmarks_.empty();
  } else {
    bookmarks_.clear();
    for (const QString& text : *stored) {
      Json b = parseJson(text.toUtf8());
      if (b.is_object()) bookmarks_.push_back(std::move(b));
    }
    // Runs before mergeDefaults(), which finds bookmarks by the key and the default mark that
    // migrate() sets.
    changed = migrate();
  }
  if (mergeDefaults()) changed = true;
  fetchMissingLogos();
  // The local flag of the same name hides the signal, hence the call through this. The missing
  // logos are already marked as pending, so this notification covers them.
  Q_EMIT this->changed();

  bool converted = false;
  {
    std::vector<Json*> maps;
    for (Json& b : bookmarks_) maps.push_back(&b);
    converted = co_await normalizeLogos(std::move(maps));
    if (!self) co_return;
  }
  // One save covers migration, merge and converted logos, and is left out when none of them
  // changed the list.
  if (changed || converted) save();
  if (converted) Q_EMIT this->changed();
}

// Turns a plain bookmark into the default with the same link: one with link L, next to a default
// with key k and link L, gets key k and the default mark. Its title stays until mergeDefaults()
// compares it with the configuration.
bool ContentBookmarkStore::migrate() {
  auto prefs = preferences();
  // Returns without storing the mark, so the migration is still due at a later load that has
  // defaults.
  if (defaults_.empty()) return false;
  if (prefs && prefs->get(pref::kMigratedBookmarksV3130)) return false;
  bool changed = false;
  for (Json& b : bookmarks_) {
    const QString link = textMember(b, "link");
    if (isDefault(b) || link.isEmpty()) continue;
    for (const Json& d : defaults_) {
      if (textMember(d, "link") != link) continue;
      Json copy = b;
      copy["key"] = d["key"];
      copy["default"] = true;
      b = std::move(copy);
      changed = true;
      break;
    }
  }
  storePreference(pref::kMigratedBookmarksV3130, true);
  return changed;
}

bool ContentBookmarkStore::mergeDefaults() {
  bool changed = false;
  // Defaults that changed in the configuration, in place.
  for (Json& b : bookmarks_) {
    const QString key = textMember(b, "key");
    if (!isDefault(b) || key.isEmpty()) continue;
    const Json* match = nullptr;
    for (const Json& d : defaults_)
      if (textMember(d, "key") == key) {
        match = &d;
        break;
      }
    if (!match) continue;
    QString logo = textMember(*match, "logo");
    // A default without a logo does not erase the one the bookmark already has.
    if (logo.isEmpty()) logo = textMember(b, "logo");
    const QString title = textMember(*match, "title"), link = textMember(*match, "link");
    if (textMember(b, "title") == title && textMember(b, "link") == link &&
        textMember(b, "logo") == logo)
      continue;
    auto first = [](const QString& a, const QString& b) { return a.isEmpty() ? b : a; };
    // Rebuilds the object from these five members, so others are dropped. An empty title or link
    // in the configuration leaves the bookmark's own.
    b = Json{{"key", toStd(first(textMember(*match, "key"), key))},
             {"title", toStd(first(title, textMember(b, "title")))},
             {"link", toStd(first(link, textMember(b, "link")))},
             {"logo", toStd(logo)},
             {"default", true}};
    changed = true;
  }
  // New defaults, unless removed by the user or already there (by key or by link).
  QSet<QString> keys, links;
  for (const Json& b : bookmarks_) {
    if (isDefault(b) && !textMember(b, "key").isEmpty()) keys.insert(textMember(b, "key"));
    // Links of the user's own bookmarks count too, so a default is not added beside one of them
    // with the same link.
    links.insert(textMember(b, "link"));
  }
  for (const Json& d : defaults_) {
    const QString key = textMember(d, "key");
    if (key.isEmpty() || deletedDefaultKeys_.contains(key) || keys.contains(key) ||
        links.contains(textMember(d, "link")))
      continue;
    bookmarks_.push_back(d);
    changed = true;
  }
  return changed;
}

void ContentBookmarkStore::save() {
  QStringList texts;
  // One JSON text for each bookmark, the form that load() parses.
  for (const Json& b : bookmarks_) texts.append(QString::fromStdString(b.dump()));
  storePreference(pref::kBookmarks, std::move(texts));
}

void ContentBookmarkStore::storeDeletedKeys() {
  storePreference(pref::kDeletedDefaultBookmarkKeys, deletedDefaultKeys_);
}

// Returns whether the bookmark was added. A refused or already present link leaves the list alone,
// yet a drop still ends the editing.
bool ContentBookmarkStore::add(const QString& link, const QString& title, const QString& logo,
                               bool fromDrop) {
  const bool added = isBookmarkableLink(link) && !containsLink(link);
  const bool fetch = added && logo.isEmpty() && !pendingLinks_.contains(link);
  if (added) {
    bookmarks_.push_back(Json{{"title", toStd(title.isEmpty() ? link : title)},
                              {"link", toStd(link)},
                              {"logo", toStd(logo)}});
    if (fetch) pendingLinks_.insert(link);
    save();
  }
  bool editingEnded = false;
  if (fromDrop && editing()) {
    // setEditing notifies; the list change rides on the same notification.
    editingEnded = true;
    setEditing(false);
  }
  if (added && !editingEnded) Q_EMIT changed();
  if (fetch) runGuarded(fetchLogoFor(link));
  return added;
}

bool ContentBookmarkStore::containsLink(const QString& link) const {
  if (link.isEmpty()) return false;
  for (const Json& b : bookmarks_)
    if (textMember(b, "link") == link) return true;
  return false;
}

void ContentBookmarkStore::removeAt(int index) {
  if (index < 0 || index >= int(bookmarks_.size())) return;
  const Json b = bookmarks_[std::size_t(index)];
  const QString link = textMember(b, "link");
  const QString key = isDefault(b) ? textMember(b, "key") : QString();
  // Only a default with a key is recorded, and only once; without the record mergeDefaults() would
  // add it again at the next load.
  const bool record = !key.isEmpty() && !deletedDefaultKeys_.contains(key);
  bookmarks_.erase(bookmarks_.begin() + index);
  if (!link.isEmpty()) pendingLinks_.remove(link);
  if (record) deletedDefaultKeys_.append(key);
  Q_EMIT changed();
  if (record) storeDeletedKeys();
  save();
}

void ContentBookmarkStore::removeLink(const QString& link) {
  if (link.isEmpty()) return;
  for (std::size_t i = 0; i < bookmarks_.size(); ++i)
    if (textMember(bookmarks_[i], "link") == link) {
      // Removes the first match only, and returns at once because removeAt() has changed the
      // vector being walked.
      removeAt(int(i));
      return;
    }
}

void ContentBookmarkStore::fetchMissingLogos() {
  for (const Json& b : bookmarks_) {
    const QString link = textMember(b, "link");
    // The pending test gives two bookmarks with the same link one fetch between them;
    // fetchLogoFor() fills both.
    if (!hasNoLogo(b) || link.isEmpty() || pendingLinks_.contains(link)) continue;
    pendingLinks_.insert(link);
    runGuarded(fetchLogoFor(link));
  }
}

QCoro::Task<> ContentBookmarkStore::fetchLogoFor(QString link) {
  QPointer<ContentBookmarkStore> self(this);
  QString logo;
  bool timedOut = false;
  try {
    std::optional<QString> found =
        co_await awaitWithin(fetchWebLogo(backendApi(), link), Milliseconds(kSiteLogoLimitMs));
    if (!found)
      timedOut = true;
    else
      logo = *found;
  } catch (const std::exception& e) {
    qCInfo(lcContent) << "no logo for a bookmark:" << e.what();
  }
  if (!self) co_return;
  if (timedOut) {
    qCInfo(lcContent) << "web logo fetch timed out";
    pendingLinks_.remove(link);
    Q_EMIT changed();
    co_return;
  }
  bool changedLogo = false;
  // Fills only bookmarks whose logo is still empty, since the list may have changed during the
  // fetch.
  if (!logo.isEmpty())
    for (Json& b : bookmarks_)
      if (textMember(b, "link") == link && hasNoLogo(b)) {
        b["logo"] = toStd(logo);
        changedLogo = true;
      }
  // Reached after an error too, with an empty logo: the mark is cleared and announced, but nothing
  // is saved.
  pendingLinks_.remove(link);
  Q_EMIT changed();
  if (changedLogo) save();
}

void installBookmarkStore() {
  // Registers how the store is made; none is created here.
  StateProvider<BookmarkStore>::setFactory([] { return std::make_unique<ContentBookmarkStore>(); });
}

}  // namespace app
