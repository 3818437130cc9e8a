#pragma once
// The server's user record as the user state keeps it (secure value "user").

#include "app/core/json.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace app {

struct UserRecord {
  Json data = Json{{"status", "fail"}, {"reason", "no data"}, {"timestamp", 0}};  // the server's raw record
  QString token;
  Json tokens = Json::array();  // one map per signed-in device
  std::optional<QString> app, uid, oid, name, email, phone;
  QString type = QStringLiteral("free");  // the access type
  QStringList roles;                      // a set, in the order first seen, lower-cased
  qint64 point = 0;
  std::optional<QDateTime> endTime;  // end of the paid time, local
  std::optional<double> flow = 0.0;  // data allowance; none means unlimited
  std::optional<QDateTime> init;
  std::optional<qint64> deviceCount;
  qint64 checkedInCount = 0;  // written only; the user state carries them over
  qint64 checkInLimit = 0;

  // Reads the stored form; a field that cannot be read stops the reading, keeping the fields
  // read so far and the defaults for the rest.
  static UserRecord fromJson(const Json& map);
  Json toJson() const;
  // "User { data: " + the printed form of data + "}".
  QString toString() const;
  bool hasRole(const QString& role) const { return roles.contains(role); }
};

}  // namespace app
