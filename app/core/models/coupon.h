#pragma once
// A coupon: one of the user's (the coupon lists) or one a validation applied. Amounts are held
// as whole hundredths of their unit, read exactly from the whole units the server sends.

#include "app/core/json.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>
#include <type_traits>
#include <utility>

namespace app {

struct Coupon {
  QString code;
  Json description = "";  // a text, or a map language code -> text
  QString discountType;   // "percentage", "fixed" or "extra_days"
  // Hundredths of the coupon's unit: of a percent ("percentage"), of the currency unit
  // ("fixed"), of a minute ("extra_days"). 0 when absent or not a number.
  qint64 discountAmount = 0;
  std::optional<QString> discountFrom;  // "discounted_price": applies to the discounted price
  qint64 minimumOrderAmount = 0;        // hundredths of the currency unit
  std::optional<QString> currency;
  std::optional<QDateTime> endTime, usedTime;  // local time

  // Every value but "desc" is read by its text form; a missing key or null counts as absent;
  // a "desc" text that begins with "{" is read as a language map (kept as text when it is
  // not one); a time that does not parse is none.
  static Coupon fromJson(const Json& map);

  bool appliesToDiscountedPrice() const {
    return discountFrom && *discountFrom == QLatin1String("discounted_price");
  }
  // The whole minutes of an "extra_days" coupon (its amount is in hundredths of a minute).
  qint64 extraMinutes() const { return discountAmount / 100; }
};

// A whole-unit amount of a server value (a number or its text: 9.5, "30") in hundredths,
// rounded half away from zero; none when it is no finite number or too large to hold.
std::optional<qint64> hundredthsFrom(const Json& value);

// The elements of a list value read by `fromJson`, in order: elements that are not maps are
// skipped, and any value that is not a list gives an empty list.
template <typename FromJson>
auto parseJsonList(const Json& value, FromJson&& fromJson)
    -> QList<std::decay_t<std::invoke_result_t<FromJson&, const Json&>>> {
  QList<std::decay_t<std::invoke_result_t<FromJson&, const Json&>>> out;
  if (!value.is_array()) return out;
  for (const Json& element : value)
    if (element.is_object()) out.push_back(fromJson(element));
  return out;
}

}  // namespace app
