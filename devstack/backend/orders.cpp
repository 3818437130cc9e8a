/*
 * Moves an account's orders along one time line: one runs, and the other enabled ones wait with
 * their ends stacked behind it. The account's oid, planEnd and flow fields mirror the running
 * order and are set together by makeCurrent(). A change to the running order is followed by
 * restack(), because it shifts the end of every order waiting. Order times are in seconds, plan
 * and coupon times in minutes.
 */
#include "orders.h"

#include "coupons.h"
#include "state.h"

#include <algorithm>

namespace devstack {

namespace {

const QString kEnable = QStringLiteral("enable");
const QString kDisable = QStringLiteral("disable");
const QString kPaying = QStringLiteral("paying");

// Null also when the account's oid still names an order that has ended, as it does when nothing
// was waiting to follow.
Order* runningOrder(AccountStore& accounts, Account& account) {
  Order* o = accounts.orderOf(account.uid, account.oid);
  return o && o->state == kEnable ? o : nullptr;
}

// The enabled orders behind the current one, in the order they run: paid earlier first, those
// without a pay time last.
std::vector<Order*> waitingOrders(AccountStore& accounts, const Account& account) {
  std::vector<Order*> out;
  for (Order* o : accounts.ordersOf(account.uid))
    if (o->state == kEnable && o->oid != account.oid) out.push_back(o);
  std::stable_sort(out.begin(), out.end(), [](const Order* a, const Order* b) {
    if (!a->paytime || !b->paytime) return a->paytime.has_value() && !b->paytime;
    return *a->paytime < *b->paytime;
  });
  return out;
}

// A paused order holds what was left of it, one that has not run yet its whole time.
qint64 heldSeconds(const Order& o) { return o.held.value_or(o.time); }

// The caller sets o.end first, since planEnd copies it. A negative flow means unlimited and leaves
// flowLeft at 0.
void makeCurrent(Account& account, Order& o) {
  o.held.reset();
  account.oid = o.oid;
  account.planEnd = o.end;
  account.flowUnlimited = o.flow < 0;
  account.flowLeft = o.flow < 0 ? 0 : o.flow;
}

// The running order stops and waits with the time it still holds.
void pauseCurrent(AccountStore& accounts, Account& account, const QDateTime& now) {
  // Has to run before makeCurrent() changes account.oid, by which the running order is found.
  if (Order* cur = runningOrder(accounts, account); cur && cur->end && *cur->end > now)
    cur->held = now.secsTo(*cur->end);
}

// With 100 s left on the running order and two waiting orders that hold 50 s and 30 s, those end
// 150 s and 180 s from now.
void restack(AccountStore& accounts, Account& account, const QDateTime& now) {
  const Order* cur = runningOrder(accounts, account);
  QDateTime t = cur && cur->end ? std::max(*cur->end, now) : now;
  for (Order* w : waitingOrders(accounts, account)) {
    t = t.addSecs(heldSeconds(*w));
    w->end = t;
  }
}

}  // namespace

qint64 roundedQuotient(qint64 num, qint64 den) {
  const qint64 q = num / den;
  const qint64 r = num % den;
  // The sign comes from num because q can be 0: -1 / 2 gives q 0 and r -1, hence -1. 5 / 2 gives
  // 3, and 7 / 3 gives 2.
  if (2 * (r < 0 ? -r : r) >= den) return q + (num < 0 ? -1 : 1);
  return q;
}

qint64 priceForDevices(qint64 price, int link, qint64 devices) {
  return link < 1 ? price : roundedQuotient(price * devices, link);
}

UpgradeQuote quoteUpgrade(const Order& from, const CataloguePlan& target, qint64 devices,
                          const QDateTime& now) {
  UpgradeQuote q;
  // A waiting order's end lies behind other orders, and added minutes push an end out, so the time
  // left is capped at from.time. An order of 3000 with 10 of its 30 days left trades in at 1000.
  if (from.state == kEnable && from.end && *from.end > now && from.time > 0)
    q.discount = roundedQuotient(from.rmb * std::min(from.time, now.secsTo(*from.end)), from.time);
  q.price = std::max<qint64>(0, priceForDevices(target.rmb, target.link, devices) - q.discount);
  return q;
}

Order orderOfPlan(const Account& account, const CataloguePlan& plan) {
  Order o;
  o.uid = account.uid;
  o.app = account.app;
  o.pid = plan.pid;
  o.name = plan.name;
  o.type = plan.type;
  o.state = kPaying;
  o.rmb = plan.rmb;
  o.time = plan.time * 60;
  o.flow = plan.flow;
  o.link = plan.link;
  return o;
}

void settleAccount(BackendState& state, Account& account) {
  AccountStore& accounts = state.accounts;
  const QDateTime now = state.store.now();
  for (Order* o : accounts.ordersOf(account.uid))
    if (o->state == kPaying)
      if (auto p = state.store.payments.find(o->oid);
          p != state.store.payments.end() && p->second.payBy <= now)
        o->state = QStringLiteral("timeout");

  bool passed = false;
  for (;;) {
    Order* cur = runningOrder(accounts, account);
    if (!cur || !cur->end || *cur->end > now) break;
    cur->state = kDisable;
    const std::vector<Order*> waiting = waitingOrders(accounts, account);
    if (waiting.empty()) break;  // the account keeps its ended order: no plan time
    Order* next = waiting.front();
    // The next order starts where the last one ended, not now, so one call can pass several. If
    // the end was 100 s ago and orders of 60 s and 90 s wait, the first ended 40 s ago and the
    // second ends 50 s from now.
    next->end = cur->end->addSecs(heldSeconds(*next));
    makeCurrent(account, *next);
    passed = true;
  }
  if (passed) restack(accounts, account, now);
}

bool markPaid(BackendState& state, Order& order) {
  AccountStore& accounts = state.accounts;
  Account* account = accounts.byUid(order.uid);
  if (!account) return false;
  // Settling may time out this very order, which is why its state is checked only afterwards.
  settleAccount(state, *account);
  if (order.state != kPaying) return false;
  const QDateTime now = state.store.now();
  const auto payment = state.store.payments.find(order.oid);
  if (payment != state.store.payments.end()) order.time += payment->second.extraMinutes * 60;
  order.paytime = now;
  order.state = kEnable;
  if (!order.upgradingFrom.isEmpty()) {
    Order* old = accounts.orderOf(order.uid, order.upgradingFrom);
    // The order traded in may be a waiting one; the running order then keeps its remaining time
    // and waits behind the upgrade.
    if (old && old != runningOrder(accounts, *account)) pauseCurrent(accounts, *account, now);
    if (old && old != &order) {
      old->state = kDisable;
      old->held.reset();
      if (!old->end || *old->end > now) old->end = now;
    }
    order.end = now.addSecs(order.time);
    makeCurrent(*account, order);
  } else if (!runningOrder(accounts, *account)) {
    order.end = now.addSecs(order.time);
    makeCurrent(*account, order);
  }
  if (payment != state.store.payments.end())
    useCoupons(state.store, order.uid, payment->second.coupons, now);
  restack(accounts, *account, now);
  return true;
}

bool expireOrder(BackendState& state, Order& order) {
  if (Account* account = state.accounts.byUid(order.uid)) settleAccount(state, *account);
  if (order.state != kPaying) return false;
  order.state = QStringLiteral("timeout");
  return true;
}

Order& grantPlan(BackendState& state, Account& account, const CataloguePlan& plan, qint64 rmb) {
  Order o = orderOfPlan(account, plan);
  o.rmb = rmb;
  Order& order = state.accounts.insertOrder(std::move(o));
  // Goes the way of any paid order, so the granted plan waits if another order is running.
  markPaid(state, order);
  return order;
}

void switchCurrent(BackendState& state, Account& account, Order& order) {
  if (order.oid == account.oid) return;
  const QDateTime now = state.store.now();
  pauseCurrent(state.accounts, account, now);
  // If the running order has 600 s left and this one holds 3600 s, this one ends 3600 s from now
  // and the other, if first in line, 600 s later.
  order.end = now.addSecs(heldSeconds(order));
  makeCurrent(account, order);
  restack(state.accounts, account, now);
}

void addPlanMinutes(BackendState& state, Account& account, qint64 minutes) {
  const QDateTime now = state.store.now();
  if (Order* cur = runningOrder(state.accounts, account); cur && cur->end) {
    cur->end = cur->end->addSecs(minutes * 60);
    account.planEnd = cur->end;
    restack(state.accounts, account, now);
    return;
  }
  // Counting from now once the plan has run out keeps the added minutes from falling in the past.
  const QDateTime from = account.planEnd && *account.planEnd > now ? *account.planEnd : now;
  account.planEnd = from.addSecs(minutes * 60);
}

}  // namespace devstack
