#pragma once
// One offer of the plan catalogue, as the backend describes it: a plan bought with money (its
// prices in hundredths of the currency unit, keyed by lower-case currency code in "price") or
// with points ("method" "point", the points price in tenths under the price's "points"). Plan
// time is in minutes (bonus included in "time", without it in the price's "time_display"),
// the allowance in bytes (negative: unlimited), "link" the devices included.

#include "app/core/json.h"

#include <QMetaType>
#include <QString>

#include <optional>

namespace app {

struct Plan {
  std::optional<QString> id;   // "id", else "ID", as text
  std::optional<QString> pid;  // the product id an order names
  QString type;                // "vip" marks a VIP plan
  QString method;              // "point" marks a plan bought with points
  Json name;                   // a text, or a map language code -> text; null when absent
  double weight = 100;
  std::optional<Json> price;  // the decoded price map, every key kept
  qint64 rmb = 0;             // hundredths of a yuan
  qint64 rmbDisplay = 0;      // the crossed-out list price, hundredths
  qint64 timeDisplay = 0;     // minutes without the bonus
  bool showDiscountRate = false;
  bool showUnitPrice = false;
  bool popular = false;
  bool recommended = false;
  qint64 time = 0;       // minutes, bonus included
  qint64 bonusTime = 0;  // time - timeDisplay, minutes
  qint64 flow = 0;       // bytes; negative: unlimited
  qint64 link = 0;       // devices included
  std::optional<QString> desc;

  // Fills a plan from one catalogue entry. Never fails: the first value that cannot be read
  // (a price that is not the JSON text of a map) ends the reading, and the fields after it keep
  // their defaults.
  static Plan fromJson(const Json& entry);
  // The map form (the keys in their order), and "Plan " + its JSON text for log lines.
  Json toJson() const;
  QString toString() const;
  // The name in the language, else its "cn" entry, else empty; a plain text as it is.
  QString localizedName(const QString& language) const;
  bool isVip() const { return type == QLatin1String("vip"); }
  bool isPointsPlan() const { return method == QLatin1String("point"); }
  // The pid as a whole number; 0 when absent or not one.
  qint64 pidNumber() const;

  // The same offer: the same id when both have one, else the same pid when both have one,
  // else the same parsed entry (two plans without id or pid are never taken for each other).
  bool operator==(const Plan& other) const;
  bool operator!=(const Plan& other) const { return !(*this == other); }

 private:
  quint64 serial_ = 0;  // tells parsed entries apart
};

// The order of plans within a list: weight ascending, then the dearer first, then the higher
// numeric pid first. A strict weak order.
bool comparePlans(const Plan& a, const Plan& b);

}  // namespace app

Q_DECLARE_METATYPE(app::Plan)
