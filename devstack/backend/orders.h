#pragma once
// The life of an order in the development backend. The pay call makes an order "paying"; paid
// (on the gateway page, by the control, or at once when it is free, a points redemption or a
// store card) it becomes "enable"; not paid within its expiry it becomes "timeout". An account
// runs one enabled order at a time, its current order: the others wait behind it in the order
// they were paid, each holding its whole time, and when the current one ends (it becomes
// "disable") the next takes over where it ended. A waiting order's "end" is where it would end
// if nothing changed.

#include "accounts.h"

#include <QDateTime>

namespace devstack {

class BackendState;

// `num / den` (den above 0) rounded half away from zero: the one rounding wherever an amount
// is divided.
qint64 roundedQuotient(qint64 num, qint64 den);
// A plan's price for `devices` devices: price x devices / included devices, rounded once (the
// price itself for a plan that includes no devices).
qint64 priceForDevices(qint64 price, int link, qint64 devices);

// The upgrade quote, in hundredths: the trade-in amount of the order being upgraded (the unused
// share of what it cost) and the target plan's price for `devices` devices less that.
struct UpgradeQuote {
  qint64 discount = 0;
  qint64 price = 0;
};
UpgradeQuote quoteUpgrade(const Order& from, const CataloguePlan& target, qint64 devices,
                          const QDateTime& now);

// A new "paying" order of `plan` for the account: the plan's price, time, allowance and devices.
Order orderOfPlan(const Account& account, const CataloguePlan& plan);

// Times out payments past their expiry and passes an ended current order to the next waiting
// one. Runs before every call that resolved the account's token.
void settleAccount(BackendState& state, Account& account);
// A "paying" order paid now: its time (with coupon time) starts when it becomes current; false
// for an order in another state. A paid upgrade is current at once and ends the order it
// upgrades.
bool markPaid(BackendState& state, Order& order);
// The payment window of a "paying" order closes ("timeout"); false for another state.
bool expireOrder(BackendState& state, Order& order);
// The plan given to the account as an order paid now at `rmb` hundredths (points, store cards).
Order& grantPlan(BackendState& state, Account& account, const CataloguePlan& plan, qint64 rmb);
// An enabled order of the account becomes its current one; the one it replaces keeps the time
// it still holds and waits.
void switchCurrent(BackendState& state, Account& account, Order& order);
// Minutes added to the account's plan time (its current order's, or its own without one).
void addPlanMinutes(BackendState& state, Account& account, qint64 minutes);

}  // namespace devstack
