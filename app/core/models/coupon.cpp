/*
 * Reads a coupon from a server map, leaving defaults where a value is absent or unusable, and
 * turns its whole-unit amounts into integer hundredths.
 */
#include "coupon.h"

#include "record_text.h"

#include <cmath>
#include <limits>

namespace app {

std::optional<qint64> hundredthsFrom(const Json& value) {
  // Multiplying by 100 must stay inside qint64, so the integer path refuses anything beyond
  // 92233720368547758 in either direction.
  constexpr qint64 kLimit = std::numeric_limits<qint64>::max() / 100;
  if (value.is_number_integer()) {
    const qint64 whole = value.get<qint64>();
    if (whole > kLimit || whole < -kLimit) return std::nullopt;
    return whole * 100;
  }
  const std::optional<double> units =
      value.is_number() ? realFrom(value) : realFrom(Json(toStd(textForm(value))));
  // The bound keeps the product at or under 9e18, which llround can return; 9.5 becomes 950.
  if (!units || !std::isfinite(*units) || std::abs(*units) > 9.0e16) return std::nullopt;
  return std::llround(*units * 100.0);
}

Coupon Coupon::fromJson(const Json& map) {
  Coupon c;
  if (!map.is_object()) return c;
  auto text = [&map](const char* key) { return optionalText(map, key); };
  auto time = [&map](const char* key) -> std::optional<QDateTime> {
    const std::optional<QString> t = optionalText(map, key);
    return t ? parseServerDateTime(*t) : std::nullopt;
  };
  c.code = text("code").value_or(QString());
  const Json& desc = memberOf(map, "desc");
  c.description = desc.is_null() ? Json("") : localizedField(desc);
  c.discountType = text("discount_type").value_or(QString());
  // An amount too large to hold ends up as 0, the same as an absent one.
  c.discountAmount = hundredthsFrom(memberOf(map, "discount_amount")).value_or(0);
  c.discountFrom = text("discount_from");
  c.minimumOrderAmount = hundredthsFrom(memberOf(map, "minimum_order_amount")).value_or(0);
  c.currency = text("currency");
  c.endTime = time("end_time");
  c.usedTime = time("used_time");
  return c;
}

}  // namespace app
