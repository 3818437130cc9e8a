#pragma once
// Amounts and their texts. Money is held as whole hundredths of the currency unit (qint64),
// never as a binary fraction, so a total is exact until it is divided; where an amount is
// divided (per device, per day, a share) it is rounded once, half away from zero, to a whole
// hundredth: 2.01 for 2 devices bought for 3 is 3.02 (a double gives 3.01). Plan durations are
// minutes. Texts come from the default QLocale.

#include "plan.h"

#include <QString>

#include <optional>

namespace app {

// num / den rounded half away from zero (den > 0).
qint64 roundedQuotient(qint64 num, qint64 den);

// A price text of an amount in hundredths and a currency code (none: "rmb"; shown upper case,
// "RMB" as "CNY"), by the locale's currency format with the code as the sign. With `fractionDigits`
// exactly that many (rounded half away from zero); without, at most two and no trailing zeros.
QString formatPrice(qint64 hundredths, const std::optional<QString>& currency = std::nullopt,
                    std::optional<int> fractionDigits = std::nullopt);
// The share of the price that remains, in tenths: (100 - percentOff) / 10, at most one fraction
// digit (20 gives "8", 15 "8.5").
QString formatDiscount(qint64 percentOff);
// Minutes in whole days, halves away from zero (720 gives 1, 719 gives 0).
qint64 minutesToDays(qint64 minutes);

// The amount of a price map in a currency, hundredths: the key "rmb" for "cny" in any case,
// else the code as given ("rmb" when none); none when the map lacks it or it is no number.
std::optional<qint64> priceInCurrency(const Json& priceMap,
                                      const std::optional<QString>& currency = std::nullopt);
// The plan's price in a currency; 0 when it has none.
qint64 planAmount(const Plan& plan, const std::optional<QString>& currency = std::nullopt);
// The crossed-out list price ("rmb_display"); none without a price, without "rmb", or without
// "rmb_display" (a plan shown without a list price).
std::optional<qint64> listPrice(const Plan& plan);
// The price for a device count: base × devices / included devices, one rounding; the base
// alone for a plan that includes no device. The list price as base when asked and there is one.
qint64 priceForDevices(const Plan& plan, qint64 devices, bool useListPrice = false);
// formatPrice of the amount (default: the plan's price) in "rmb".
QString formatPlanPrice(const Plan& plan, std::optional<qint64> hundredths = std::nullopt);
// Whole days of the plan (truncated): its time, or without the bonus its display time when it
// has bonus time.
qint64 planDays(const Plan& plan, bool withoutBonus = false);
qint64 bonusDays(const Plan& plan);
// (list - price) × 100 / list, halves away from zero; 0 without a list price or for a list
// price of 0; negative when the list price is below the price.
qint64 percentOff(const Plan& plan);
// The price per day; `days` at least 1.
QString unitPriceText(const Plan& plan, qint64 days);
// The list price's text; the plan's own price text when it has none.
QString listPriceText(const Plan& plan);
// A list price that differs from the price.
bool showsListPrice(const Plan& plan);

}  // namespace app
