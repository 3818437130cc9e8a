#pragma once
// The node catalogue as data: the backend's node list grouped by node type and region, the
// order of regions by their weights, regions grouped by country, the masked region names and
// the flag image of a region. No I/O here; NodeStateService loads and stores.

#include "app/backend/api_result.h"
#include "app/backend/remote_config.h"
#include "app/core/json.h"
#include "app/core/models/node.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace app {

// Node type -> (region key -> nodes, in the order of the node list).
using RegionNodes = QMap<QString, QList<NodePtr>>;
using NodeMaps = QMap<QString, RegionNodes>;
// Region key -> weight.
using RegionWeights = QHash<QString, qint64>;
// Node type -> (region key or country code -> masked name).
using MaskedNames = QMap<QString, QMap<QString, QString>>;
// Country code -> its region keys, countries in the order of their first region.
using CountryRegions = QList<QPair<QString, QStringList>>;

struct NodeCatalogue {
  NodeMaps enabled;
  NodeMaps disabled;
  QSet<QString> regions;
  QStringList regionOrder;  // every region once, in the order of the node list
};

// Groups a node list: items that are no objects, and nodes without a type or region, are
// skipped; disabled nodes go to their own maps.
NodeCatalogue groupNodes(const Json& list);

// The region order: weighted regions by ascending weight, then unweighted ones; ties by the
// lower-cased key, then by the key itself. Negative, zero or positive. Unlike a plain
// "unweighted sorts after anything" rule, two unweighted regions compare consistently, so the
// order is a strict weak order and safe for the standard sorts.
int compareRegions(const RegionWeights& weights, const QString& a, const QString& b);
// Sorts region keys by compareRegions (stable).
void sortRegions(QStringList& regions, const RegionWeights& weights);

// The region keys of one type (enabled, with `includeDisabled` also disabled), sorted, then
// grouped by country code (the part before the first "_", lower-cased; no folding).
CountryRegions regionsByCountry(const NodeCatalogue& catalogue, const RegionWeights& weights,
                                const QString& type, bool includeDisabled = false);

// Per type: countries numbered from 1 in region order ("1"), each region of a country other
// than the country code itself numbered within it ("1 - 2").
MaskedNames buildMaskedNames(const NodeCatalogue& catalogue, const RegionWeights& weights);

// A region record's weight: the text of "weight" ("0" when absent) as an integer, 0 when it
// is none.
QPair<QString, qint64> regionWeight(const QString& region, const Json& record);
RegionWeights weightsFromRecords(const Json& records);

// The nodes of a node-list answer's data: the legacy form concatenates the list members of
// data.node in order; the current form is data.node_list. Empty when absent. The answer is
// taken by value so that a caller that moves it in gets the list without a copy.
Json nodesOfAnswer(Json data, bool legacy);

// The node list of a node-list answer with the UTF-8 text it is stored as: the list's own text
// in the answer where it has one (the current form, read from a text), which reads back as the
// same list without printing it again; otherwise the list printed. The answer's data is moved
// out of the result.
struct NodeListAnswer {
  Json list = Json::array();
  QByteArray text;
};
NodeListAnswer nodeListOfAnswer(ApiResult& result, bool legacy);

// The flag image of a region: "assets/images/flag/<code>.png" (code with Taiwan folded) unless
// its country is known to have none or `forceAlias`; then the brand's alias flag.
QString flagAssetPath(const QString& region, const QSet<QString>& missingFlags, bool forceAlias);
inline const QString kAliasFlagTemplate = QStringLiteral("assets/images/alias/{{source}}/flag.png");

// A remote country flag: true when the upper-cased "|" parts hold "ALL" or the chosen country
// (upper-cased), else the setting's truth value.
bool remoteCountryFlag(const QString& key);

// The node list's country code: the chosen country, or the detected one when it is known,
// differs, the user is no admin and the country setting and icon are both hidden.
QString nodeListCountry(const QString& chosen, const QString& detected, const QString& userType);

}  // namespace app
