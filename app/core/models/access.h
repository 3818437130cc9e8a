#pragma once
// One purchased plan or order of the user, in its stored form.

#include "app/core/json.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace app {

struct Access {
  Json app, oid, pid;  // as the server gave them
  Json name;           // a text, or a map language code -> text
  QString type;
  QString state;  // lower case: "enable", "disable", ...
  Json payno;
  std::optional<QDateTime> paytime;
  std::optional<Json> payamount;  // the payment amounts map
  qint64 rmb = 0;                 // hundredths of the currency unit
  qint64 time = 0;
  std::optional<QDateTime> end;
  qint64 flow = 0;
  qint64 link = 0;

  static Access fromJson(const Json& map);
  Json toJson() const;
  // The name in `language`: a map's entry of the language, else "cn", else the empty text.
  QString displayName(const QString& language) const;
  // The order id as text, empty when there is none.
  QString oidText() const;
  // Whole seconds from `now` until `end`; 0 without `end` or when it has passed.
  qint64 remainingSeconds(const QDateTime& now) const;
  // "Order " + the printed form of the stored map.
  QString toString() const;
};

}  // namespace app
