#pragma once
// The popular-sites catalogue: the editorial list of web sites (web contents of kind
// "top-sites"), filtered for this brand and channel, each site filed under its categories
// ("featured" first for promoted ones) once per category, stored per language in LocaleModel
// (`topSites`: language, then category, then its site records). The popular-sites panel and the
// parental lock's filter read it.

#include "app/core/json.h"

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// The site record of a server record (title as plain text, body and links rebased, the logo
// through the content proxy, only the first of the "|" links).
Json siteRecordFromItem(const Json& item);
// A site whose "field_category_restricted", split at "|" or ",", has a truthy part.
bool isCategoryRestricted(const Json& site);

// Loads the current language's catalogue when due ("top_sites": once per run and language,
// again when the server announces a newer stamp, or when forced unless a load runs). Never
// throws; a failure keeps the old catalogue.
QCoro::Task<> loadTopSites(bool force = false);
// Category to its sites, for the current language (a new empty object when none).
Json webContentsForLanguage();

}  // namespace app
