#pragma once
// Coupon rules of the development backend: whether codes apply to an order of a plan and what
// they take off, always from the backend's own catalogue price. A "discounted_price" coupon
// works on the plan's own price, any other on its list price ("rmb_display", else the price);
// a coupon never makes an order dearer or shorter than it is without one.

#include "json.h"

#include <QDateTime>
#include <QStringList>

#include <vector>

namespace devstack {

class BackendState;
struct Account;
struct CataloguePlan;
struct CouponSpec;
struct StoreAreas;

struct CouponOutcome {
  // Empty when the codes apply; else "invalid coupon" (a code the catalogue does not have, or
  // a plan the coupon is not for), "found duplicate coupon", "inactive coupon", "not yet valid
  // coupon", "coupon usage limit reached", "user usage limit reached", "not first time buyer",
  // "not paid user" or "below minimum order amount".
  QString reason;
  bool unknownCode = false;      // the reason is a code the catalogue does not have
  Json invalid = Json::array();  // the refused coupon, as "invalid_coupons" names it
  std::vector<const CouponSpec*> applied;
  qint64 base = 0;           // the total the discount is taken from, hundredths
  qint64 final = 0;          // the total to pay, hundredths
  qint64 couponMinutes = 0;  // what the "extra_days" coupons give
  qint64 finalMinutes = 0;   // the order's plan time with them
};

// `codes` for an order of `plan` with `devices` devices by the account.
CouponOutcome applyCoupons(BackendState& state, const Account& account, const CataloguePlan& plan,
                           qint64 devices, const QStringList& codes);
// One unused copy of each code becomes used by the account (a copy is added for a code it was
// not given).
void useCoupons(StoreAreas& store, qint64 uid, const QStringList& codes, const QDateTime& when);
// The codes of a request: a list, or a comma-separated text (the legacy paths); blanks trimmed.
QStringList couponCodes(const Json& value);

}  // namespace devstack
