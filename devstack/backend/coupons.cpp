/*
 * Decides whether coupon codes may be used on an order, and works out the price and plan time they
 * lead to. couponCodes() reads the codes from a request, and applyCoupons() checks them one by one
 * through refusalOf(), stopping at the first refusal and calculating only when all pass.
 * useCoupons() is a separate step that records the use, and those records are what the usage
 * limits count. Prices are whole hundredths throughout.
 */
#include "coupons.h"

#include "accounts.h"
#include "orders.h"
#include "state.h"

#include <algorithm>
#include <cmath>

namespace devstack {

namespace {

const QString kDiscounted = QStringLiteral("discounted_price");

// Rounds instead of cutting off, because a decimal price is seldom exact in binary: 19.99 * 100
// comes out just below 1999 and would lose a hundredth.
qint64 hundredths(double wholeUnits) { return std::llround(wholeUnits * 100); }

bool onOwnPrice(const CouponSpec& c) { return c.discountFrom == kDiscounted; }
// Every type other than "extra_days" lowers the price, and of those all but "percentage" count as
// a fixed amount.
bool isPriceCoupon(const CouponSpec& c) { return c.type != QLatin1String("extra_days"); }

// Whether the account ever paid money for an order.
bool hasPaid(AccountStore& accounts, qint64 uid) {
  // An order since disabled still counts as paid; one without a pay time or with a price of 0 does
  // not.
  for (const Order* o : std::as_const(accounts).ordersOf(uid))
    if ((o->state == QLatin1String("enable") || o->state == QLatin1String("disable")) &&
        o->paytime && o->rmb > 0)
      return true;
  return false;
}

// The first rule of one coupon the order breaks, or an empty text.
QString refusalOf(BackendState& state, const Account& account, const CataloguePlan& plan,
                  const CouponSpec& c, qint64 base, const QDateTime& now) {
  const StoreAreas& s = state.store;
  // The order of the tests decides which reason is reported when several rules are broken.
  if (!c.active) return QStringLiteral("inactive coupon");
  // The start is inclusive and the end exclusive: at exactly 12:00 a coupon starting then is valid
  // and one ending then is not. A missing bound leaves that side open.
  if (c.start && *c.start > now) return QStringLiteral("not yet valid coupon");
  if (c.end && *c.end <= now) return QStringLiteral("inactive coupon");
  const QString currency = c.currency.toLower();
  // An empty plan list admits every plan, and an empty currency passes like rmb or cny.
  if ((!c.pids.isEmpty() && !c.pids.contains(plan.pid)) ||
      !(currency.isEmpty() || currency == QLatin1String("rmb") || currency == QLatin1String("cny")))
    return QStringLiteral("invalid coupon");
  // Counts used copies only, so a copy given to an account but not spent leaves the limits alone.
  const auto uses = [&](bool mine) {
    return std::count_if(s.couponCopies.begin(), s.couponCopies.end(), [&](const CouponCopy& k) {
      return k.code == c.code && k.used && (!mine || k.uid == account.uid);
    });
  };
  // A limit of 0 or less means none. With a limit of 3, the third use passes and the fourth is
  // refused.
  if (c.usageLimit > 0 && uses(false) >= c.usageLimit)
    return QStringLiteral("coupon usage limit reached");
  if (c.perUserLimit > 0 && uses(true) >= c.perUserLimit)
    return QStringLiteral("user usage limit reached");
  const bool paid = hasPaid(state.accounts, account.uid);
  if (c.firstBuyerOnly && paid) return QStringLiteral("not first time buyer");
  if (c.paidUserOnly && !paid) return QStringLiteral("not paid user");
  // An order exactly at the minimum passes: for a minimum of 50, 5000 is accepted and 4999
  // refused.
  if (base < hundredths(c.minimumOrder)) return QStringLiteral("below minimum order amount");
  return {};
}

}  // namespace

QStringList couponCodes(const Json& value) {
  QStringList parts;
  if (value.is_array()) {
    // A code sent as a number is taken by its JSON text, so 123 becomes "123".
    for (const Json& v : value) parts << (v.is_string() ? qs(v.get<std::string>()) : qs(v.dump()));
  } else if (value.is_string()) {
    parts = qs(value.get<std::string>()).split(QLatin1Char(','));
  }
  QStringList codes;
  // Drops blank pieces, so "A, B,," gives A and B. Repeats are kept for applyCoupons() to refuse.
  for (const QString& p : parts)
    if (!p.trimmed().isEmpty()) codes << p.trimmed();
  return codes;
}

CouponOutcome applyCoupons(BackendState& state, const Account& account, const CataloguePlan& plan,
                           qint64 devices, const QStringList& codes) {
  const QDateTime now = state.store.now();
  const qint64 own = priceForDevices(plan.rmb, plan.link, devices);
  // The list price is never below the own price, which the clamp on the final price relies on.
  const qint64 list = std::max(
      own, priceForDevices(plan.rmbDisplay > 0 ? plan.rmbDisplay : plan.rmb, plan.link, devices));
  CouponOutcome out;
  for (const QString& code : codes) {
    // The outcome keeps these pointers, so it must not outlive the catalogue entries they point
    // to.
    const CouponSpec* c = state.store.coupon(code);
    if (codes.count(code) > 1) {
      out.reason = QStringLiteral("found duplicate coupon");
    } else if (!c) {
      out.reason = QStringLiteral("invalid coupon");
      out.unknownCode = true;
    } else {
      out.reason = refusalOf(state, account, plan, *c, onOwnPrice(*c) ? own : list, now);
    }
    if (!out.reason.isEmpty()) {
      Json refused = {{"code", ss(code)}};
      // c is not null here, since only refusalOf() gives this reason.
      if (out.reason == QLatin1String("below minimum order amount"))
        refused["minimum_order_amount"] = {{"rmb", unitsJson(c->minimumOrder)}};
      out.invalid.push_back(std::move(refused));
      return out;
    }
    out.applied.push_back(c);
  }

  // Prices: every price coupon takes its share of its own base; the order starts from the list
  // price as soon as one of them works on the list price.
  qint64 off = 0;
  bool fromList = false;
  qint64 giveMinutes = 0;
  bool timeFromDisplay = false;
  for (const CouponSpec* c : out.applied) {
    if (!isPriceCoupon(*c)) {
      // The amount is added as minutes, without conversion.
      giveMinutes += std::llround(c->amount);
      timeFromDisplay = timeFromDisplay || !onOwnPrice(*c);
      continue;
    }
    const qint64 base = onOwnPrice(*c) ? own : list;
    fromList = fromList || !onOwnPrice(*c);
    // The percentage is scaled by 100 to keep two decimals: 12.5% of 8000 is 8000 * 1250 / 10000 =
    // 1000. Shares are taken from the undiscounted base, so the order of the codes does not
    // matter.
    off += c->type == QLatin1String("percentage")
               ? roundedQuotient(base * std::llround(c->amount * 100), 10000)
               : hundredths(c->amount);
  }
  out.base = fromList ? list : own;
  // With own price 8000 and list price 10000, 10% off the list gives 9000, which is capped at
  // 8000; 30% gives 7000. A discount above the base ends at 0.
  out.final = std::clamp<qint64>(out.base - off, 0, own);
  out.couponMinutes = giveMinutes;
  // The display time can be shorter than the plan's own, so the result is kept from falling below
  // the latter.
  out.finalMinutes =
      std::max(plan.time, (timeFromDisplay ? plan.timeDisplay : plan.time) + giveMinutes);
  return out;
}

void useCoupons(StoreAreas& store, qint64 uid, const QStringList& codes, const QDateTime& when) {
  for (const QString& code : codes) {
    auto copy = std::find_if(
        store.couponCopies.begin(), store.couponCopies.end(),
        [&](const CouponCopy& c) { return c.uid == uid && c.code == code && !c.used; });
    // Without an unused copy, one is added already used, so that it counts towards the limits all
    // the same.
    if (copy != store.couponCopies.end())
      copy->used = when;
    else
      store.couponCopies.push_back(CouponCopy{uid, code, when});
  }
}

}  // namespace devstack
