#pragma once
// A store credit or gift card; it also travels as a route argument.

#include "app/core/json.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace app {

struct StoreCredit {
  QString number;
  Json planName = "";  // a text, or a map language code -> text
  QString state, issuer, redeemer;
  std::optional<QString> senderName, message;
  std::optional<QDateTime> time, redeemTime, expirationDate;  // kept as they were given

  static StoreCredit fromJson(const Json& map);
  Json toJson() const;
  // Two credits are the same credit when their numbers are equal.
  bool operator==(const StoreCredit& other) const { return number == other.number; }
};

}  // namespace app
