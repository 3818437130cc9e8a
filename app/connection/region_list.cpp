/*
 * Turns the node catalogue into two nested lists of plain value maps for the view, one for
 * everybody and one for administrators. Both are rebuilt from the shared node state on each read
 * and nothing is cached, so a change of nodes, language, user or tab only has to emit one signal
 * to make the view read again. A tap comes back as a region, or a region and an index, is looked
 * up again in the current catalogue, and starts a region test. The index only means something
 * because the row builder and the tap handler join the enabled and disabled nodes in the same
 * order.
 */
#include "region_list.h"

#include "node_choice.h"
#include "node_state_service.h"

#include "app/core/analytics.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/state_providers.h"

#include <QPointer>

namespace app {

namespace {

// The enabled nodes of a region followed by its disabled ones.
QList<NodePtr> allNodesOf(ConnectionNodeState& ns, const QString& type, const QString& region) {
  // A type or region missing from either map gives an empty list, so unknown keys need no check.
  // Row indexes count through this joined list: with 3 enabled and 2 disabled nodes, index 3 is
  // the first disabled one.
  return ns.catalogue.enabled.value(type).value(region) +
         ns.catalogue.disabled.value(type).value(region);
}

// Without a registered analytics service the event is silently skipped.
void logNodeSelect(const QString& type, const QString& region) {
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
    analytics->logEvent(QStringLiteral("node_select"),
                        Json{{"type", type.toStdString()}, {"region", region.toStdString()}});
}

// The region counts only when the selection is of the asked type, so a region listed under several
// types is marked on one tab alone. Otherwise the result is empty, which matches no named region.
QString selectedRegionOf(const QVariantMap& selection, const QString& type) {
  if (selection.value(QStringLiteral("type")).toString() != type) return {};
  return selection.value(QStringLiteral("region")).toString();
}

}  // namespace

RegionListModel::RegionListModel(QObject* parent) : ScreenState(parent) {}
// Disposes here, while this class's own part of the object still exists, rather than leaving it to
// the base destructor.
RegionListModel::~RegionListModel() { dispose(); }

// The connections are kept by handle so that disposal ends them even when the object itself lives
// on.
void RegionListModel::init() {
  const auto a = connect(&nodeState(), &NodeState::changed, this, &RegionListModel::rowsChanged);
  const auto b =
      connect(&service<LocaleModel>(), &LocaleModel::changed, this, &RegionListModel::rowsChanged);
  const auto c = connect(&userModel(), &UserModel::changed, this, &RegionListModel::rowsChanged);
  onDispose([a, b, c] {
    QObject::disconnect(a);
    QObject::disconnect(b);
    QObject::disconnect(c);
  });
}

void RegionListModel::setNodeType(const QString& type) {
  // An unchanged type emits nothing, which spares a rebuild of both lists.
  if (type == type_) return;
  type_ = type;
  Q_EMIT rowsChanged();
}

QVariantList RegionListModel::rows() const {
  QVariantList out;
  ConnectionNodeState* ns = pageNodeState();
  if (!ns) return out;
  const QVariantMap selection = ns->selection();
  const QString chosen = selectedRegionOf(selection, type_);
  const RegionNodes enabled = ns->catalogue.enabled.value(type_);
  // Read once, so that all names of one pass are either masked or real.
  const bool masked = regionMasking();
  const auto nameOf = [&](const QString& region) {
    return masked ? maskedRegionName(maskedRegionIndex(type_, region)) : regionDisplayName(region);
  };
  for (const auto& [code, regions] : ns->regionsByCountry(type_)) {
    QVariantList children;
    for (const QString& region : regions) {
      // Regions without an enabled node are left out here, and a country left with no child gets
      // no row at all.
      if (enabled.value(region).isEmpty()) continue;
      children << QVariantMap{{QStringLiteral("region"), region},
                              {QStringLiteral("name"), nameOf(region)},
                              {QStringLiteral("selected"), region == chosen}};
    }
    if (children.isEmpty()) continue;
    QVariantMap row{{QStringLiteral("code"), code},
                    {QStringLiteral("flag"), regionFlagUrl(regions.first())}};
    // This counts the country's listed regions, not the children kept above: two regions of which
    // one has enabled nodes still make a group, with a single child. With exactly one region, the
    // check for empty children has already shown that it has enabled nodes.
    if (regions.size() == 1) {
      row.insert(QStringLiteral("kind"), QStringLiteral("region"));
      row.insert(QStringLiteral("region"), regions.first());
      row.insert(QStringLiteral("name"), nameOf(regions.first()));
      row.insert(QStringLiteral("selected"), regions.first() == chosen);
    } else {
      row.insert(QStringLiteral("kind"), QStringLiteral("group"));
      LocaleModel::Lookup server;
      // The lookup holds a bare pointer into the node state, so it must not outlive this pass. The
      // plain translation of the code goes along as its default text.
      server.table = &ns->regionNames;
      server.defaultText = service<LocaleModel>().translate(code);
      row.insert(QStringLiteral("name"), masked ? maskedRegionName(maskedRegionIndex(type_, code))
                                                : service<LocaleModel>().translate(code, server));
      row.insert(QStringLiteral("regions"), children);
      row.insert(QStringLiteral("selected"), regions.contains(chosen));
    }
    out << row;
  }
  return out;
}

void RegionListModel::choose(const QString& region) {
  ConnectionNodeState* ns = pageNodeState();
  if (!ns) return;
  // Looked up afresh, since the catalogue may have changed after the row was drawn; a region with
  // no enabled nodes left is ignored.
  const QList<NodePtr> list = ns->catalogue.enabled.value(type_).value(region);
  if (list.isEmpty()) return;
  // The guarded pointer becomes null if this model is destroyed while the test runs. The event
  // below records the tap and does not look at the test's result.
  runGuarded(ns->testRegion(type_, region, list, QPointer<QObject>(this)));
  logNodeSelect(type_, region);
}

void RegionListModel::chooseNode(const QString& region, int index) {
  ConnectionNodeState* ns = pageNodeState();
  // The role is checked again here because the method can be called from QML whatever the view
  // shows.
  if (!ns || !userModel().hasRole(QStringLiteral("admin"))) return;
  const QList<NodePtr> all = allNodesOf(*ns, type_, region);
  // The list may have shrunk since the row was drawn, and it may hold null entries, which have no
  // row.
  if (index < 0 || index >= all.size() || !all[index]) return;
  const QList<NodePtr> one{all[index]};
  runGuarded(ns->testRegion(type_, region, one, QPointer<QObject>(this)));
  logNodeSelect(type_, region);
}

bool RegionListModel::admin() const { return userModel().hasRole(QStringLiteral("admin")); }

QVariantList RegionListModel::adminRows() const {
  QVariantList out;
  ConnectionNodeState* ns = pageNodeState();
  if (!ns || !userModel().hasRole(QStringLiteral("admin"))) return out;
  const std::optional<NodeSelection>& chosen = ns->currentSelection();
  // Every later use of the chosen selection is guarded by this flag, which is false when there is
  // none.
  const bool ofThisType = chosen && chosen->type == type_;
  const QString chosenCode = ofThisType ? regionCountryCode(chosen->region) : QString();
  const auto nodeRows = [&](const QString& region) {
    QVariantList rows;
    const QList<NodePtr> all = allNodesOf(*ns, type_, region);
    // The index advances over null nodes too, so the numbers in the rows can have gaps but still
    // match what chooseNode() looks up.
    for (qsizetype i = 0; i < all.size(); ++i) {
      const NodePtr& node = all[i];
      if (!node) continue;
      // The first field that is present wins: name, then id, then address. A name that is present
      // but empty still counts.
      QString title = node->name.value_or(node->id.value_or(node->ip.value_or(QString())));
      if (node->provider) title += QStringLiteral(" (") + *node->provider + QLatin1Char(')');
      QStringList lines;
      if (node->disabled) lines << QStringLiteral("Disabled");
      if (node->ispKeywords && !node->ispKeywords->isEmpty())
        lines << QStringLiteral("isp: ") + node->ispKeywords->join(QStringLiteral(", "));
      QStringList tls;
      if (node->tlsMode && !node->tlsMode->isEmpty())
        tls << QStringLiteral("tls: ") + *node->tlsMode;
      if (node->version) tls << QStringLiteral("ver: ") + *node->version;
      if (!tls.isEmpty()) lines << tls.join(QStringLiteral("  "));
      // Shown only from two entries on. Text values go in bare and others as JSON: {"a": "1.2",
      // "b": 3} gives "hops: a 1.2, b 3".
      if (node->coreVersions && node->coreVersions->is_object() && node->coreVersions->size() > 1) {
        QStringList hops;
        for (auto it = node->coreVersions->begin(); it != node->coreVersions->end(); ++it)
          hops << QString::fromStdString(it.key()) + QLatin1Char(' ') +
                      (it->is_string() ? QString::fromStdString(it->get<std::string>())
                                       : QString::fromStdString(it->dump()));
        lines << QStringLiteral("hops: ") + hops.join(QStringLiteral(", "));
      }
      if (node->rttMs) lines << latencyBreakdownText(*node);
      if (node->probeError) lines << *node->probeError;
      const bool selected = ofThisType && chosen->region == region && chosen->selected &&
                            chosen->selected->id == node->id;
      rows << QVariantMap{{QStringLiteral("kind"), QStringLiteral("node")},
                          {QStringLiteral("region"), region},
                          {QStringLiteral("index"), int(i)},
                          {QStringLiteral("title"), title},
                          {QStringLiteral("lines"), lines},
                          {QStringLiteral("disabled"), node->disabled},
                          {QStringLiteral("selected"), selected}};
    }
    return rows;
  };
  // Unlike rows(), this pass drops no region for want of nodes, and takes names without asking
  // whether masking is on.
  for (const auto& [code, regions] : ns->regionsByCountry(type_, true)) {
    QVariantMap group{{QStringLiteral("kind"), QStringLiteral("group")},
                      {QStringLiteral("code"), code},
                      {QStringLiteral("flag"), regionFlagUrl(code, false)},
                      {QStringLiteral("expanded"), ofThisType && chosenCode == code}};
    // A lone region's nodes hang directly under the country, while several regions add one level
    // between, so the view must handle both depths.
    if (regions.size() == 1) {
      group.insert(QStringLiteral("name"), regionDisplayName(regions.first()));
      group.insert(QStringLiteral("children"), nodeRows(regions.first()));
    } else {
      LocaleModel::Lookup server;
      server.table = &ns->regionNames;
      server.defaultText = service<LocaleModel>().translate(code);
      group.insert(QStringLiteral("name"), service<LocaleModel>().translate(code, server));
      QVariantList nested;
      for (const QString& region : regions)
        nested << QVariantMap{{QStringLiteral("kind"), QStringLiteral("group")},
                              {QStringLiteral("code"), code},
                              {QStringLiteral("region"), region},
                              {QStringLiteral("name"), regionDisplayName(region)},
                              {QStringLiteral("flag"), regionFlagUrl(code, false)},
                              {QStringLiteral("expanded"),
                               ofThisType && chosenCode == code && chosen->region == region},
                              {QStringLiteral("children"), nodeRows(region)}};
      group.insert(QStringLiteral("children"), nested);
    }
    out << group;
  }
  return out;
}

// An absent part counts as 0. With a round trip of 40, no delay and a penalty of 15 the text is
// "rtt 40ms + isp 15ms = 55ms"; with the round trip alone it is "rtt 40ms".
QString latencyBreakdownText(const Node& node) {
  const qint64 rtt = node.rttMs.value_or(0);
  const qint64 delay = node.serverDelayMs.value_or(0);
  const qint64 isp = node.ispPenaltyMs.value_or(0);
  QStringList parts{QStringLiteral("rtt %1ms").arg(rtt)};
  if (delay >= 1) parts << QStringLiteral("delay %1ms").arg(delay);
  if (isp > 0) parts << QStringLiteral("isp %1ms").arg(isp);
  if (parts.size() == 1) return parts.first();
  return parts.join(QStringLiteral(" + ")) + QStringLiteral(" = %1ms").arg(rtt + delay + isp);
}

}  // namespace app
