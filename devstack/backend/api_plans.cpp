// Owned plans and the order calls around them: the user's orders ("accesses"), one order by its
// id with its pending upgrade, the upgrade price quote and the cancellation of a pending
// upgrade, each on its current and its legacy path.
//
// The user is the one the login token belongs to; an order id that is not one of that user's
// orders is refused as "not found", exactly like an order that does not exist, so no answer
// tells whether another user's order id is real.

#include "account_routes.h"
#include "orders.h"
#include "routes.h"

#include <algorithm>

namespace devstack {

namespace {

const QString kNotFound = QStringLiteral("not found");

ApiReply ownedPlans(AccountStore& store, const ApiRequest& request) {
  const Session s = store.resolve(textOf(request.params, "token"));
  if (!s.account) return ApiReply::refusal(s.refusal);
  Json accesses = Json::array();
  for (const Order* o : store.ordersOf(s.account->uid))
    accesses.push_back(AccountStore::accessJson(*o));
  return ApiReply::ok(Json{{"status", "ok"}, {"accesses", accesses}});
}

ApiReply orderById(AccountStore& store, const ApiRequest& request) {
  const Session s = store.resolve(textOf(request.params, "token"));
  if (!s.account) return ApiReply::refusal(s.refusal);
  const Order* order = store.orderOf(s.account->uid, textOf(request.params, "oid"));
  if (!order) return ApiReply::refusal(kNotFound);
  Json data = {{"status", "ok"}, {"access", AccountStore::accessJson(*order)}};
  if (textOf(request.params, "include_upgrade_access") == QLatin1String("true")) {
    const std::vector<Order*> pending = store.pendingUpgradesOf(*order);
    if (!pending.empty()) data["upgrade_access"] = AccountStore::accessJson(*pending.back());
  }
  return ApiReply::ok(std::move(data));
}

// The trade-in amount is the unused share of what the old order cost; the price is the target
// plan for the device count asked for (its own devices when none is), less that. "dynamic" is
// what the quote control set ("true" unless changed; null leaves it out).
ApiReply upgradeQuote(BackendState& state, const ApiRequest& request) {
  AccountStore& store = state.accounts;
  const Session s = store.resolve(textOf(request.params, "token"));
  if (!s.account) return ApiReply::refusal(s.refusal);
  const Order* order = store.orderOf(s.account->uid, textOf(request.params, "upgrading_from_oid"));
  if (!order) return ApiReply::refusal(kNotFound);
  const QString pid = textOf(request.params, "pid");
  const CataloguePlan* target = store.plan(pid.isEmpty() ? order->pid : pid);
  if (!target || target->isPointsPlan()) return ApiReply::refusal(kNotFound);
  const qint64 devices = std::max<qint64>(
      1, textOf(request.params, "link", QString::number(target->link)).toLongLong());
  const UpgradeQuote quote = quoteUpgrade(*order, *target, devices, state.store.now());
  Json data = {
      {"status", "ok"}, {"discount", {{"rmb", quote.discount}}}, {"price", {{"rmb", quote.price}}}};
  if (!state.store.quoteDynamic.is_null()) data["dynamic"] = state.store.quoteDynamic;
  return ApiReply::ok(std::move(data));
}

ApiReply cancelUpgrade(AccountStore& store, const ApiRequest& request) {
  const Session s = store.resolve(textOf(request.params, "token"));
  if (!s.account) return ApiReply::refusal(s.refusal);
  const Order* order = store.orderOf(s.account->uid, textOf(request.params, "upgrading_from_oid"));
  if (!order) return ApiReply::refusal(kNotFound);
  const std::vector<Order*> pending = store.pendingUpgradesOf(*order);
  if (pending.empty()) return ApiReply::refusal(kNotFound);
  // A cancelled payment is an order whose payment window has closed.
  for (Order* o : pending) o->state = QStringLiteral("timeout");
  return ApiReply::ok(Json{{"status", "ok"}});
}

}  // namespace

// The switch answers the record as the sign-in does (with every device's token, for the
// device warning); another user's, an unknown or an ended order is "not found".
ApiReply switchPlan(BackendState& state, const ApiRequest& request) {
  AccountStore& store = state.accounts;
  const QString tokenText = textOf(request.params, "token");
  const Session s = store.resolve(tokenText);
  if (!s.account) return ApiReply::refusal(s.refusal);
  Order* order = store.orderOf(s.account->uid, textOf(request.params, "oid"));
  if (!order || order->state != QLatin1String("enable")) return ApiReply::refusal(kNotFound);
  switchCurrent(state, *s.account, *order);
  const QString refusal = store.planRefusal(*s.account);
  return ApiReply::ok(
      store.userData(*s.account, s.token, tokenText, true,
                     refusal.isEmpty() ? QStringLiteral("ok") : QStringLiteral("fail"), refusal));
}

void addPlanRoutes(Router& router, BackendState& state) {
  AccountStore& store = state.accounts;
  addTwinRoutes(router, store, "/api/v3/user/access/get", "/light/dispatch/v2?cmd=accesses",
                ownedPlans);
  addTwinRoutes(router, store, "/api/v3/access/get", "/api/app/access", orderById);
  addAreaRoute(router, state, "/api/v3/pay/discount", "/api/app/upgrade/discount", upgradeQuote);
  addAreaRoute(router, state, "/api/v3/user/plan/switch", "/api/app/user_plan/switch", switchPlan);
  addTwinRoutes(router, store, "/api/v3/pay/cancel", "/api/app/upgrade/cancel", cancelUpgrade);
}

}  // namespace devstack
