#pragma once
// The coupon validation of the store: `requestCouponValidation` asks the backend, which alone
// computes discounts, final prices and extra time (in hundredths and minutes, by currency);
// `CouponValidation` is one answer for the exact code, device count and plan it was asked for.
// A refusal's reason becomes its text ("below minimum order amount" names the minimum, which the
// backend gives in whole units).

#include "app/core/json.h"
#include "app/core/models/coupon.h"
#include "app/core/models/plan.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <tuple>

#include <qcoro/qcorotask.h>

namespace app {

// What a validation was asked for: the codes joined with ",", the device count, the plan's id.
struct CouponKey {
  QString codes;
  qint64 devices = 0;
  std::optional<QString> planId;
  bool operator==(const CouponKey& o) const {
    return std::tie(codes, devices, planId) == std::tie(o.codes, o.devices, o.planId);
  }
  bool operator!=(const CouponKey& o) const { return !(*this == o); }
};

struct CouponValidation {
  QList<Coupon> appliedCoupons;
  std::optional<QString> error;
  bool ok = false;
  CouponKey key;
  qint64 extraTime = 0;                              // minutes
  qint64 finalTime = 0;                              // minutes
  std::optional<Json> discountAmounts, finalPrices;  // hundredths by currency code

  // A "data" map read: a failure when it has "error" or "invalid_coupons" (its error the text of
  // "error"), else a success with the answer's fields.
  static CouponValidation fromData(const Json& data, CouponKey key);
  static CouponValidation failure(std::optional<QString> error, CouponKey key);

  // The discount in a currency ("rmb" by default) is above 0.
  bool hasPriceDiscount(const std::optional<QString>& currency = std::nullopt) const;
  // The discount in a currency, hundredths; 0 when missing.
  qint64 discount(const std::optional<QString>& currency = std::nullopt) const;
  // The final price in "rmb", hundredths; 0 when missing.
  qint64 finalPrice() const;
  qint64 finalDays() const { return finalTime / 1440; }
  // Some applied coupon passes the test, and every one that does applies to the discounted price.
  bool allFromDiscountedPrice(const std::function<bool(const Coupon&)>& test) const;
  // The only applied coupon, else the first whose code equals the text in any letter case.
  std::optional<Coupon> couponFor(const QString& code) const;
};

// The translation key of a refusal reason of the validation.
QString couponRefusalKey(const QString& reason);

// The request: "/api/v3/coupons/validate" (legacy "/api/v2/coupons/validate") as a JSON POST with
// "token" and the parameters in their order; the answer's "data", or the failure: a
// UserCallError with the translated reason, ApiException for an answer with "error".
QCoro::Task<Json> requestCouponValidation(QString token, Json params);

// The validation of `codes` for a plan and a device count, under a loading dialog. Never throws:
// a refusal or failure is a failed validation with its text; a rejected session (signed out by
// the store's error road) one without a text.
QCoro::Task<CouponValidation> validateCoupons(QStringList codes, qint64 devices, Plan plan,
                                              QPointer<QObject> context);

}  // namespace app
