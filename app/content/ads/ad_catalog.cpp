/*
 * Loads the ads of a language, normalises them, indexes them by region and picks the one a region
 * shows next. load() replaces catalogue_ and regionOrder_ for its language; pickAd() reads them
 * through eligibleAds() and takes the place in the weighted turn from rotation_. Picking moves no
 * counter: a view calls markShown(), or a pop-up holdRegion() and then advanceRotation(). Each of
 * these showings needs a releaseRegion() later, or showing_ keeps the region busy.
 */
#include "ad_catalog.h"

#include "content_logging.h"

#include "app/backend/remote_config.h"
#include "app/content/web/content_records.h"
#include "app/content/web/html_text.h"
#include "app/content/web/image_cache.h"
#include "app/content/web/web_contents.h"
#include "app/core/app_config.h"
#include "app/core/service_locator.h"
#include "app/shell/router.h"
#include "app/shell/state_providers.h"

#include <QPointer>

namespace app {

namespace {

constexpr Milliseconds kAdsMaxAge{6 * 60 * 60 * 1000};

// An integer field: a whole number or its text, at least `minimum`; else `fallback`.
qint64 integerField(const Json& item, const char* key, qint64 fallback, qint64 minimum) {
  // Stays empty for a fraction, a text such as "3x" or a number too large for 64 bits, and the
  // fallback is used. The minimum is applied last, so a frequency of 0 becomes 1.
  std::optional<qint64> value;
  if (item.contains(key)) {
    const Json& v = item[key];
    if (v.is_number_integer()) {
      value = v.get<qint64>();
    } else if (v.is_string()) {
      bool ok = false;
      const qint64 n = toQString(v).trimmed().toLongLong(&ok);
      if (ok) value = n;
    }
  }
  return std::max(value.value_or(fallback), minimum);
}

QString currentLanguage() { return service<RemoteConfig>().language; }

}  // namespace

bool adFieldHolds(const Json& ad, const char* field, const QString& text) {
  if (!ad.contains(field) || !ad[field].is_array()) return false;
  for (const Json& v : ad[field])
    if (v.is_string() && toQString(v) == text) return true;
  return false;
}

std::optional<Json> adRecordFromItem(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  const QString type = recordText(item, "field_type");
  if (type != QLatin1String("image_media") && type != QLatin1String("image") &&
      type != QLatin1String("text"))
    return std::nullopt;
  if (!meantForThisApplication(item)) return std::nullopt;
  // Starting from a copy keeps the server's other fields. The fields replaced below have fixed
  // types afterwards, which adFieldHolds() and the loop over the regions in load() rely on.
  Json ad = item;
  ad["field_extra_config"] = recordExtraConfig(item);
  ad["title"] = toStd(htmlPlainText(recordText(item, "title")));
  ad["body"] = toStd(rebaseContentLinks(item.value("body", Json("")), true).value_or(QString()));
  ad["field_remote_media"] =
      toStd(rebaseContentLinks(item.value("field_remote_media", Json("")), false, false)
                .value_or(QString()));
  ad["field_link"] =
      toStd(rebaseContentLinks(item.value("field_link", Json("")), false).value_or(QString()));
  // An empty text is the list of one empty part.
  for (const char* key : {"field_region", "field_target", "field_behavior"})
    ad[key] = jsonList(distinctParts(recordText(item, key), false));
  ad["field_frequency"] = integerField(item, "field_frequency", 1, 1);
  ad["field_display_time"] = integerField(item, "field_display_time", 0, 0);
  ad["field_auto_dismiss_time"] = integerField(item, "field_auto_dismiss_time", 0, 0);
  return ad;
}

QCoro::Task<bool> AdCatalog::load(std::optional<Milliseconds> timeout,
                                  std::optional<QString> language) {
  const QString lang = language.value_or(currentLanguage());
  FreshnessOptions freshness;
  freshness.maxAge = kAdsMaxAge;
  freshness.freshWithoutStamp = false;
  WebContentsLoad run(QStringLiteral("ads"), QStringLiteral("ads"), lang, freshness);
  if (!run.due()) co_return false;
  // The catalogue can be destroyed while the fetch is awaited, so this is tested before a member
  // is touched again.
  QPointer<AdCatalog> self(this);
  Json items;
  try {
    items = co_await run.fetch(timeout);
  } catch (const std::exception& e) {
    qCDebug(lcContent) << "ads load failed:" << e.what();
    co_return false;
  }
  if (!self) co_return false;
  // Built aside and put in place whole: a reader never sees half a catalogue.
  QHash<QString, QList<AdRecord>> regions;
  QStringList order;
  for (const Json& item : items) {
    std::optional<Json> record = adRecordFromItem(item);
    if (!record) continue;
    // An ad listed for several regions is one record with several owners, so a change through one
    // region would show in the others.
    auto shared = std::make_shared<Json>(std::move(*record));
    for (const Json& region : (*shared)["field_region"]) {
      const QString name = toQString(region);
      // Must come before the next line, whose operator[] creates the entry and would make each
      // region look known already.
      if (!regions.contains(name)) order << name;
      regions[name].append(shared);
    }
  }
  catalogue_.insert(lang, std::move(regions));
  regionOrder_.insert(lang, order);
  // Reached only once the new catalogue is in place; a failed fetch returns earlier without a
  // commit.
  run.commit();
  Q_EMIT changed();
  if (lang == currentLanguage()) {
    prefetchAllMedia();
    co_return true;
  }
  // The language changed during the fetch: the one now shown is loaded too.
  const bool again = co_await load(timeout, std::nullopt);
  co_return again;
}

std::pair<QString, bool> AdCatalog::currentAudience() {
  if (!service<AppRouter>().rootContext()) return {QStringLiteral("free"), false};
  const UserModel& users = userModel();
  QString type = users.userType();
  if (type.isEmpty()) type = QStringLiteral("free");
  return {type, users.hasRole(QStringLiteral("admin"))};
}

// The two admin entries only restrict; the user's own type must be listed as well. With targets
// "admin" and "free", a free user without the admin role is refused, an admin of type "free"
// passes, and an admin of another type does not.
bool AdCatalog::isEligible(const Json& ad, bool admin, const QString& userType) {
  if (adFieldHolds(ad, "field_target", QStringLiteral("admin")) && !admin) return false;
  if (adFieldHolds(ad, "field_target", QStringLiteral("admin_exclude")) && admin) return false;
  return adFieldHolds(ad, "field_target", userType);
}

QList<AdRecord> AdCatalog::eligibleAds(const QString& region) const {
  const auto [type, admin] = currentAudience();
  QList<AdRecord> out;
  const auto language = catalogue_.constFind(currentLanguage());
  if (language == catalogue_.constEnd()) return out;
  for (const AdRecord& ad : language->value(region))
    if (isEligible(*ad, admin, type)) out.append(ad);
  return out;
}

std::optional<AdPick> AdCatalog::pickAd(const QString& region, bool force) {
  if (isRegionBusy(region) && !force) return std::nullopt;
  const QList<AdRecord> ads = eligibleAds(region);
  if (ads.isEmpty()) return std::nullopt;
  QList<qint64> sums;
  qint64 total = 0;
  for (const AdRecord& ad : ads) {
    // A weight of at least 1 keeps the total above zero for the modulo below and gives every ad a
    // turn.
    total += std::max<qint64>(1, ad->value("field_frequency", qint64(1)));
    sums << total;
  }
  // With weights 2 and 1 the sums are 2 and 3: counters 0 and 1 choose the first ad, 2 the second,
  // and 3 the first again. As c stays below the last sum, the search ends inside the list. The
  // total covers only the ads eligible now, so another audience can change what the same counter
  // selects.
  const qint64 c = rotation_.value(region) % total;
  qsizetype chosen = 0;
  while (c >= sums[chosen]) ++chosen;
  // Standing on the last unit of the chosen ad's weight, the next pick brings the next ad.
  const qsizetype following = c + 1 == sums[chosen] ? (chosen + 1) % ads.size() : chosen;
  prefetchMedia(*ads[chosen]);
  // With those weights, counter 1 also prefetches the second ad, while counter 0 does not, as the
  // first ad is still due next. A single ad wraps round to itself and is prefetched once.
  if (following != chosen) prefetchMedia(*ads[following]);
  return AdPick{region, ads[chosen]};
}

// Does in one step what holdRegion() and advanceRotation() do separately for a pop-up that waits
// for its picture; calling it after holdRegion() would count that view twice.
void AdCatalog::markShown(const QString& region) {
  showing_[region] += 1;
  rotation_[region] += 1;
}

void AdCatalog::holdRegion(const QString& region) { showing_[region] += 1; }

void AdCatalog::advanceRotation(const QString& region) { rotation_[region] += 1; }

void AdCatalog::releaseRegion(const QString& region) {
  auto it = showing_.find(region);
  // An unknown region gets no entry, and the count below stops at 0, so a surplus release cannot
  // cancel a later showing. The rotation stays where it is.
  if (it == showing_.end()) return;
  *it = std::max(0, *it - 1);
}

void AdCatalog::prefetchMedia(const Json& ad) {
  const QString type = toQString(ad.value("field_type", Json("")));
  if (type != QLatin1String("image_media") && type != QLatin1String("image")) return;
  const QString media = toQString(ad.value("field_remote_media", Json("")));
  // Before the root context exists nothing is fetched, though the pick itself still succeeds.
  if (media.isEmpty() || !service<AppRouter>().rootContext()) return;
  networkImageCache().prefetch(media);
}

void AdCatalog::prefetchAllMedia() {
  if (!userHooked_ && service<AppRouter>().rootContext()) {
    // The user state is read from the root's context, so it exists once that does.
    userHooked_ = true;
    // The flag keeps this to one connection; without it each load would add another, and one
    // change of user type would run the prefetch several times.
    connect(&userModel(), &UserModel::userTypeChanged, this, &AdCatalog::prefetchAllMedia);
  }
  // Forced, so that regions with a showing ad are covered too. The picks are dropped because only
  // their prefetch is wanted, and as no counter moves, the next real pick finds the same ad while
  // the audience and catalogue stay the same.
  for (const QString& region : regionOrder_.value(currentLanguage())) pickAd(region, true);
}

AdCatalog& adCatalog() { return *ServiceLocator::instance().get<AdCatalog>(); }

}  // namespace app
