/*
 * Turns the backend's node list and region records into the ordered, grouped and numbered forms
 * that the pages show. A list answer is first reduced to its array of nodes, then grouped by type
 * and region; the region weights then fix one order, from which both the country groups and the
 * masked numbers follow. The functions keep no state, but the flag and country helpers at the end
 * read the remote settings, the chosen country or the brand's assets at each call.
 */
#include "node_catalogue.h"

#include "app/core/app_config.h"
#include "app/core/brand_assets.h"
#include "app/core/locale_model.h"
#include "app/core/models/record_text.h"
#include "app/core/service_locator.h"

#include <algorithm>
#include <cmath>

namespace app {

NodeCatalogue groupNodes(const Json& list) {
  NodeCatalogue out;
  if (!list.is_array()) return out;
  NodeTexts shared;
  for (const Json& item : list) {
    if (!item.is_object()) continue;
    auto node = std::make_shared<Node>(Node::fromJson(item, shared));
    if (!node->type || !node->region) continue;
    NodeMaps& maps = node->disabled ? out.disabled : out.enabled;
    maps[*node->type][*node->region].append(node);
    // Enabled and disabled nodes share this set, so a region that has both enters regionOrder
    // once, at its first usable node.
    if (!out.regions.contains(*node->region)) {
      out.regions.insert(*node->region);
      out.regionOrder << *node->region;
    }
  }
  return out;
}

int compareRegions(const RegionWeights& weights, const QString& a, const QString& b) {
  const auto wa = weights.constFind(a);
  const auto wb = weights.constFind(b);
  const bool hasA = wa != weights.constEnd();
  const bool hasB = wb != weights.constEnd();
  // Having a weight counts, not its size: with us=5 and de=0 the order is de, us, and then fr,
  // which has none.
  if (hasA != hasB) return hasA ? -1 : 1;
  if (hasA && *wa != *wb) return *wa < *wb ? -1 : 1;
  if (const int c = a.toLower().compare(b.toLower()); c != 0) return c < 0 ? -1 : 1;
  return 0;
}

void sortRegions(QStringList& regions, const RegionWeights& weights) {
  std::stable_sort(regions.begin(), regions.end(), [&](const QString& a, const QString& b) {
    return compareRegions(weights, a, b) < 0;
  });
}

CountryRegions regionsByCountry(const NodeCatalogue& catalogue, const RegionWeights& weights,
                                const QString& type, bool includeDisabled) {
  QStringList keys = catalogue.enabled.value(type).keys();
  if (includeDisabled)
    for (const QString& k : catalogue.disabled.value(type).keys())
      if (!catalogue.enabled.value(type).contains(k)) keys << k;
  sortRegions(keys, weights);
  CountryRegions out;
  // Holds each country's index in the result, so a later region joins its group even when another
  // country's regions were sorted in between.
  QHash<QString, qsizetype> at;
  for (const QString& key : keys) {
    const QString country = regionCountryCode(key);
    auto it = at.constFind(country);
    if (it == at.constEnd()) {
      it = at.insert(country, out.size());
      out.append({country, {}});
    }
    out[*it].second << key;
  }
  return out;
}

// Numbers follow the sorted order of the enabled regions. If the first country's regions are "us",
// "us_east" and "us_west", "us" becomes "1", "us_east" "1 - 2" and "us_west" "1 - 3": the bare
// country code uses up a position. A changed weight or node list can thus renumber regions.
MaskedNames buildMaskedNames(const NodeCatalogue& catalogue, const RegionWeights& weights) {
  MaskedNames out;
  for (auto type = catalogue.enabled.constBegin(); type != catalogue.enabled.constEnd(); ++type) {
    QMap<QString, QString>& names = out[type.key()];
    int number = 0;
    for (const auto& [country, regions] : regionsByCountry(catalogue, weights, type.key())) {
      const QString n = QString::number(++number);
      names[country] = n;
      for (qsizetype i = 0; i < regions.size(); ++i)
        if (regions[i] != country)
          names[regions[i]] = n + QStringLiteral(" - ") + QString::number(i + 1);
    }
  }
  return out;
}

QPair<QString, qint64> regionWeight(const QString& region, const Json& record) {
  // A record without "weight" still gets an entry of 0, so its region sorts among the weighted
  // ones and not after them.
  const Json w = record.is_object() && record.contains("weight") ? record["weight"] : Json("0");
  return {region, integerFrom(w).value_or(0)};
}

RegionWeights weightsFromRecords(const Json& records) {
  RegionWeights out;
  if (!records.is_object()) return out;
  for (auto it = records.begin(); it != records.end(); ++it) {
    const auto [key, weight] = regionWeight(QString::fromStdString(it.key()), it.value());
    out.insert(key, weight);
  }
  return out;
}

Json nodesOfAnswer(Json data, bool legacy) {
  Json out = Json::array();
  if (!data.is_object()) return out;
  if (legacy) {
    const auto node = data.find("node");
    if (node == data.end() || !node->is_object()) return out;
    for (auto it = node->begin(); it != node->end(); ++it)
      if (it.value().is_array())
        for (Json& n : it.value()) out.push_back(std::move(n));
    return out;
  }
  const auto list = data.find("node_list");
  if (list != data.end() && list->is_array()) return std::move(*list);
  return out;
}

NodeListAnswer nodeListOfAnswer(ApiResult& result, bool legacy) {
  NodeListAnswer out;
  // The list's own text is looked up before takeData() moves the data out of the result.
  const std::string_view own =
      legacy ? std::string_view() : result.dataMemberText("node_list").value_or(std::string_view());
  out.list = nodesOfAnswer(result.takeData(), legacy);
  // Only an array is the list itself (any other member gives the empty list).
  if (own.starts_with('[') && out.list.is_array())
    out.text = QByteArray(own.data(), qsizetype(own.size()));
  else
    out.text = QByteArray::fromStdString(out.list.dump());
  return out;
}

QString flagAssetPath(const QString& region, const QSet<QString>& missingFlags, bool forceAlias) {
  // The folded code is also what regionFlagUrl() adds to missingFlags; the two must agree or a
  // missing flag would not be recognised.
  const QString code = regionCountryCode(region, true);
  if (!missingFlags.contains(code) && !forceAlias)
    return QStringLiteral("assets/images/flag/") + code + QStringLiteral(".png");
  return cachedAssetPath(kAliasFlagTemplate);
}

bool remoteCountryFlag(const QString& key) {
  const QString text = service<RemoteConfig>().value(key, QString());
  const QStringList parts = text.toUpper().split(QLatin1Char('|'));
  const QString chosen = service<LocaleModel>().manualCountry().toUpper();
  // An unset country must not be compared: a value such as "US|" splits into "US" and an empty
  // part, which would match it.
  if (parts.contains(QStringLiteral("ALL")) || (!chosen.isEmpty() && parts.contains(chosen)))
    return true;
  return isTruthy(std::optional<QString>(text));
}

QString nodeListCountry(const QString& chosen, const QString& detected, const QString& userType) {
  // The two remote settings are read last, after the cheaper tests have passed.
  if (!detected.isEmpty() && detected != chosen && !userType.endsWith(QStringLiteral("-admin")) &&
      remoteCountryFlag(QStringLiteral("country_setting_hidden")) &&
      remoteCountryFlag(QStringLiteral("country_icon_hidden")))
    return detected;
  return chosen;
}

}  // namespace app
