/*
 * Fetches the editorial site records, reduces them to those meant for this brand and channel, and
 * stores them by category in LocaleModel under the language they were fetched for. loadTopSites
 * converts each record with siteRecordFromItem, files it under its categories, merges repeats
 * within a category, then writes the JSON store and notifies the listeners; webContentsForLanguage
 * reads that store back for the language current at the time of the call. A load that is not due
 * or gives no records leaves the stored catalogue untouched.
 */
#include "top_sites.h"

#include "app/backend/translations.h"
#include "app/content/web/content_records.h"
#include "app/content/web/html_text.h"
#include "app/content/web/image_cache.h"
#include "app/content/web/web_contents.h"
#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/shell/router.h"

#include <QRegularExpression>

#include <memory>
#include <vector>

namespace app {

namespace {

QString currentLanguage() { return service<LocaleModel>().language(); }

// Two records with the same plain title and first link count as one site within a category;
// restriction flags and other fields do not enter the key.
QString siteKey(const Json& site) {
  return recordText(site, "title") + recordText(site, "field_links");
}

}  // namespace

Json siteRecordFromItem(const Json& item) {
  Json site = item;
  site["title"] = toStd(htmlPlainText(recordText(item, "title")));
  if (item.contains("body"))
    site["body"] = toStd(rebaseContentLinks(item["body"], true).value_or(QString()));
  if (item.contains("field_logo"))
    site["field_logo"] =
        toStd(rebaseContentLinks(item["field_logo"], false, false).value_or(QString()));
  // Of several links only the part before the first "|" stays, so "a|b" becomes "a"; a missing or
  // non-text value becomes null, so the field exists in every site record.
  if (item.contains("field_links") && item["field_links"].is_string())
    site["field_links"] =
        toStd(rebaseContentLinks(toQString(item["field_links"]).section(QLatin1Char('|'), 0, 0)));
  else
    site["field_links"] = nullptr;
  return site;
}

bool isCategoryRestricted(const Json& site) {
  static const QRegularExpression separators(QStringLiteral("[|,]"));
  for (const QString& part : recordText(site, "field_category_restricted").split(separators))
    if (isTruthy(QVariant(part.trimmed()))) return true;
  return false;
}

QCoro::Task<> loadTopSites(bool force) {
  // Read once before the first suspension: a language change during the fetch must not file these
  // records under the new language.
  const QString language = currentLanguage();
  FreshnessOptions freshness;
  freshness.useServerStamp = !force;
  WebContentsLoad run(QStringLiteral("top_sites"), QStringLiteral("top-sites"), language,
                      freshness);
  if (!run.due()) co_return;
  const std::optional<Json> records = co_await run.fetchForLocale();
  if (!records) co_return;
  // Records are shared between their categories, so that a flag set on one is seen in all.
  std::vector<std::pair<std::string, std::vector<std::shared_ptr<Json>>>> categories;
  categories.push_back({"featured", {}});
  // The returned reference points into categories, and adding a category may move its elements, so
  // a reference is good only until the next call.
  auto listOf = [&categories](const std::string& name) -> std::vector<std::shared_ptr<Json>>& {
    for (auto& [n, list] : categories)
      if (n == name) return list;
    categories.push_back({name, {}});
    return categories.back().second;
  };
  QHash<QString, QHash<QString, std::shared_ptr<Json>>> seen;
  for (const Json& item : *records) {
    if (!item.is_object() || !meantForThisBrand(recordText(item, "field_apps")) ||
        excludedForThisChannel(recordText(item, "field_exclude_channels")))
      continue;
    auto site = std::make_shared<Json>(siteRecordFromItem(item));
    QStringList names;
    if (isTruthy(item.value("promote", Json()))) names << QStringLiteral("featured");
    for (const QString& part :
         htmlPlainText(recordText(item, "field_category")).split(QLatin1Char('|'))) {
      const QString name = part.trimmed();
      if (!name.isEmpty()) names << name;
    }
    const QString key = siteKey(*site);
    for (const QString& name : names) {
      auto& list = listOf(toStd(name));
      auto& seenHere = seen[name];
      // A promoted site that also names "featured" as a category meets itself here and is simply
      // skipped.
      if (auto first = seenHere.value(key)) {
        // The same site again in this category: one entry, restricted when either is.
        if (isCategoryRestricted(*site) && !isCategoryRestricted(*first))
          (*first)["field_category_restricted"] = "true";
        continue;
      }
      seenHere.insert(key, site);
      list.push_back(site);
    }
  }
  // The copies are made only now, after the last record, because a restriction set by a later
  // repeat would not reach a copy made earlier.
  Json store = Json::object();
  for (const auto& [name, list] : categories) {
    if (name == "featured" && list.empty()) continue;
    Json sites = Json::array();
    for (const auto& site : list) sites.push_back(*site);
    store[name] = std::move(sites);
  }
  LocaleModel& locale = service<LocaleModel>();
  locale.topSites.insert(language, store);
  run.commit();
  locale.notifyListeners();

  // The first logos of each category come into the image cache ahead of the panel.
  bool ok = false;
  const qint64 count = service<RemoteConfig>()
                           .value(QStringLiteral("top_sites_precache_images"), QString())
                           .toLongLong(&ok);
  // A setting that is no number, or is zero or less, turns the prefetch off.
  if (!ok || count <= 0 || !service<AppRouter>().rootContext()) co_return;
  for (const auto& [name, sites] : store.items()) {
    for (size_t i = 0; i < std::min<size_t>(static_cast<size_t>(count), sites.size()); ++i) {
      const QString logo = recordText(sites[i], "field_logo");
      if (!logo.isEmpty()) networkImageCache().prefetch(logo);
    }
  }
}

Json webContentsForLanguage() {
  return service<LocaleModel>().topSites.value(currentLanguage(), Json::object());
}

}  // namespace app
