/*
 * Prepares what QML shows when a user picks a connection region, and starts the region tests that
 * follow a pick. The getters rebuild their answers from the shared ConnectionNodeState, the user
 * and the language on each read, and a change signal makes QML read them again. A tap goes the
 * other way: it hands a list of nodes to testRegion(), and the new choice is read back from the
 * node state. RegionSelectorState also acts by itself, in evaluate(), when the node state, the
 * user or the user's plans change. Work that suspends holds a QPointer to its view, since the view
 * may be destroyed before the work resumes.
 */
#include "region_views.h"

#include "app/backend/api_client.h"
#include "app/backend/remote_config.h"
#include "app/connection/connection_service.h"
#include "app/connection/network_facts.h"
#include "app/connection/node_state_service.h"
#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/brand_assets.h"
#include "app/core/locale_model.h"
#include "app/core/models/enums.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/backend_view.h"
#include "app/shell/dialogs.h"
#include "app/shell/icons.h"
#include "app/shell/navigate.h"
#include "app/shell/router.h"
#include "app/shell/screens/connection/country_page.h"
#include "app/shell/shell_services.h"
#include "app/shell/state_providers.h"
#include "app/shell/theme.h"

#include <QMetaObject>
#include <QPointer>
#include <QSet>

namespace app {

namespace {

// Null when the installed NodeState is of another class. Callers test for that and answer with an
// empty or fallback value, so a new caller must do the same.
ConnectionNodeState* nodes() { return dynamic_cast<ConnectionNodeState*>(&nodeState()); }

bool masking() { return BackendView::instance().regionMaskingEnabled(); }

QString maskedName(const QString& index) {
  LocaleModel::Lookup lookup;
  lookup.params = {{QStringLiteral("index"), index}};
  return LocaleModel::instance().translate(QStringLiteral("node_region_masking_name"), lookup);
}

// Tries the region's own picture first and the alias second; the result is empty when neither
// asset exists, so a view must cope with a missing flag.
QString flagUrl(const QString& region, bool forceAlias) {
  ConnectionNodeState* ns = nodes();
  if (!ns) return {};
  QString path = ns->flagAssetPath(region, forceAlias);
  // A country without a shipped flag shows the brand's alias flag (and is remembered).
  if (!assetExists(path)) {
    // The set belongs to the shared node state, so even a const getter such as rows() writes to it
    // here.
    ns->missingFlags.insert(regionCountryCode(region, true));
    path = ns->flagAssetPath(region, true);
  }
  return assetExists(path) ? assetUrl(path) : QString();
}

// With masking on, the alias is requested from the start, so the picture does not give away the
// country that the masked name hides.
QString flagUrl(const QString& region) { return flagUrl(region, masking()); }

// The enabled nodes of a region followed by its disabled ones.
QList<NodePtr> allNodesOf(ConnectionNodeState& ns, const QString& type, const QString& region) {
  // The order is a contract: adminRows() publishes positions in this joined list and chooseNode()
  // looks them up again. With 3 enabled and 2 disabled nodes, index 3 is the first disabled one. A
  // missing type or region adds an empty list.
  return ns.catalogue.enabled.value(type).value(region) +
         ns.catalogue.disabled.value(type).value(region);
}

void logNodeSelect(const QString& type, const QString& region) {
  // Without a registered analytics service the event is dropped and the choice goes on as usual.
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
    analytics->logEvent(QStringLiteral("node_select"),
                        Json{{"type", type.toStdString()}, {"region", region.toStdString()}});
}

QString selectedRegionOf(const QVariantMap& selection, const QString& type) {
  // A choice made under another type counts as none, so a region key that occurs under two types
  // is marked on one tab, not on both.
  if (selection.value(QStringLiteral("type")).toString() != type) return {};
  return selection.value(QStringLiteral("region")).toString();
}

bool isNewUser() { return userModel().userType() == QLatin1String("new"); }

// A type can be present in the map and still hold nothing but empty node lists, so finding the key
// is not enough: one region with a node is needed.
bool hasNodes(ConnectionNodeState& ns, bool disabled, const QString& type) {
  const NodeMaps& maps = disabled ? ns.catalogue.disabled : ns.catalogue.enabled;
  auto it = maps.constFind(type);
  if (it == maps.constEnd()) return false;
  for (const auto& list : *it)
    if (!list.isEmpty()) return true;
  return false;
}

}  // namespace

QString regionDisplayName(const QString& region) {
  const QString code = regionCountryCode(region);
  LocaleModel& locale = LocaleModel::instance();
  LocaleModel::Lookup app;
  app.defaultText = region;
  // The lookup of lower rank runs first, because its result becomes the default text of the lookup
  // in the server's table below. Without a node state there is no such table and this text is the
  // answer.
  const QString fallback = locale.translateFirst({region, code}, app);
  ConnectionNodeState* ns = nodes();
  if (!ns) return fallback;
  LocaleModel::Lookup server;
  server.table = &ns->regionNames;
  server.defaultText = fallback;
  return locale.translateFirst({region, code}, server);
}

QString maskedRegionIndex(const QString& type, const QString& key,
                          const std::optional<QString>& fallback) {
  // A miss at any level (no node state, unknown type, unknown key) falls through to the caller's
  // fallback. An entry that exists but is empty is returned as it is.
  if (ConnectionNodeState* ns = nodes()) {
    auto t = ns->maskedNames.constFind(type);
    if (t != ns->maskedNames.constEnd()) {
      auto k = t->constFind(key);
      if (k != t->constEnd()) return *k;
    }
  }
  return fallback.value_or(QString());
}

// --- RegionListModel

RegionListModel::RegionListModel(QObject* parent) : ScreenState(parent) {}
// Called here, while the members of this class still exist; once the base destructor runs they are
// gone.
RegionListModel::~RegionListModel() { dispose(); }

// The names depend on the language and the administrators' rows on the user's role, so both
// changes announce new rows just as a change of the node state does.
void RegionListModel::init() {
  const auto a = connect(&nodeState(), &NodeState::changed, this, &RegionListModel::rowsChanged);
  const auto b =
      connect(&LocaleModel::instance(), &LocaleModel::changed, this, &RegionListModel::rowsChanged);
  const auto c = connect(&userModel(), &UserModel::changed, this, &RegionListModel::rowsChanged);
  onDispose([a, b, c] {
    QObject::disconnect(a);
    QObject::disconnect(b);
    QObject::disconnect(c);
  });
}

void RegionListModel::setNodeType(const QString& type) {
  // Writing the same type again must stay silent, or a QML binding that repeats its value would
  // rebuild the whole list.
  if (type == type_) return;
  type_ = type;
  Q_EMIT rowsChanged();
}

// Walks the countries in the order of regionsByCountry(), gathers the regions that have an enabled
// node and turns each country into one row. The selection, the enabled nodes and the masking
// switch are read once before the loop, so all rows of one call agree with each other.
QVariantList RegionListModel::rows() const {
  QVariantList out;
  ConnectionNodeState* ns = nodes();
  if (!ns) return out;
  const QVariantMap selection = ns->selection();
  const QString chosen = selectedRegionOf(selection, type_);
  const RegionNodes enabled = ns->catalogue.enabled.value(type_);
  const bool masked = masking();
  // With masking on, the name is built from the region's masked index alone; the region key never
  // enters the text, not even when no index is known.
  const auto nameOf = [&](const QString& region) {
    return masked ? maskedName(maskedRegionIndex(type_, region)) : regionDisplayName(region);
  };
  for (const auto& [code, regions] : ns->regionsByCountry(type_)) {
    QVariantList children;
    for (const QString& region : regions) {
      if (enabled.value(region).isEmpty()) continue;
      children << QVariantMap{{QStringLiteral("region"), region},
                              {QStringLiteral("name"), nameOf(region)},
                              {QStringLiteral("selected"), region == chosen}};
    }
    // Drops a country whose regions have no enabled node. It also ensures that regions.first()
    // below has an element to return.
    if (children.isEmpty()) continue;
    QVariantMap row{{QStringLiteral("code"), code},
                    {QStringLiteral("flag"), flagUrl(regions.first())}};
    // The kind depends on the country's regions, not on the children kept above: a country with
    // two regions, one of them without enabled nodes, is still a group, with one child.
    if (regions.size() == 1) {
      row.insert(QStringLiteral("kind"), QStringLiteral("region"));
      row.insert(QStringLiteral("region"), regions.first());
      row.insert(QStringLiteral("name"), nameOf(regions.first()));
      row.insert(QStringLiteral("selected"), regions.first() == chosen);
    } else {
      row.insert(QStringLiteral("kind"), QStringLiteral("group"));
      // The app's translation of the country code is the default for the server's table, the same
      // ranking as in regionDisplayName(). With masking on, the index is looked up under the
      // country code instead of a region.
      LocaleModel::Lookup server;
      server.table = &ns->regionNames;
      server.defaultText = LocaleModel::instance().translate(code);
      row.insert(QStringLiteral("name"), masked ? maskedName(maskedRegionIndex(type_, code))
                                                : LocaleModel::instance().translate(code, server));
      row.insert(QStringLiteral("regions"), children);
      // A group is marked when the chosen region is among its regions, so the choice stays visible
      // while the group is folded.
      row.insert(QStringLiteral("selected"), regions.contains(chosen));
    }
    out << row;
  }
  return out;
}

// Tests the enabled nodes of the region. With none left, for example after the list changed under
// an open page, the tap does nothing and is not logged. The event is logged without waiting for
// the test's result.
void RegionListModel::choose(const QString& region) {
  ConnectionNodeState* ns = nodes();
  if (!ns) return;
  const QList<NodePtr> list = ns->catalogue.enabled.value(type_).value(region);
  if (list.isEmpty()) return;
  runGuarded(ns->testRegion(type_, region, list, QPointer<QObject>(this)));
  logNodeSelect(type_, region);
}

// The role is checked again because QML can call this method whatever rows it shows. The index
// comes from rows built earlier, so the list is joined anew and the range and the pointer are
// checked before use.
void RegionListModel::chooseNode(const QString& region, int index) {
  ConnectionNodeState* ns = nodes();
  if (!ns || !userModel().hasRole(QStringLiteral("admin"))) return;
  const QList<NodePtr> all = allNodesOf(*ns, type_, region);
  if (index < 0 || index >= all.size() || !all[index]) return;
  const QList<NodePtr> one{all[index]};
  runGuarded(ns->testRegion(type_, region, one, QPointer<QObject>(this)));
  logNodeSelect(type_, region);
}

bool RegionListModel::admin() const { return userModel().hasRole(QStringLiteral("admin")); }

// Has two levels of nesting: a country with one region holds its node rows directly, while a
// country with several holds one group per region and the node rows inside those. Names and flags
// ignore masking here.
QVariantList RegionListModel::adminRows() const {
  QVariantList out;
  ConnectionNodeState* ns = nodes();
  if (!ns || !userModel().hasRole(QStringLiteral("admin"))) return out;
  const std::optional<NodeSelection>& chosen = ns->currentSelection();
  // Guards each later use of chosen: the optional is dereferenced only behind this flag, so "no
  // choice" and "a choice of another type" are handled alike.
  const bool ofThisType = chosen && chosen->type == type_;
  const QString chosenCode = ofThisType ? regionCountryCode(chosen->region) : QString();
  const auto nodeRows = [&](const QString& region) {
    QVariantList rows;
    const QList<NodePtr> all = allNodesOf(*ns, type_, region);
    // A null node is skipped but still uses up its position, so the published index keeps matching
    // the list that chooseNode() rebuilds.
    for (qsizetype i = 0; i < all.size(); ++i) {
      const NodePtr& node = all[i];
      if (!node) continue;
      // Falls back from name to id to ip when a value is absent. A name that is present but empty
      // does not fall back.
      QString title = node->name.value_or(node->id.value_or(node->ip.value_or(QString())));
      if (node->provider) title += QStringLiteral(" (") + *node->provider + QLatin1Char(')');
      QStringList lines;
      if (node->disabled) lines << QStringLiteral("Disabled");
      if (node->ispKeywords && !node->ispKeywords->isEmpty())
        lines << QStringLiteral("isp: ") + node->ispKeywords->join(QStringLiteral(", "));
      // Mode and version share one line, two spaces apart, and the line is left out when both are
      // missing.
      QStringList tls;
      if (node->tlsMode && !node->tlsMode->isEmpty())
        tls << QStringLiteral("tls: ") + *node->tlsMode;
      if (node->version) tls << QStringLiteral("ver: ") + *node->version;
      if (!tls.isEmpty()) lines << tls.join(QStringLiteral("  "));
      // Shown from two entries up. Strings are printed bare and other values as JSON, so the
      // entries a = "1.2" and b = 3 read "hops: a 1.2, b 3".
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
      // Matches by id rather than by pointer, so the mark does not depend on the selection and the
      // catalogue sharing the same node object. The region must match as well.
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
  for (const auto& [code, regions] : ns->regionsByCountry(type_, true)) {
    // Passing false asks for the country's real flag even while masking is on; the alias still
    // steps in when that flag is not shipped.
    QVariantMap group{{QStringLiteral("kind"), QStringLiteral("group")},
                      {QStringLiteral("code"), code},
                      {QStringLiteral("flag"), flagUrl(code, false)},
                      {QStringLiteral("expanded"), ofThisType && chosenCode == code}};
    if (regions.size() == 1) {
      group.insert(QStringLiteral("name"), regionDisplayName(regions.first()));
      group.insert(QStringLiteral("children"), nodeRows(regions.first()));
    } else {
      LocaleModel::Lookup server;
      server.table = &ns->regionNames;
      server.defaultText = LocaleModel::instance().translate(code);
      group.insert(QStringLiteral("name"), LocaleModel::instance().translate(code, server));
      QVariantList nested;
      // Both levels use the choice to decide what is open: the chosen region's group expands
      // inside its expanded country, and its sibling regions stay folded.
      for (const QString& region : regions)
        nested << QVariantMap{{QStringLiteral("kind"), QStringLiteral("group")},
                              {QStringLiteral("code"), code},
                              {QStringLiteral("region"), region},
                              {QStringLiteral("name"), regionDisplayName(region)},
                              {QStringLiteral("flag"), flagUrl(code, false)},
                              {QStringLiteral("expanded"),
                               ofThisType && chosenCode == code && chosen->region == region},
                              {QStringLiteral("children"), nodeRows(region)}};
      group.insert(QStringLiteral("children"), nested);
    }
    out << group;
  }
  return out;
}

QString latencyBreakdownText(const Node& node) {
  // Missing values count as 0, so a part that is left out does not disturb the total: rtt 35, no
  // delay and isp 200 give "rtt 35ms + isp 200ms = 235ms". adminRows() calls this when a round
  // trip was measured, so "rtt 0ms" does not stand for a missing probe there.
  const qint64 rtt = node.rttMs.value_or(0);
  const qint64 delay = node.serverDelayMs.value_or(0);
  const qint64 isp = node.ispPenaltyMs.value_or(0);
  QStringList parts{QStringLiteral("rtt %1ms").arg(rtt)};
  if (delay >= 1) parts << QStringLiteral("delay %1ms").arg(delay);
  if (isp > 0) parts << QStringLiteral("isp %1ms").arg(isp);
  if (parts.size() == 1) return parts.first();
  return parts.join(QStringLiteral(" + ")) + QStringLiteral(" = %1ms").arg(rtt + delay + isp);
}

// --- RegionSelectorState

RegionSelectorState::RegionSelectorState(QObject* parent) : ScreenState(parent) {}
RegionSelectorState::~RegionSelectorState() { dispose(); }

void RegionSelectorState::init() {
  // The decisions come before the signal, so QML re-reads a state in which a just-started
  // automatic pick already counts as busy. A language change skips evaluate(), since it alters
  // texts and no decision.
  const auto onChange = [this] {
    evaluate();
    Q_EMIT changed();
  };
  const auto a = connect(&nodeState(), &NodeState::changed, this, onChange);
  const auto b = connect(&userModel(), &UserModel::changed, this, onChange);
  const auto c =
      connect(&LocaleModel::instance(), &LocaleModel::changed, this, &RegionSelectorState::changed);
  const auto d = connect(&accessModel(), &AccessModel::changed, this, onChange);
  onDispose([a, b, c, d] {
    for (const auto& x : {a, b, c, d}) QObject::disconnect(x);
  });
  // Covers what was already true before the connections were made, for which no signal would
  // arrive.
  evaluate();
}

bool RegionSelectorState::hasSelection() const {
  return !nodeState().selection().value(QStringLiteral("region")).toString().isEmpty();
}

bool RegionSelectorState::busy() const {
  ConnectionNodeState* ns = nodes();
  // An automatic pick counts while its flag is set and true; a pick that has ended (false) or was
  // never tried (none) does not.
  return (autoPick_ && *autoPick_) || (ns && (ns->testing || ns->backgroundTesting));
}

QString RegionSelectorState::selectionType() const {
  return nodeState().selection().value(QStringLiteral("type")).toString();
}

QStringList RegionSelectorState::adminFacts() const {
  QStringList facts;
  ConnectionNodeState* ns = nodes();
  if (!ns || !userModel().hasRole(QStringLiteral("admin"))) return facts;
  const std::optional<NodeSelection>& chosen = ns->currentSelection();
  // Without a node in the selection there is nothing to describe, even if a region is chosen.
  if (!chosen || !chosen->selected) return facts;
  const Node& node = *chosen->selected;
  if (node.name && !node.name->isEmpty()) facts << *node.name;
  if (node.provider && !node.provider->isEmpty()) facts << *node.provider;
  if (node.ispKeywords && !node.ispKeywords->isEmpty())
    facts << node.ispKeywords->join(QStringLiteral(", "));
  return facts;
}

bool RegionSelectorState::chosenNodeDisabled() const {
  ConnectionNodeState* ns = nodes();
  // Three things may be missing: the node state, a selection, and a node within the selection.
  // Each is tested before the next is touched, and any gap gives false.
  const auto* chosen = ns ? &ns->currentSelection() : nullptr;
  return chosen && *chosen && (*chosen)->selected && (*chosen)->selected->disabled;
}

QString RegionSelectorState::regionName() const {
  const QVariantMap s = nodeState().selection();
  const QString region = s.value(QStringLiteral("region")).toString();
  if (region.isEmpty()) return {};
  if (masking()) {
    // The selection can carry its own masked index, which keeps the name complete when the table
    // in the node state has no entry for this region.
    const std::optional<QString> fallback =
        s.contains(QStringLiteral("maskedName"))
            ? std::optional<QString>(s.value(QStringLiteral("maskedName")).toString())
            : std::nullopt;
    return maskedName(maskedRegionIndex(selectionType(), region, fallback));
  }
  return regionDisplayName(region);
}

QString RegionSelectorState::typeLabel() const {
  const QString type = selectionType();
  // The label keys do not follow the type names: type "vip" is labelled by "node_svip" and type
  // "regular" by "node_vip", as in tabs(). Any other type, "free_signup" and an empty one
  // included, gets the free label.
  const QString key = type == QLatin1String("vip")       ? QStringLiteral("node_svip")
                      : type == QLatin1String("regular") ? QStringLiteral("node_vip")
                                                         : QStringLiteral("node_free");
  return LocaleModel::instance().translate(key);
}

QString RegionSelectorState::flag() const {
  const QString region = nodeState().selection().value(QStringLiteral("region")).toString();
  return region.isEmpty() ? QString() : flagUrl(region);
}

QString RegionSelectorState::hint() const {
  return LocaleModel::instance().translate(busy() ? QStringLiteral("region_select")
                                                  : QStringLiteral("not_selected"));
}

void RegionSelectorState::open() {
  // The type comes from the selection, else from the signed-in user, else it is "free", so the
  // page always receives a non-empty type unless the user's own type is empty.
  QString type = selectionType();
  if (type.isEmpty())
    type = userModel().currentUser() ? userModel().currentUser()->type : QStringLiteral("free");
  // Pushed over the home screen: the region test's end (or the back control) returns to it.
  NavigateOptions o;
  o.extra = QVariantMap{{QStringLiteral("type"), type}};
  navigate(QStringLiteral("nodes"),
           AppRouter::instance().rootContext() ? AppRouter::instance().rootContext() : this, o);
}

// Holds two separate decisions. Both change state whose signals lead back into this method, so
// each has its own guard: clearScheduled_ for dropping the choice and autoPick_ for the pick. An
// unmounted view decides nothing.
void RegionSelectorState::evaluate() {
  ConnectionNodeState* ns = nodes();
  if (!ns || !isMounted()) return;
  UserModel& users = userModel();
  const bool admin = users.hasRole(QStringLiteral("admin"));
  const QVariantMap selection = ns->selection();
  // A sign-up choice that no longer fits the user goes, after this change is handled.
  if (selection.value(QStringLiteral("type")).toString() == QLatin1String("free_signup") &&
      !isNewUser() && users.currentUser() && !admin && !clearScheduled_) {
    // Several changes may arrive before the queued call runs; the flag limits them to one
    // clearing. It is lowered before clearSelection() starts, so a later change can schedule
    // again. A signed-out user and an administrator keep the choice.
    clearScheduled_ = true;
    QPointer<RegionSelectorState> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, ns] {
          if (!self) return;
          self->clearScheduled_ = false;
          runGuarded(ns->clearSelection());
        },
        Qt::QueuedConnection);
  }
  // The test below asks whether autoPick_ was ever set, not whether it is true. An ended pick
  // (false) therefore blocks another one, and signing out, which resets it to none, opens the way
  // again.
  if (autoPick_ && !users.isSignedIn()) autoPick_.reset();
  // The automatic pick of a new user without a choice, once the user owns an active plan.
  if (isNewUser() && selection.isEmpty() && !autoPick_ && !ns->testing &&
      !accessModel().enabledAccesses().isEmpty()) {
    // Uses the same condition as the sign-up tab in tabs(), so a new user's pick has the type of
    // the first tab. Disabled nodes count for administrators alone.
    const QString type = (hasNodes(*ns, false, QStringLiteral("free_signup")) ||
                          (admin && hasNodes(*ns, true, QStringLiteral("free_signup"))))
                             ? QStringLiteral("free_signup")
                             : QStringLiteral("free");
    // A copy, so the disabled nodes added for an administrator below do not end up in the
    // catalogue.
    RegionNodes candidates = ns->catalogue.enabled.value(type);
    // Follows the catalogue's order, reduced to regions that have candidates: with the order A, B,
    // C and candidates for B and C, B is tried.
    QStringList order;
    for (const QString& r : ns->catalogue.regionOrder)
      if (candidates.contains(r)) order << r;
    if (admin) {
      const RegionNodes disabled = ns->catalogue.disabled.value(type);
      for (auto it = disabled.constBegin(); it != disabled.constEnd(); ++it) {
        // Disabled nodes go behind the enabled ones of the same region, and regions known solely
        // from the disabled map go to the end of the order, so enabled nodes keep their
        // precedence.
        candidates[it.key()] += it.value();
        if (!order.contains(it.key())) order << it.key();
      }
    }
    if (order.isEmpty()) return;
    const QString region = order.first();
    // Looks at the first node of the first region and at no other. If it has no ip text with a dot
    // in it, the method returns with autoPick_ still none, so the next change tries again.
    const QList<NodePtr> list = candidates.value(region);
    if (list.isEmpty() || !list.first() || !list.first()->ip ||
        !list.first()->ip->contains(QLatin1Char('.')))
      return;
    // Set before the test starts: the test can change the node state, which calls evaluate()
    // again, and a second pick must not begin then.
    autoPick_ = true;
    QPointer<RegionSelectorState> self(this);
    // The captures of a coroutine lambda live in the lambda object and not in the coroutine's
    // frame, so that object has to outlive the suspended test.
    auto run = [self, ns, type, region, list]() -> QCoro::Task<> {
      const QPointer<QObject> context(self.data());
      co_await ns->testRegion(type, region, list, context, true);
      if (!self) co_return;
      self->autoPick_ = false;
      Q_EMIT self->changed();
    };
    runGuarded(run);
  }
}

// --- NodesPageState

bool countryButtonHidden(const std::optional<QString>& hiddenSetting, const QString& chosenCountry,
                         bool admin) {
  if (admin) return false;
  // An unset value becomes an empty text, which still splits into one empty piece; the isEmpty()
  // test below keeps "no country chosen" from matching it. For example "us|de" hides the button
  // for "de", as both sides are upper-cased. Pieces are not trimmed, so spaces around "|" would
  // prevent a match.
  const QStringList codes = hiddenSetting.value_or(QString()).toUpper().split(QLatin1Char('|'));
  const QSet<QString> hidden(codes.begin(), codes.end());
  return hidden.contains(QStringLiteral("ALL")) ||
         (!chosenCountry.isEmpty() && hidden.contains(chosenCountry.toUpper()));
}

QString countryLocationText(const QString& message, const QString& countryName) {
  // The split comes before the escaping, so the bold tags added here are the sole markup in the
  // result. Two placeholders give three pieces and two names; a message without a placeholder is
  // one piece and shows no name.
  const QStringList pieces = message.split(QStringLiteral("{{country}}"));
  const QString name = QStringLiteral("<b>") + countryName.toHtmlEscaped() + QStringLiteral("</b>");
  QString out;
  for (qsizetype i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += name;
    out += pieces[i].toHtmlEscaped();
  }
  return out;
}

NodesPageState::NodesPageState(QObject* parent) : ScreenState(parent) {}
NodesPageState::~NodesPageState() { dispose(); }

// The connections have this object as receiver, so Qt removes them when it is destroyed.
void NodesPageState::init() {
  connect(&nodeState(), &NodeState::changed, this, &NodesPageState::changed);
  connect(&userModel(), &UserModel::changed, this, &NodesPageState::changed);
  connect(&LocaleModel::instance(), &LocaleModel::changed, this, &NodesPageState::changed);
  // The configuration (when older than 60 s), then the node list.
  if (ConnectionNodeState* ns = nodes()) {
    QPointer<NodesPageState> self(this);
    auto load = [self, ns]() -> QCoro::Task<> {
      RefreshOptions options;
      options.maxAge = Milliseconds(60000);
      co_await BackendRemoteConfig::refresh(options);
      // The page may have been closed during the refresh; the node list is then not requested.
      if (!self || !self->isMounted()) co_return;
      LoadNodesOptions nodeOptions;
      // A QCoro task starts at once, so this call already runs loadNodes() up to its first
      // suspension and the await below merely waits for the end. Awaiting right here would leave
      // no moment to announce that loading has begun.
      QCoro::Task<> loading = ns->loadNodes(nodeOptions);
      // The load has begun: a fetch has set its in-flight mark by now.
      Q_EMIT self->changed();
      co_await std::move(loading);
      if (self) Q_EMIT self->changed();
    };
    runGuarded(load);
  }
  // The ISP, which the probes of the region test send, without waiting.
  if (auto service = TunnelConnectionService::instance())
    runGuarded(NetworkFacts::of(*service).refreshIsp());
}

// The mark is a plain map entry without a signal of its own, which is why init() emits changed()
// by hand after the load has begun and again when it is over.
bool NodesPageState::loading() const {
  auto api = ServiceLocator::instance().find<ApiClient>();
  return api && api->inFlight.value(QStringLiteral("node_list"), false);
}

bool NodesPageState::countryButtonVisible() const {
  return !countryButtonHidden(RemoteConfig::instance().value(QStringLiteral("country_icon_hidden")),
                              LocaleModel::instance().manualCountry(),
                              userModel().hasRole(QStringLiteral("admin")));
}

QString NodesPageState::countryIcon() const {
  const std::optional<MenuIcon> icon =
      menuIconFor(QStringLiteral("country"), AppTheme::current().isTivaraFamily());
  return icon ? icon->glyph : QString();
}

QString NodesPageState::noticeText() const {
  return RemoteConfig::instance().value(QStringLiteral("nodes_notice_bar"), QString());
}

void NodesPageState::openNotice() {
  LinkOptions options;
  options.context = this;
  options.analyticsEventType = QStringLiteral("launch_url_nodes_notice_bar");
  // Read at the tap, so a configuration refreshed since the page was opened is used. The link and
  // the options are captured by value because the coroutine outlasts this call.
  const QString link =
      RemoteConfig::instance().value(QStringLiteral("nodes_notice_bar_link"), QString());
  runGuarded(
      [link, options]() -> QCoro::Task<> { co_await linkService().openLink(link, options); });
}

void NodesPageState::showCountryDialog() { runGuarded(countryLocationDialog()); }

QCoro::Task<> NodesPageState::countryLocationDialog() {
  LocaleModel& locale = LocaleModel::instance();
  ConfirmListOptions o;
  o.title = locale.translate(QStringLiteral("country_title"));
  o.confirmLabel = locale.translate(QStringLiteral("country_settings"));
  o.showCancel = true;
  const QString emptyKey =
      QStringLiteral("country_location_") + QStringLiteral("empty_") + QStringLiteral("msg");
  // With no country set by hand, the special message is tried first and the general one stands in
  // when it has no translation.
  const QString message =
      locale.manualCountry().isEmpty()
          ? locale.translateFirst({emptyKey, QStringLiteral("country_location_msg")})
          : locale.translate(QStringLiteral("country_location_msg"));
  ConfirmTextItem item;
  // The item is shown as rich text, so the escaping done by countryLocationText() is required: a
  // raw name or message could otherwise be read as markup.
  item.text = countryLocationText(message, countryDisplayName());
  item.rich = true;
  o.items << item;
  QPointer<NodesPageState> self(this);
  const QVariant result = co_await showConfirmList(o);
  // The type is checked first because QVariant would also turn a non-zero number or most non-empty
  // strings into true. Any result but a real true ends here.
  if (!(result.typeId() == QMetaType::Bool && result.toBool())) co_return;
  // The page may have gone while the dialog was open, so the router's root is preferred and the
  // page is the second choice. With neither, nothing is opened.
  QObject* root = AppRouter::instance().rootContext();
  QObject* context = root ? root : static_cast<QObject*>(self.data());
  if (context) navigate(QStringLiteral("country"), context);
}

void NodesPageState::tabTapped(int index) {
  // Index 2 is the "vip" tab for each role, because tabs() appends the administrators' tab behind
  // it. popupOpen_ is needed as the showing is recorded after the dialog closes, so until then the
  // count would still allow a second one.
  if (index != 2 || popupOpen_ || !popupCanShow(PopupId::nodeDiff)) return;
  runGuarded(showRegularVsVip());
}

QCoro::Task<> NodesPageState::showRegularVsVip() {
  LocaleModel& locale = LocaleModel::instance();
  QPointer<NodesPageState> self(this);
  // Set before the first suspension, so a second tap meets the guard at once.
  popupOpen_ = true;
  AppDialogOptions o;
  o.topWidget = kNoticeIconUrl;
  o.title = locale.translate(QStringLiteral("regular_vs_vip_title"));
  o.titleColour = AppTheme::current().mainColour();
  o.message = locale.translate(QStringLiteral("regular_vs_vip_body"));
  o.dismissLabel = locale.translate(QStringLiteral("popup_dismiss"));
  o.checkboxLabel = locale.translate(QStringLiteral("not_show_again"));
  o.checkboxValue = notShowAgain_;
  // The dialog can outlive the page, hence the check before the tick is stored. The stored tick
  // also presets the box at the next showing.
  o.onCheckboxChanged = [self](bool value) {
    if (self) self->notShowAgain_ = value;
  };
  co_await showAppDialog(o);
  // However the dialog closed, the showing counts; a ticked box ends the showings.
  const bool ticked = self ? self->notShowAgain_ : false;
  // Recorded even when the page is gone; the tick then counts as not set.
  recordPopupShown(PopupId::nodeDiff, ticked);
  if (self) self->popupOpen_ = false;
}

void NodesPageState::setRouteType(const QString& type) {
  if (type == routeType_) return;
  routeType_ = type;
  Q_EMIT changed();
}

int NodesPageState::initialIndex() const {
  // The numbers must follow the order built in tabs(). Both free types, and an empty type, open
  // the first tab.
  if (routeType_ == QLatin1String("regular")) return 1;
  if (routeType_ == QLatin1String("vip")) return 2;
  return 0;
}

QVariantList NodesPageState::tabs() const {
  ConnectionNodeState* ns = nodes();
  const bool admin = userModel().hasRole(QStringLiteral("admin"));
  // Decides which free type leads. With it true the first tab is "free_signup" and an
  // administrator's fourth is "free"; otherwise the two swap places. An administrator thus sees
  // both types, each once.
  const bool signupTab = isNewUser() && ns &&
                         (hasNodes(*ns, false, QStringLiteral("free_signup")) ||
                          (admin && hasNodes(*ns, true, QStringLiteral("free_signup"))));
  LocaleModel& locale = LocaleModel::instance();
  const auto tab = [](const QString& label, const QString& type) {
    return QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("type"), type}};
  };
  QVariantList out;
  out << tab(signupTab ? locale.translateFirst(
                             {QStringLiteral("node_free_signup"), QStringLiteral("node_free")})
                       : locale.translate(QStringLiteral("node_free")),
             signupTab ? QStringLiteral("free_signup") : QStringLiteral("free"));
  out << tab(locale.translate(QStringLiteral("node_vip")), QStringLiteral("regular"));
  out << tab(locale.translate(QStringLiteral("node_svip")), QStringLiteral("vip"));
  if (admin) {
    // The keys are tried from the most specific to the plainest, so a language without the
    // administrators' labels still gets a usable tab title.
    const QStringList keys =
        signupTab ? QStringList{QStringLiteral("node_admin_free"), QStringLiteral("node_free")}
                  : QStringList{QStringLiteral("node_admin_free_signup"),
                                QStringLiteral("node_admin_free"),
                                QStringLiteral("node_free_signup"), QStringLiteral("node_free")};
    out << tab(locale.translateFirst(keys),
               signupTab ? QStringLiteral("free") : QStringLiteral("free_signup"));
  }
  return out;
}

// RegionSelectorState::open() reaches the page by the key "nodes", so the registration must come
// before the first call and both keys must stay equal.
void registerRegionViews() {
  AppRouter& router = AppRouter::instance();
  router.registerPage(QStringLiteral("nodes"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Shell/Screens/NodesPage.qml")));
  router.registerView(QStringLiteral("RegionSelector"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Shell/Screens/RegionSelector.qml")));
}

}  // namespace app
