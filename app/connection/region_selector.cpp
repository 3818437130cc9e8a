/*
 * Shows the current region choice on the home screen and reacts to changes around it. The getters
 * derive their values from the shared node, user and language state on each read; the only state
 * kept here is how far the automatic pick has come and whether a clearing is already queued.
 * Changes of nodes, user or access first run the decisions and then announce themselves, so the
 * view reads the result of both. The decisions may clear a stale choice or start a region test,
 * whose end is announced the same way.
 */
#include "region_selector.h"

#include "node_choice.h"
#include "node_state_service.h"

#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/navigate.h"
#include "app/shell/router.h"
#include "app/shell/state_providers.h"

#include <QMetaObject>
#include <QPointer>

namespace app {

RegionSelectorState::RegionSelectorState(QObject* parent) : ScreenState(parent) {}
RegionSelectorState::~RegionSelectorState() { dispose(); }

void RegionSelectorState::init() {
  // The decisions come first, so a view reading busy() on the signal already sees a pick that has
  // just started.
  const auto onChange = [this] {
    evaluate();
    Q_EMIT changed();
  };
  const auto a = connect(&nodeState(), &NodeState::changed, this, onChange);
  const auto b = connect(&userModel(), &UserModel::changed, this, onChange);
  // A new language only alters texts, so it skips the decisions.
  const auto c =
      connect(&service<LocaleModel>(), &LocaleModel::changed, this, &RegionSelectorState::changed);
  const auto d = connect(&accessModel(), &AccessModel::changed, this, onChange);
  onDispose([a, b, c, d] {
    for (const auto& x : {a, b, c, d}) QObject::disconnect(x);
  });
  // The state may already call for a decision at start, and no signal would report it.
  evaluate();
}

bool RegionSelectorState::hasSelection() const {
  return !nodeState().selection().value(QStringLiteral("region")).toString().isEmpty();
}

bool RegionSelectorState::busy() const {
  ConnectionNodeState* ns = pageNodeState();
  // Tests for present and true: a pick that has ended is present but false, and no longer counts
  // as busy.
  return (autoPick_ && *autoPick_) || (ns && (ns->testing || ns->backgroundTesting));
}

QString RegionSelectorState::selectionType() const {
  return nodeState().selection().value(QStringLiteral("type")).toString();
}

QStringList RegionSelectorState::adminFacts() const {
  QStringList facts;
  ConnectionNodeState* ns = pageNodeState();
  if (!ns || !userModel().hasRole(QStringLiteral("admin"))) return facts;
  const std::optional<NodeSelection>& chosen = ns->currentSelection();
  if (!chosen || !chosen->selected) return facts;
  const Node& node = *chosen->selected;
  if (node.name && !node.name->isEmpty()) facts << *node.name;
  if (node.provider && !node.provider->isEmpty()) facts << *node.provider;
  if (node.ispKeywords && !node.ispKeywords->isEmpty())
    facts << node.ispKeywords->join(QStringLiteral(", "));
  return facts;
}

bool RegionSelectorState::chosenNodeDisabled() const {
  ConnectionNodeState* ns = pageNodeState();
  // Takes the address of the optional to avoid a copy. The chain below then checks in turn for the
  // node state, a selection and a chosen node before reading the flag.
  const auto* chosen = ns ? &ns->currentSelection() : nullptr;
  return chosen && *chosen && (*chosen)->selected && (*chosen)->selected->disabled;
}

QString RegionSelectorState::regionName() const {
  const QVariantMap s = nodeState().selection();
  const QString region = s.value(QStringLiteral("region")).toString();
  if (region.isEmpty()) return {};
  if (regionMasking()) {
    // Keeps a missing masked name apart from one that is stored but empty.
    const std::optional<QString> fallback =
        s.contains(QStringLiteral("maskedName"))
            ? std::optional<QString>(s.value(QStringLiteral("maskedName")).toString())
            : std::nullopt;
    return maskedRegionName(maskedRegionIndex(selectionType(), region, fallback));
  }
  return regionDisplayName(region);
}

QString RegionSelectorState::typeLabel() const {
  const QString type = selectionType();
  // The keys are shifted against the types: "vip" reads "node_svip" and "regular" reads
  // "node_vip". Any other type, including "free_signup" and none, gets the free label.
  const QString key = type == QLatin1String("vip")       ? QStringLiteral("node_svip")
                      : type == QLatin1String("regular") ? QStringLiteral("node_vip")
                                                         : QStringLiteral("node_free");
  return service<LocaleModel>().translate(key);
}

QString RegionSelectorState::flag() const {
  const QString region = nodeState().selection().value(QStringLiteral("region")).toString();
  return region.isEmpty() ? QString() : regionFlagUrl(region);
}

QString RegionSelectorState::hint() const {
  return service<LocaleModel>().translate(busy() ? QStringLiteral("region_select")
                                                 : QStringLiteral("not_selected"));
}

void RegionSelectorState::open() {
  QString type = selectionType();
  // Without a selection the tab follows the signed-in user's type, and "free" when nobody is
  // signed in.
  if (type.isEmpty())
    type = userModel().currentUser() ? userModel().currentUser()->type : QStringLiteral("free");
  // Pushed over the home screen: the region test's end (or the back control) returns to it.
  NavigateOptions o;
  o.extra = QVariantMap{{QStringLiteral("type"), type}};
  navigate(QStringLiteral("nodes"),
           service<AppRouter>().rootContext() ? service<AppRouter>().rootContext() : this, o);
}

void RegionSelectorState::evaluate() {
  ConnectionNodeState* ns = pageNodeState();
  if (!ns || !isMounted()) return;
  UserModel& users = userModel();
  const bool admin = users.hasRole(QStringLiteral("admin"));
  const QVariantMap selection = ns->selection();
  // A sign-up choice that no longer fits the user goes, after this change is handled.
  if (selection.value(QStringLiteral("type")).toString() == QLatin1String("free_signup") &&
      !isNewUser() && users.currentUser() && !admin && !clearScheduled_) {
    // Several changes can arrive before the queued call runs; the flag lets only one clearing be
    // queued. It is lowered before clearing, so a later change can queue another.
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
  // Signing out forgets the pick, so the next user can get one.
  if (autoPick_ && !users.isSignedIn()) autoPick_.reset();
  // The automatic pick of a new user without a choice, once the user owns an active plan.
  if (isNewUser() && selection.isEmpty() && !autoPick_ && !ns->testing &&
      !accessModel().enabledAccesses().isEmpty()) {
    const QString type = (hasNodesOfType(*ns, false, QStringLiteral("free_signup")) ||
                          (admin && hasNodesOfType(*ns, true, QStringLiteral("free_signup"))))
                             ? QStringLiteral("free_signup")
                             : QStringLiteral("free");
    RegionNodes candidates = ns->catalogue.enabled.value(type);
    QStringList order;
    // Keeps the catalogue's order: with order a, b, c and nodes in b and c only, b is picked.
    for (const QString& r : ns->catalogue.regionOrder)
      if (candidates.contains(r)) order << r;
    if (admin) {
      const RegionNodes disabled = ns->catalogue.disabled.value(type);
      for (auto it = disabled.constBegin(); it != disabled.constEnd(); ++it) {
        // Disabled nodes go behind the enabled ones of their region, and regions with disabled
        // nodes alone go last, so an administrator is given them first only where nothing enabled
        // exists.
        candidates[it.key()] += it.value();
        if (!order.contains(it.key())) order << it.key();
      }
    }
    if (order.isEmpty()) return;
    const QString region = order.first();
    const QList<NodePtr> list = candidates.value(region);
    // Goes on only if the first node has an address with a dot in it. Returning here leaves the
    // pick untried, so a later change can attempt it again.
    if (list.isEmpty() || !list.first() || !list.first()->ip ||
        !list.first()->ip->contains(QLatin1Char('.')))
      return;
    // Set before the test starts, so that changes arriving while it runs do not start a second
    // one.
    autoPick_ = true;
    QPointer<RegionSelectorState> self(this);
    auto run = [self, ns, type, region, list]() -> QCoro::Task<> {
      const QPointer<QObject> context(self.data());
      co_await ns->testRegion(type, region, list, context, true);
      // The screen may have been destroyed during the wait, so no member may be touched before
      // this check.
      if (!self) co_return;
      self->autoPick_ = false;
      Q_EMIT self->changed();
    };
    runGuarded(run);
  }
}

}  // namespace app
