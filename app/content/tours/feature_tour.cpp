/*
 * Turns downloaded tour records into per-language, per-page lists and shows a page's unseen ones
 * as one overlay. `load` fills `catalogue_` and sets `ready_`, the event `startTour` waits for.
 * From there `eligibleTours` filters by audience and by what was seen, `tourFor` merges the rest
 * into one `PageTour`, and the overlay gets one step per picture. The overlay's callbacks lead
 * back here: they write the node ids to the preference and clear `running_`, the flag that holds
 * off a second tour.
 */
#include "feature_tour.h"

#include "tour_overlay.h"

#include "content_logging.h"

#include "app/content/ads/ad_catalog.h"
#include "app/content/ads/ad_slot.h"
#include "app/content/web/content_records.h"
#include "app/content/web/html_text.h"
#include "app/content/web/image_cache.h"
#include "app/content/web/web_contents.h"
#include "app/core/app_config.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/navigate.h"
#include "app/shell/overlay.h"
#include "app/shell/router.h"
#include "app/shell/shell_settings.h"

#include <QPointer>

namespace app {

namespace {

constexpr Milliseconds kToursMaxAge{24 * 60 * 60 * 1000};
constexpr double kDefaultShadeOpacity = 0.8;

// Read afresh at each call, so two calls around a `co_await` can differ; `load` relies on that to
// notice a language change.
QString currentLanguage() { return service<RemoteConfig>().language; }

// The preference is an object from page name to a list of node ids, such as {"home": ["12",
// "15"]}. Without a store, or with unreadable text, the result is empty and all tours count as
// unseen.
Json seenTours() {
  auto prefs = ServiceLocator::instance().find<PreferenceStore>();
  if (!prefs) return Json::object();
  try {
    const Json parsed = parseJson(prefs->get(pref::kTours).toUtf8());
    return parsed.is_object() ? parsed : Json::object();
  } catch (const std::exception&) {
    return Json::object();  // a value of another kind reads as no tour seen
  }
}

// Entries are compared as text, so a node id stored as the number 12 matches "12".
bool listHolds(const Json& list, const QString& text) {
  if (!list.is_array()) return false;
  for (const Json& v : list)
    if (toQString(v) == text) return true;
  return false;
}

}  // namespace

QStringList PageTour::medias() const {
  QStringList out;
  for (const Json& m : tour.value("medias", Json::array())) out << toQString(m);
  return out;
}

// Works on a copy of the item and replaces the "|" texts by lists, the form that `load`,
// `eligibleTours` and `tourFor` loop over. "home|nodes|home" becomes ["home", "nodes"].
std::optional<Json> tourRecordFromItem(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  const QString nid = recordText(item, "nid");
  // A tour without a node id could not be remembered as seen, so it is refused here.
  if (nid.isEmpty() || !meantForThisApplication(item)) return std::nullopt;
  Json tour = item;
  tour["nid"] = toStd(nid);
  QStringList medias;
  for (const QString& part : recordText(item, "field_medias").split(QLatin1Char('|'))) {
    // Links are rebased before the duplicate test, so two spellings that end up as the same
    // address make one step.
    const QString media = rebaseContentLinks(part, false, false);
    if (!media.isEmpty() && !medias.contains(media)) medias << media;
  }
  tour["field_medias"] = jsonList(medias);
  tour["field_app_page"] = jsonList(distinctParts(recordText(item, "field_app_page"), true));
  tour["field_target"] = jsonList(distinctParts(recordText(item, "field_target"), true));
  tour["field_next_step_label"] = toStd(htmlPlainText(recordText(item, "field_next_step_label")));
  tour["field_next_step_page"] = toStd(recordText(item, "field_next_step_page"));
  tour["field_extra_config"] = recordExtraConfig(item);
  return tour;
}

QCoro::Task<bool> FeatureTour::load(std::optional<Milliseconds> timeout,
                                    std::optional<QString> language) {
  const QString lang = language.value_or(currentLanguage());
  FreshnessOptions freshness;
  freshness.maxAge = kToursMaxAge;
  freshness.freshWithoutStamp = false;
  WebContentsLoad run(QStringLiteral("tour"), QStringLiteral("tour"), lang, freshness);
  if (!run.due()) co_return false;
  // The object may be destroyed while the fetch is suspended; members are touched again only after
  // this pointer has been checked.
  QPointer<FeatureTour> self(this);
  Json items;
  try {
    items = co_await run.fetch(timeout);
  } catch (const std::exception& e) {
    qCDebug(lcContent) << "tour load failed:" << e.what();
    co_return false;
  }
  if (!self) co_return false;
  // Built aside and stored whole at the end, so a failed fetch leaves the previous catalogue in
  // place.
  QHash<QString, QList<TourRecord>> pages;
  QStringList order;
  for (const Json& item : items) {
    std::optional<Json> record = tourRecordFromItem(item);
    if (!record) continue;
    // One record is shared by all the pages it names instead of being copied into each list.
    auto shared = std::make_shared<Json>(std::move(*record));
    for (const Json& page : (*shared)["field_app_page"]) {
      const QString name = toQString(page);
      // A QHash has no dependable order, so the order in which pages first appear is kept
      // separately for `prefetchAllMedia`.
      if (!pages.contains(name)) order << name;
      pages[name].append(shared);
    }
  }
  catalogue_.insert(lang, std::move(pages));
  pageOrder_.insert(lang, order);
  run.commit();
  if (lang == currentLanguage()) {
    ready_->set();
    prefetchAllMedia();
    co_return true;
  }
  // The records were stored under a language that is not the current one, because it was asked for
  // or because the user switched during the fetch. The current language is loaded in turn, and
  // that result is the answer.
  const bool again = co_await load(timeout, std::nullopt);
  co_return again;
}

QList<TourRecord> FeatureTour::eligibleTours(const QString& page) const {
  const auto [type, admin] = AdCatalog::currentAudience();
  // Seen ids are kept per page: a tour listed for "home" and "nodes" still shows on "nodes" after
  // it was seen on "home".
  const Json seen = seenTours().value(toStd(page), Json::array());
  QList<TourRecord> out;
  const auto language = catalogue_.constFind(currentLanguage());
  if (language == catalogue_.constEnd()) return out;
  for (const TourRecord& tour : language->value(page)) {
    const QString nid = recordText(*tour, "nid");
    if (nid.isEmpty() || listHolds(seen, nid)) continue;
    const Json& target = (*tour)["field_target"];
    // "admin" and "admin_exclude" only narrow the audience. The user's type must be in the list as
    // well, so an empty target list matches nobody.
    if (listHolds(target, QStringLiteral("admin")) && !admin) continue;
    if (listHolds(target, QStringLiteral("admin_exclude")) && admin) continue;
    if (!listHolds(target, type)) continue;
    out.append(tour);
  }
  return out;
}

PageTour FeatureTour::tourFor(const QString& page) {
  PageTour result;
  result.page = page;
  Json nids = Json::array(), configs = Json::array(), indexes = Json::array(),
       medias = Json::array();
  // Index of the current tour, noted once per picture. Two tours with two pictures and one give
  // "configIndexList" [0, 0, 1] beside two entries in "configs".
  qint64 position = 0;
  for (const TourRecord& tour : eligibleTours(page)) {
    try {
      for (auto it = tour->begin(); it != tour->end(); ++it) result.tour[it.key()] = it.value();
      const Json nid = (*tour)["nid"];
      if (!listHolds(nids, toQString(nid))) nids.push_back(nid);
      for (const Json& media : tour->at("field_medias")) {
        medias.push_back(media);
        indexes.push_back(position);
      }
      configs.push_back(tour->value("field_extra_config", Json::object()));
    } catch (const std::exception&) {
      // A field of an unexpected kind ends the additions of this tour only.
    }
    ++position;
  }
  // After the merge this field holds the pictures of a single tour; "medias" has those of all of
  // them.
  result.tour.erase("field_medias");
  result.tour["nids"] = nids;
  result.tour["configs"] = configs;
  result.tour["configIndexList"] = indexes;
  result.tour["medias"] = medias;
  if (service<AppRouter>().rootContext())
    for (const Json& media : medias)
      if (!toQString(media).isEmpty()) networkImageCache().prefetch(toQString(media));
  return result;
}

// Goes through `tourFor`, so merely asking also starts the download of that page's pictures.
bool FeatureTour::hasPendingSteps(const QString& page) { return !tourFor(page).medias().isEmpty(); }

void FeatureTour::markSeen(const PageTour& tour) {
  const Json nids = tour.tour.value("nids", Json::array());
  if (!nids.is_array() || nids.empty()) return;
  Json seen = seenTours();
  // Indexing adds a null entry for a page not yet known, which the next line turns into a list.
  // Other pages' lists stay as read.
  Json& list = seen[toStd(tour.page)];
  if (!list.is_array()) list = Json::array();
  for (const Json& nid : nids)
    if (!listHolds(list, toQString(nid))) list.push_back(nid);
  auto prefs = ServiceLocator::instance().find<PreferenceStore>();
  if (!prefs) return;
  const QString text = QString::fromStdString(seen.dump());
  // A failed write is ignored: the tour may then show again some day.
  auto write = [](std::shared_ptr<PreferenceStore> store, QString value) -> QCoro::Task<> {
    try {
      co_await store->set(pref::kTours, value);
    } catch (const std::exception&) {
    }
  };
  // The coroutine captures nothing and takes store and text by value, so the write can outlast
  // this call.
  runGuarded(write(prefs, text));
}

void FeatureTour::prefetchAllMedia() {
  // The merged tours are thrown away; the calls are made for the picture downloads `tourFor`
  // starts.
  for (const QString& page : pageOrder_.value(currentLanguage())) tourFor(page);
}

QCoro::Task<> FeatureTour::startTour(QString page) {
  QPointer<FeatureTour> self(this);
  // A copy of the shared pointer keeps the event alive if this object goes during the wait.
  std::shared_ptr<AsyncEvent> ready = ready_;
  co_await ready->wait();
  // Tested after the wait, since all three can change during it. No `co_await` follows, so another
  // waiting request cannot slip in before `running_` is set.
  if (!self || running_ || AdSlotState::openPopupAdCount() >= 1) co_return;
  AppRouter& router = service<AppRouter>();
  if (router.rootContext()) {
    const bool isRoute =
        page == QLatin1String("home") || AppRouter::kNavigableRoutes.contains(page);
    // Only over the page on screen: a page that has gone, or is covered, asks again later.
    if (!isRoute || AppRouter::locationOf(page) != router.currentPath()) co_return;
  }
  running_ = true;
  try {
    const PageTour tour = tourFor(page);
    const QStringList pictures = tour.medias();
    if (pictures.isEmpty()) {
      // Each way out from here must clear the flag, or later requests would be refused.
      running_ = false;
      co_return;
    }
    const QString label = recordText(tour.tour, "field_next_step_label");
    QString nextPage = recordText(tour.tour, "field_next_step_page");
    // Without a next page that has steps to show, the last button closes the tour instead of
    // leading on.
    if (!nextPage.isEmpty() && (nextPage == page || !hasPendingSteps(nextPage))) nextPage.clear();
    // One shade serves the whole overlay, so the first tour's opacity also applies to the steps of
    // the others.
    const Json first = tour.tour["configs"].empty() ? Json::object() : tour.tour["configs"][0];
    double opacity = kDefaultShadeOpacity;
    if (first.is_object() && first.contains("backgroundOpacity")) {
      bool ok = false;
      const double v = toQString(first["backgroundOpacity"]).toDouble(&ok);
      if (ok) opacity = v;
    }
    QVariantList steps;
    for (int i = 0; i < pictures.size(); ++i)
      steps << buildTourStep(i, pictures[i], tour.tour, label, !nextPage.isEmpty());
    // Holds copies, as `startTour` has returned by the time it runs. The flag is cleared before
    // navigating because the page that opens may ask for its own tour.
    auto finish = [self, tour, nextPage] {
      if (!self) return;
      self->markSeen(tour);
      self->running_ = false;
      if (!nextPage.isEmpty() && service<AppRouter>().rootContext()) {
        NavigateOptions options;
        options.go = true;
        navigate(nextPage, service<AppRouter>().rootContext(), options);
      }
    };
    // Skipping marks the same tours seen as finishing does, but stays on the page. True lets the
    // overlay close.
    auto skip = [self, tour] {
      if (self) {
        self->markSeen(tour);
        self->running_ = false;
      }
      return true;
    };
    auto* state = new TourOverlayState(steps, opacity, finish, skip);
    OverlayEntry* entry = OverlayLayer::instance().insert(
        kTourOverlayUrl, {{QStringLiteral("tour"), QVariant::fromValue(state)}});
    // From here the entry owns the state and deletes it with itself.
    state->setParent(entry);
    state->setEntry(entry);
    QPointer<TourOverlayState> shown(state);
    // Running only while the overlay is really on screen.
    singleShot(Milliseconds(0), this, [this, shown] { running_ = shown && shown->isShown(); });
  } catch (const std::exception& e) {
    qCDebug(lcContent) << "tour not shown:" << e.what();
    running_ = false;
  }
}

void FeatureTour::requestTour(QString page) { runGuarded(startTour(std::move(page))); }

FeatureTour& featureTour() { return *ServiceLocator::instance().get<FeatureTour>(); }

void requestFeatureTour(const QString& page) {
  if (auto tours = ServiceLocator::instance().find<FeatureTourService>()) tours->requestTour(page);
}

}  // namespace app
