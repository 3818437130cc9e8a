/*
 * Holds the state behind the popular-sites panel and the actions its views call. Data goes from
 * webContentsForLanguage through unfiltered(), which turns the JSON into shared site records, and
 * filtered(), which applies the parental lock, to the category and site lists QML reads; rebuild()
 * corrects the selection and announces the change. Catalogue loads, lock changes and locale
 * changes all end in rebuild(). In on-connect mode a one-second timer closes the panel unless the
 * user keeps it open, and bookmark editing stops that timer. The lock switch and the site actions
 * keep no state of their own and work through shared services.
 */
#include "top_sites_panel.h"

#include "address_input.h"
#include "content_logging.h"
#include "content_settings.h"
#include "content_steps.h"
#include "top_sites.h"

#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/models/enums.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/backend_view.h"
#include "app/shell/navigate.h"
#include "app/shell/router.h"
#include "app/shell/shell_services.h"
#include "app/shell/snack_bar.h"
#include "app/shell/state_providers.h"

#include <QGuiApplication>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace app {

namespace {

std::shared_ptr<PreferenceStore> preferences() {
  return ServiceLocator::instance().find<PreferenceStore>();
}

void showMessage(const QString& key) {
  service<SnackBar>().show(service<LocaleModel>().translate(key), Milliseconds(2000));
}

// Null tells a missing category from an empty one. The pointer leads into the map, so the caller
// has to keep the map alive while using it.
const std::vector<SiteRecord>* sitesOf(const SiteCategories& map, const QString& category) {
  for (const auto& [name, sites] : map)
    if (name == category) return &sites;
  return nullptr;
}

}  // namespace

bool shouldPromptParentalLock(const ShellParentalLockService& lock, const QString& category,
                              const std::vector<SiteRecord>& sites) {
  if (!lock.remoteAllowed() || lock.userEnabled()) return false;
  const QString popup = remoteContentText(QStringLiteral("parental_lock_popup"));
  bool covered = isTruthy(std::optional<QString>(popup));
  if (!covered) {
    const QStringList parts = popup.toLower().split(QLatin1Char('|'));
    for (const QString& part : parts) {
      const QString p = part.trimmed();
      if (p == QLatin1String("all") || p == category.toLower()) covered = true;
    }
  }
  if (!covered || !popupCanShow(PopupId::parentalLock)) return false;
  return std::any_of(sites.begin(), sites.end(), [](const SiteRecord& s) {
    return s && (isAgeRestricted(*s) || hasRestrictedCategory(*s));
  });
}

// The JSON store holds a separate copy of a site under each category; comparing by full content
// joins equal copies into one record again. Two sites that differ in any field stay two records. A
// catalogue that is no object gives an empty, non-null result, so callers may dereference it.
SiteCategoriesPtr siteCategoriesOf(const Json& catalogue) {
  auto out = std::make_shared<SiteCategories>();
  if (!catalogue.is_object()) return out;
  // One record object per site, shared by every category that lists it (the filter tells
  // sites apart by identity).
  std::vector<std::pair<Json, SiteRecord>> made;
  for (auto it = catalogue.begin(); it != catalogue.end(); ++it) {
    std::vector<SiteRecord> sites;
    if (it.value().is_array())
      for (const Json& site : it.value()) {
        SiteRecord record;
        for (const auto& [json, ptr] : made)
          if (json == site) {
            record = ptr;
            break;
          }
        if (!record) {
          record = std::make_shared<const Json>(site);
          made.emplace_back(site, record);
        }
        sites.push_back(record);
      }
    out->emplace_back(QString::fromStdString(it.key()), std::move(sites));
  }
  return out;
}

double SiteLayout::chooserMaxWidth(double windowWidth) { return std::max(105.0, windowWidth / 4); }

// A width of 500 gives 10 - 1 = 9 tiles; a width of 200 would give 3 and is raised to 5.
int SiteLayout::tilesPerLine(double width) { return std::max(5, int(std::floor(width / 50)) - 1); }

// The n tiles share what the n - 1 gaps of 8 leave: at width 500, 9 tiles and 64 of gaps give (500
// - 64) / 9, about 48.4. tilesPerLine is at least 5, so n is never zero.
double SiteLayout::tileWidth(double width) {
  const int n = tilesPerLine(width);
  return (width - 8.0 * (n - 1)) / n;
}

// ---- the panel

TopSitesPanelState::TopSitesPanelState(QObject* parent) : ScreenState(parent) {}

TopSitesPanelState::~TopSitesPanelState() { dispose(); }

// The on-connect mode must be set before this runs: setOnConnect only stores the flag, and the
// stored stay-open choice is read and the bookmark watch set up only here.
void TopSitesPanelState::init() {
  runGuarded(loadCatalogue(false));
  runGuarded(checkMoreLink());
  if (auto prefs = preferences()) showOnConnect_ = prefs->get(pref::kShowSitesOnConnect);
  if (auto lock = ShellParentalLockService::instance()) {
    auto subscription =
        connect(lock.get(), &ParentalLockService::changed, this, [this] { rebuild(); });
    onDispose([subscription] { QObject::disconnect(subscription); });
  }
  auto locale =
      connect(&service<LocaleModel>(), &LocaleModel::changed, this, [this] { rebuild(); });
  onDispose([locale] { QObject::disconnect(locale); });
  onDispose([this] {
    if (timer_) timer_->deleteLater();
    timer_ = nullptr;
  });
  if (onConnect_) {
    if (auto prefs = preferences()) stayOpen_ = prefs->get(pref::kSitesStayOpen);
    onConnectLabelKey_ = QStringLiteral("not_show_sites_again");
    BookmarkStore& store = bookmarkStore();
    lastEditing_ = store.editing();
    watchesBookmarks_ = true;
    auto bookmarks =
        connect(&store, &BookmarkStore::changed, this, &TopSitesPanelState::onBookmarksChanged);
    onDispose([bookmarks] { QObject::disconnect(bookmarks); });
    if (!stayOpen_) startCountdown();
  }
  rebuild();
}

void TopSitesPanelState::startCountdown() {
  secondsLeft_ = kCountdownSeconds;
  if (timer_) timer_->deleteLater();
  timer_ = repeating(Milliseconds(1000), this, [this] { tick(); });
  Q_EMIT changed();
}

// The count is lowered first and the panel closed on the tick that finds 0: 30 ticks lead from 30
// to 0, and the next one closes. timer_ is null once the count was stopped, which ends a tick that
// still arrives.
void TopSitesPanelState::tick() {
  if (!isMounted() || !timer_) return;
  if (secondsLeft_ > 0) {
    --secondsLeft_;
    Q_EMIT changed();
    return;
  }
  // The timer is executing this callback, so it is deleted later rather than at once; timer_ is
  // cleared before close(), so counting() is already false when closing() is emitted.
  timer_->stop();
  timer_->deleteLater();
  timer_ = nullptr;
  close();
}

void TopSitesPanelState::close() {
  Q_EMIT closing();
  if (view_) service<AppRouter>().popFrom(view_);
}

// Only a change of the editing mode matters here. Its start drops the timer and its end starts a
// new one from 30, so the seconds left before are not resumed; with stay-open set neither happens
// and only changed() is emitted.
void TopSitesPanelState::onBookmarksChanged() {
  const bool editing = bookmarkStore().editing();
  if (editing == lastEditing_) return;
  lastEditing_ = editing;
  if (!stayOpen_) {
    if (editing) {
      if (timer_) timer_->deleteLater();
      timer_ = nullptr;
    } else if (!timer_) {
      startCountdown();
    }
  }
  Q_EMIT changed();
}

void TopSitesPanelState::setStayOpen(bool value) {
  stayOpen_ = value;
  if (value) {
    if (timer_) timer_->deleteLater();
    timer_ = nullptr;
    Q_EMIT changed();
  } else {
    startCountdown();
  }
  storePreference(pref::kSitesStayOpen, value);
  logContentEvent(QStringLiteral("sites_stay_open"), Json{{"value", value}});
}

// The box is worded as a refusal, so a ticked box stores false; the preference and the event carry
// the choice and not the box's state.
void TopSitesPanelState::setShowOnConnect(bool boxTicked) {
  showOnConnect_ = !boxTicked;
  Q_EMIT changed();
  storePreference(pref::kShowSitesOnConnect, showOnConnect_);
  logContentEvent(QStringLiteral("show_sites_on_connect"), Json{{"value", showOnConnect_}});
}

// The result is kept until the stored catalogue differs in content, so repeated calls return the
// same record objects, which a filter working by identity relies on. Comparing with the current
// language's catalogue also catches a language change.
SiteCategoriesPtr TopSitesPanelState::unfiltered() const {
  const Json catalogue = webContentsForLanguage();
  if (!categoriesPtr_ || catalogue != lastCatalogue_) {
    lastCatalogue_ = catalogue;
    categoriesPtr_ = siteCategoriesOf(catalogue);
  }
  return categoriesPtr_;
}

SiteCategoriesPtr TopSitesPanelState::filtered() const {
  auto lock = ShellParentalLockService::instance();
  return lock ? lock->filterSites(unfiltered()) : unfiltered();
}

void TopSitesPanelState::rebuild() {
  if (!isMounted()) return;
  auto lock = ShellParentalLockService::instance();
  if (lock && lock->isActive()) {
    const SiteCategoriesPtr all = unfiltered(), shown = filtered();
    // The selection moves only if its category exists but the lock's filter left it out; a
    // category not in the catalogue at all, as before the first load, stays selected. With every
    // category hidden it falls back to "featured".
    if (sitesOf(*all, selected_) && !sitesOf(*shown, selected_))
      selected_ = shown->empty() ? QStringLiteral("featured") : shown->front().first;
  }
  Q_EMIT changed();
}

QStringList TopSitesPanelState::categories() const {
  QStringList out;
  for (const auto& [name, sites] : *filtered()) out.append(name);
  return out;
}

QVariantList TopSitesPanelState::sites() const {
  QVariantList out;
  const SiteCategoriesPtr shown = filtered();
  if (const auto* list = sitesOf(*shown, selected_))
    for (const SiteRecord& s : *list)
      if (s) out.append(jsonToVariant(*s));
  return out;
}

// Before a load has ended, an empty catalogue means only that nothing arrived yet, so
// loadFinished_ holds the empty state back.
bool TopSitesPanelState::catalogueEmpty() const { return loadFinished_ && unfiltered()->empty(); }

bool TopSitesPanelState::allHidden() const { return !unfiltered()->empty() && filtered()->empty(); }

void TopSitesPanelState::setChooserWidth(double width) {
  if (chooserWidth_ >= 0 || width <= 0 || width == chooserWidth_) return;
  chooserWidth_ = width;
  Q_EMIT changed();
}

bool TopSitesPanelState::takesFocus() const {
  const std::optional<QString> value =
      service<BackendView>().remoteValue(QStringLiteral("search_bar_status"));
  return value && !isTruthy(value);
}

void TopSitesPanelState::selectCategory(const QString& category) {
  if (category == selected_) return;
  auto lock = ShellParentalLockService::instance();
  if (lock) {
    const SiteCategoriesPtr all = unfiltered();
    const auto* list = sitesOf(*all, category);
    if (list && shouldPromptParentalLock(*lock, category, *list)) {
      runGuarded(promptThenSelect(category));
      return;
    }
  }
  selected_ = category;
  rebuild();
}

// category is taken by value because the caller's reference may be gone when the prompt is
// answered. The panel may be destroyed meanwhile too, so self is tested before any member is
// touched. Until the answer the old selection stays.
QCoro::Task<> TopSitesPanelState::promptThenSelect(QString category) {
  QPointer<TopSitesPanelState> self(this);
  const bool locked = co_await showParentalLockPrompt(QPointer<QObject>(view_), true);
  if (!self || !isMounted()) co_return;
  // Turned on, the selection stays and the lock hides what is restricted.
  if (locked) co_return;
  selected_ = category;
  rebuild();
}

void TopSitesPanelState::refresh() { runGuarded(loadCatalogue(true)); }

QCoro::Task<> TopSitesPanelState::loadCatalogue(bool force) {
  QPointer<TopSitesPanelState> self(this);
  loading_ = true;
  loadFinished_ = false;
  Q_EMIT changed();
  co_await loadTopSites(force);
  if (!self) co_return;
  loading_ = false;
  // loadTopSites returns in the same way when nothing was due, when the fetch gave nothing and on
  // success, so this flag says only that the attempt ended.
  loadFinished_ = true;
  rebuild();
}

QCoro::Task<> TopSitesPanelState::checkMoreLink() {
  QPointer<TopSitesPanelState> self(this);
  const bool can = co_await canOpenRemoteLink(QStringLiteral("top_sites"));
  if (!self) co_return;
  moreAllowed_ =
      can && !service<LocaleModel>().translate(QStringLiteral("top_sites_more")).isEmpty();
  Q_EMIT changed();
}

void TopSitesPanelState::openMore() {
  LinkOptions options;
  options.analyticsEventType = QStringLiteral("launch_url_top_site_more");
  options.context = view_;
  // Captures live in the lambda object and not in the coroutine frame, so runGuarded is given the
  // lambda itself and not the task it would return.
  runGuarded([link = remoteContentText(QStringLiteral("top_sites")), options]() -> QCoro::Task<> {
    co_await linkService().openLink(link, options);
  });
}

bool TopSitesPanelState::interceptBack() {
  BookmarkStore& store = bookmarkStore();
  if (!store.editing()) return false;
  store.setEditing(false);
  return true;
}

// ---- the lock switch

ParentalLockSwitchState::ParentalLockSwitchState(QObject* parent) : QObject(parent) {
  if (auto lock = ShellParentalLockService::instance())
    connect(lock.get(), &ParentalLockService::changed, this, &ParentalLockSwitchState::changed);
}

bool ParentalLockSwitchState::available() const {
  auto lock = ShellParentalLockService::instance();
  return lock && lock->remoteAllowed();
}

bool ParentalLockSwitchState::active() const {
  auto lock = ShellParentalLockService::instance();
  return lock && lock->isActive();
}

// The results of the dialogs are not used here: the switch follows the service's changed signal.
void ParentalLockSwitchState::toggle(QObject* context) {
  QPointer<QObject> where(context);
  if (active())
    runGuarded([where]() -> QCoro::Task<> { co_await showParentalUnlockDialog(where); });
  else
    runGuarded([where]() -> QCoro::Task<> { co_await showParentalLockPrompt(where, false); });
}

// ---- the actions of the site views

void SiteActions::openSite(const QString& link, const QString& title) {
  if (link.isEmpty()) return;
  LinkOptions options;
  options.analyticsEventType = QStringLiteral("launch_url_top_site");
  options.extraParameters = Json{{"title", toStd(title)}};
  runGuarded(
      [link, options]() -> QCoro::Task<> { co_await linkService().openLink(link, options); });
}

void SiteActions::toggleBookmark(const QString& link, const QString& logo, const QString& title) {
  if (link.isEmpty()) return;
  BookmarkStore& store = bookmarkStore();
  if (store.containsLink(link)) {
    store.removeLink(link);
    showMessage(QStringLiteral("bookmark_removed_msg"));
    return;
  }
  showMessage(store.add(link, title, logo) ? QStringLiteral("bookmark_added_msg")
                                           : QStringLiteral("bookmark_exists_msg"));
}

void SiteActions::openBookmark(const QString& link, const QString& title) {
  logContentEvent(QStringLiteral("bookmark_tap"),
                  Json{{"title", toStd(title)}, {"link", toStd(link)}});
  openAddress(link);
}

void SiteActions::openAddress(const QString& text) {
  runGuarded([text]() -> QCoro::Task<> { co_await openAddressInput(text); });
}

void SiteActions::submitWebAddress(const QString& text) {
  QString address = text;
  if (!hasScheme(address) && looksLikeHost(address)) address = QStringLiteral("https://") + text;
  if (!hasScheme(address)) address = webSearchAddress(text);
  if (!isExternalScheme(address)) return;
  runGuarded([address]() -> QCoro::Task<> {
    LinkOptions options;
    co_await linkService().openLink(address, options);
  });
}

void SiteActions::dropLink(const QVariantMap& payload) {
  const bool added = bookmarkStore().add(payload.value(QStringLiteral("link")).toString(),
                                         payload.value(QStringLiteral("title")).toString(),
                                         payload.value(QStringLiteral("logo")).toString(), true);
  showMessage(added ? QStringLiteral("bookmark_added_msg") : QStringLiteral("bookmark_exists_msg"));
}

void SiteActions::openAddDialog() {
  service<AppRouter>().showDialog(
      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Content/BookmarkAddDialog.qml")));
}

void SiteActions::addFromDialog(const QString& link, const QString& name) {
  const bool added = bookmarkStore().add(link.trimmed(), name.trimmed());
  showMessage(added ? QStringLiteral("bookmark_added_msg") : QStringLiteral("bookmark_exists_msg"));
}

// "left" and "right" are fixed sides, while "start" and "end" follow the layout direction, so
// "start" is right in a right-to-left layout. An unset value means right, but an unknown name
// gives left.
int SiteActions::categoryAlignment() const {
  const QString align = service<BackendView>()
                            .remoteValue(QStringLiteral("top_sites_categories_align"))
                            .value_or(QStringLiteral("right"));
  const bool rtl = QGuiApplication::layoutDirection() == Qt::RightToLeft;
  if (align == QLatin1String("left")) return Qt::AlignLeft;
  if (align == QLatin1String("right")) return Qt::AlignRight;
  if (align == QLatin1String("center")) return Qt::AlignHCenter;
  if (align == QLatin1String("justify")) return Qt::AlignJustify;
  if (align == QLatin1String("start")) return rtl ? Qt::AlignRight : Qt::AlignLeft;
  if (align == QLatin1String("end")) return rtl ? Qt::AlignLeft : Qt::AlignRight;
  // Any other name: the text's default alignment.
  return Qt::AlignLeft;
}

// A flag that was not set counts as on; only a value that is set and not truthy turns it off.
// takesFocus() reads "search_bar_status" the same way and answers the opposite.
bool SiteActions::remoteFlag(const QString& key) const {
  const std::optional<QString> value = service<BackendView>().remoteValue(key);
  return !value || isTruthy(value);
}

}  // namespace app
