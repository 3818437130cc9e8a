/*
 * Asks the backend whether coupon codes fit an order and turns the answer into a CouponValidation.
 * validateCoupons builds the parameters, requestCouponValidation sends them and either returns
 * accepted data or throws, and fromData or failure makes the result. Refusals and request errors
 * thus reach the caller as a value with an optional text, not as an exception. The key in each
 * result names the codes, devices and plan it belongs to, so an answer can be matched with its
 * order.
 */
#include "coupon_validation.h"

#include "payments.h"
#include "plan_catalogue.h"
#include "plan_texts.h"

#include "app/account_centre/user_model.h"
#include "app/backend/api_client.h"
#include "app/backend/api_errors.h"
#include "app/core/models/prices.h"
#include "app/core/models/record_text.h"
#include "app/core/service_locator.h"
#include "app/shell/dialogs.h"
#include "app/shell/router.h"
#include "app/shell/state_providers.h"

#include <cmath>

namespace app {

namespace {

// A number of minutes read from its text, truncated; 0 when absent or no number.
qint64 minutesOf(const Json& value) {
  // Numbers are first turned into text, so that a JSON number and a JSON string take the same way
  // through realFrom.
  if (value.is_null()) return 0;
  const std::optional<double> v =
      realFrom(value.is_string() ? value : Json(toStd(textForm(value))));
  // The cast is undefined for values qint64 cannot hold, and for NaN or infinity. The bound of
  // 9e15 also lies below 2^53, up to which a double holds whole numbers exactly.
  if (!v || !std::isfinite(*v) || std::abs(*v) > 9e15) return 0;
  return static_cast<qint64>(std::trunc(*v));
}

}  // namespace

CouponValidation CouponValidation::fromData(const Json& data, CouponKey key) {
  // The mere presence of either member means failure, even an empty "invalid_coupons" list. An
  // "error" that is null or missing gives a failure without a text.
  if (!data.is_object() || data.contains("error") || data.contains("invalid_coupons")) {
    const Json& error = memberOf(data, "error");
    return failure(error.is_null() ? std::nullopt : std::optional<QString>(textForm(error)),
                   std::move(key));
  }
  CouponValidation v;
  v.ok = true;
  v.key = std::move(key);
  v.appliedCoupons = parseJsonList(memberOf(data, "applied_coupons"), &Coupon::fromJson);
  v.extraTime = minutesOf(memberOf(data, "extra_time"));
  v.finalTime = minutesOf(memberOf(data, "final_time"));
  // A null or missing map leaves the field unset, which discount() and finalPrice() read as 0.
  if (const Json& d = memberOf(data, "discount_amounts"); !d.is_null()) v.discountAmounts = d;
  if (const Json& f = memberOf(data, "final_prices"); !f.is_null()) v.finalPrices = f;
  return v;
}

// ok keeps its default here; only fromData sets it to true.
CouponValidation CouponValidation::failure(std::optional<QString> error, CouponKey key) {
  CouponValidation v;
  v.error = std::move(error);
  v.key = std::move(key);
  return v;
}

qint64 CouponValidation::discount(const std::optional<QString>& currency) const {
  return discountAmounts ? priceInCurrency(*discountAmounts, currency).value_or(0) : 0;
}

bool CouponValidation::hasPriceDiscount(const std::optional<QString>& currency) const {
  return discount(currency) > 0;
}

// Taken in "rmb" whatever the currency of the order, unlike discount(). A 0 can mean a free order
// or an answer without this price, so callers cannot tell the two apart by it.
qint64 CouponValidation::finalPrice() const {
  return finalPrices ? priceInCurrency(*finalPrices, QStringLiteral("rmb")).value_or(0) : 0;
}

// True when at least one coupon passes the test and each one that passes applies to the discounted
// price. With no match the answer is false, not true as for an empty "all".
bool CouponValidation::allFromDiscountedPrice(
    const std::function<bool(const Coupon&)>& test) const {
  bool any = false;
  for (const Coupon& c : appliedCoupons) {
    if (!test(c)) continue;
    any = true;
    if (!c.appliesToDiscountedPrice()) return false;
  }
  return any;
}

std::optional<Coupon> CouponValidation::couponFor(const QString& code) const {
  // A single applied coupon is returned without comparing its code. Among several, case is
  // ignored: "save10" finds "SAVE10".
  if (appliedCoupons.size() == 1) return appliedCoupons.first();
  for (const Coupon& c : appliedCoupons)
    if (c.code.compare(code, Qt::CaseInsensitive) == 0) return c;
  return std::nullopt;
}

QString couponRefusalKey(const QString& reason) {
  static const QHash<QString, QString> keys = {
      {QStringLiteral("inactive coupon"), QStringLiteral("inactive_coupon")},
      {QStringLiteral("not yet valid coupon"), QStringLiteral("not_yet_valid_coupon")},
      {QStringLiteral("coupon usage limit reached"), QStringLiteral("usage_limit_reached_coupon")},
      {QStringLiteral("user usage limit reached"), QStringLiteral("usage_limit_reached_user")},
      {QStringLiteral("not first time buyer"), QStringLiteral("not_first_time_buyer_coupon")},
      {QStringLiteral("not paid user"), QStringLiteral("not_paid_user_coupon")},
      {QStringLiteral("below minimum order amount"),
       QStringLiteral("minimum_amount_required_coupon")},
      {QStringLiteral("not found pid"), QStringLiteral("plan_not_found")},
  };
  // The reason must match exactly, including case; an empty or unknown one gets the general text.
  return keys.value(reason, QStringLiteral("invalid_coupon"));
}

QCoro::Task<Json> requestCouponValidation(QString token, Json params) {
  Json body = Json::object();
  body["token"] = toStd(token);
  std::optional<QString> currency;
  if (params.is_object()) {
    // Copied after the token, so a "token" among the parameters would replace it. The currency is
    // remembered only for the refusal text below.
    for (auto it = params.begin(); it != params.end(); ++it) body[it.key()] = it.value();
    if (const Json& c = memberOf(params, "currency"); !c.is_null()) currency = textForm(c);
  }
  RequestOptions options;
  options.params = std::move(body);
  options.transport = QStringLiteral("post");
  const QString path = pickApiPath(QStringLiteral("/api/v3/coupons/validate"),
                                   QStringLiteral("/api/v2/coupons/validate"));
  const ApiResult result = co_await backendApi()->request(path, options);
  // Two kinds of exception leave this function: ApiException when the request itself failed,
  // UserCallError when the backend answered with a status other than "ok".
  if (result.isError()) throw ApiException::fromErrorMap(result.error());
  const Json& data = result.data();
  const Json& status = memberOf(data, "status");
  if (status.is_string() && status.get<std::string>() == "ok") co_return data;
  const Json& reasonValue = memberOf(data, "reason");
  const QString reason = reasonValue.is_null() ? QString() : textForm(reasonValue);
  const QString key = couponRefusalKey(reason);
  Placeholders params2;
  if (key == QLatin1String("minimum_amount_required_coupon")) {
    // The minimum of the first refused coupon, in whole units of the currency.
    QString amount;
    const Json& invalid = memberOf(data, "invalid_coupons");
    if (invalid.is_array() && !invalid.empty()) {
      const Json& minimum = memberOf(invalid.at(0), "minimum_order_amount");
      const QString code = currency.value_or(QStringLiteral("rmb"));
      const Json& value = memberOf(minimum, toStd(code).c_str());
      // A minimum of 9.5 becomes 950 hundredths and is formatted with its currency. If the answer
      // lacks the value, the amount stays empty but is still inserted, so the placeholder is
      // filled either way.
      if (const auto hundredths = value.is_null() ? std::nullopt : hundredthsFrom(value))
        amount = QStringLiteral(": ") + formatPrice(*hundredths, code);
    }
    params2.insert(QStringLiteral("amount"), amount);
  }
  throw UserCallError(planText(key, params2), reason);
}

QCoro::Task<CouponValidation> validateCoupons(QStringList codes, qint64 devices, Plan plan,
                                              QPointer<QObject> context) {
  QPointer<LoadingDialog> loading = new LoadingDialog(&service<AppRouter>());
  loading->open();
  // Codes A and B join to "A,B"; their order counts, so "B,A" is another key.
  CouponKey key{codes.join(QLatin1Char(',')), devices, plan.id};
  Json params = orderParams(plan, devices, codes);
  const UserRecord* user = userModel().currentUser();
  // Copied before the wait, because the user record may change or go away while the request runs.
  const QString token = user ? user->token : QString();
  // The result when no request can be made, with neither the caller's view nor the router's root
  // context there: a failure without a text.
  CouponValidation result = CouponValidation::failure(std::nullopt, key);
  if (context || service<AppRouter>().rootContext()) {
    try {
      const Json data = co_await requestCouponValidation(token, std::move(params));
      result = CouponValidation::fromData(data, key);
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      // A rejected session takes the sign-out road; the validation then fails without a text.
      if (!planCatalogue().handleError(error, false))
        result = CouponValidation::failure(failureMessage(error), key);
    }
  }
  // Reached after a failed request too, since the catch above lets nothing from it through; the
  // pointer is null if the dialog was deleted meanwhile.
  if (loading) loading->close();
  co_return result;
}

}  // namespace app
