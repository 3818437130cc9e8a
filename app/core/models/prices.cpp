/*
 * Computes prices, discounts and day counts from a plan and renders amounts as locale text.
 * Amounts are read from the price map by priceInCurrency, which planAmount and listPrice build on;
 * they pass through roundedQuotient where they are divided, and formatPrice makes the text.
 * Nothing here changes the plan or keeps state.
 */
#include "prices.h"

#include "record_text.h"

#include <QLocale>

#include <cmath>

namespace app {

qint64 roundedQuotient(qint64 num, qint64 den) {
  if (den < 0) {
    num = -num;
    den = -den;
  }
  if (den == 0) return 0;
  const qint64 q = num / den;
  const qint64 r = num % den;
  // Integer division truncates, so the remainder decides the last step: 603 / 2 is 301 rest 1 and
  // becomes 302. The sign comes from num because q may be 0, as in -1 / 2, which gives -1.
  if (2 * (r < 0 ? -r : r) >= den) return q + (num < 0 ? -1 : 1);
  return q;
}

QString formatPrice(qint64 hundredths, const std::optional<QString>& currency,
                    std::optional<int> fractionDigits) {
  QString code = currency.value_or(QStringLiteral("rmb")).toUpper();
  if (code == QLatin1String("RMB")) code = QStringLiteral("CNY");
  int digits;
  qint64 shown = hundredths;
  if (fractionDigits) {
    digits = std::clamp(*fractionDigits, 0, 2);
    const qint64 step = digits == 0 ? 100 : digits == 1 ? 10 : 1;
    // Rounding on integers avoids the inexact binary form of a half: 1235 with one digit becomes
    // 1240 and shows 12.4.
    shown = roundedQuotient(hundredths, step) * step;
  } else {
    digits = hundredths % 100 == 0 ? 0 : hundredths % 10 == 0 ? 1 : 2;
  }
  // Exact: the value has at most two fraction digits, and `digits` shows all of them.
  return QLocale().toCurrencyString(double(shown) / 100.0, code, digits);
}

QString formatDiscount(qint64 percentOff) {
  const qint64 tenths = 100 - percentOff;
  return QLocale().toString(double(tenths) / 10.0, 'f', tenths % 10 == 0 ? 0 : 1);
}

qint64 minutesToDays(qint64 minutes) { return roundedQuotient(minutes, 1440); }

std::optional<qint64> priceInCurrency(const Json& priceMap,
                                      const std::optional<QString>& currency) {
  if (!priceMap.is_object()) return std::nullopt;
  QString key = currency.value_or(QStringLiteral("rmb"));
  if (key.toLower() == QLatin1String("cny")) key = QStringLiteral("rmb");
  const Json& value = memberOf(priceMap, toStd(key).c_str());
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer()) return value.get<qint64>();
  const std::optional<double> real =
      realFrom(value.is_string() ? value : Json(toStd(textForm(value))));
  // Up to 9e15 a double still holds each whole number exactly; the map is already in hundredths,
  // so no scaling follows.
  if (!real || !std::isfinite(*real) || std::abs(*real) > 9e15) return std::nullopt;
  return static_cast<qint64>(std::llround(*real));
}

qint64 planAmount(const Plan& plan, const std::optional<QString>& currency) {
  if (!plan.price) return 0;
  return priceInCurrency(*plan.price, currency).value_or(0);
}

std::optional<qint64> listPrice(const Plan& plan) {
  if (!plan.price || memberOf(*plan.price, "rmb").is_null()) return std::nullopt;
  if (memberOf(*plan.price, "rmb_display").is_null()) return std::nullopt;
  // The key is passed as if it were a currency code; a present value that is no number gives 0,
  // not none.
  return planAmount(plan, QStringLiteral("rmb_display"));
}

qint64 priceForDevices(const Plan& plan, qint64 devices, bool useListPrice) {
  std::optional<qint64> base;
  if (useListPrice) base = listPrice(plan);
  if (!base) base = planAmount(plan);
  // Without this, a plan with link 0 would get a price of 0 from roundedQuotient.
  if (plan.link < 1) return *base;
  return roundedQuotient(*base * devices, plan.link);
}

QString formatPlanPrice(const Plan& plan, std::optional<qint64> hundredths) {
  return formatPrice(hundredths.value_or(planAmount(plan)), QStringLiteral("rmb"));
}

qint64 planDays(const Plan& plan, bool withoutBonus) {
  const qint64 minutes = withoutBonus && plan.bonusTime > 0 ? plan.timeDisplay : plan.time;
  // Truncates where minutesToDays rounds: 2160 minutes are 1 day here and 2 there.
  return minutes / 1440;
}

qint64 bonusDays(const Plan& plan) { return plan.bonusTime / 1440; }

qint64 percentOff(const Plan& plan) {
  const qint64 list = listPrice(plan).value_or(0);
  if (list == 0) return 0;
  // A list price of 3000 and a price of 1999 give 100100 / 3000, so 33.
  return roundedQuotient((list - planAmount(plan)) * 100, list);
}

QString unitPriceText(const Plan& plan, qint64 days) {
  // 3000 over 7 days is 429 a day; zero or negative days count as 1.
  return formatPlanPrice(plan, roundedQuotient(planAmount(plan), std::max<qint64>(days, 1)));
}

QString listPriceText(const Plan& plan) { return formatPlanPrice(plan, listPrice(plan)); }

bool showsListPrice(const Plan& plan) {
  const auto list = listPrice(plan);
  return list && *list != planAmount(plan);
}

}  // namespace app
