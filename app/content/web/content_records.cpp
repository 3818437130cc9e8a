/*
 * Reads the loosely typed fields of a server record as text, lists or an object, and decides
 * whether the record applies to this app's version, brand and channel.
 */
#include "content_records.h"

#include "html_text.h"

#include "app/backend/remote_config.h"
#include "app/core/app_config.h"
#include "app/core/service_locator.h"
#include "app/shell/menus.h"

namespace app {

QString recordText(const Json& record, const char* key) {
  // The key is looked up first, because indexing a const object with a missing key is undefined.
  return record.is_object() && record.contains(key) ? toQString(record[key]) : QString();
}

std::optional<QString> recordOptionalText(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key) || record[key].is_null()) return std::nullopt;
  return toQString(record[key]);
}

bool meantForThisBrand(const QString& apps) {
  const QStringList words = distinctParts(apps.toLower(), true);
  return words.isEmpty() || words.contains(service<AppConfigService>().brand().toLower());
}

bool excludedForThisChannel(const QString& excludes) {
  const QString channel = service<AppConfigService>().channel();
  for (const QString& part : excludes.toLower().split(QLatin1Char('|')))
    if (part == channel || wildcardMatches(part, channel)) return true;
  return false;
}

// All three tests must pass; a record without an application list is open to any brand.
bool meantForThisApplication(const Json& record) {
  if (isOutsideVersionRange(recordOptionalText(record, "field_max_version"),
                            recordOptionalText(record, "field_min_version")))
    return false;
  return meantForThisBrand(recordText(record, "field_apps")) &&
         !excludedForThisChannel(recordText(record, "field_exclude_channels"));
}

Json recordExtraConfig(const Json& record) {
  if (!record.is_object() || !record.contains("field_extra_config")) return Json::object();
  const Json& v = record["field_extra_config"];
  // A value that is already an object is taken as it is. Text loses its markup first, since tags
  // around the JSON would keep it from parsing.
  if (v.is_object()) return v;
  if (!v.is_string()) return Json::object();
  const Json parsed = parseJson(htmlPlainText(toQString(v)).toUtf8());
  return parsed.is_object() ? parsed : Json::object();
}

// "a||b|a" gives "a", "", "b", or "a", "b" with `dropEmpty`. An empty text splits into one empty
// part, so it gives an empty list only with `dropEmpty`.
QStringList distinctParts(const QString& text, bool dropEmpty) {
  QStringList out;
  for (const QString& part : text.split(QLatin1Char('|'))) {
    if ((dropEmpty && part.isEmpty()) || out.contains(part)) continue;
    out << part;
  }
  return out;
}

Json jsonList(const QStringList& parts) {
  Json out = Json::array();
  for (const QString& p : parts) out.push_back(toStd(p));
  return out;
}

}  // namespace app
