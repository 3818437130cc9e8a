#pragma once
// The server's user record as the user state keeps it (secure value "user"): built whole from
// a server answer (`fromServerData`) or from its stored form (`fromJson`), never edited in
// place by the operations that get a new answer.

#include "access.h"

#include "app/core/json.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace app {

struct UserRecord {
  Json data =
      Json{{"status", "fail"}, {"reason", "no data"}, {"timestamp", 0}};  // the server's raw record
  QString token;                // the login token of this device
  Json tokens = Json::array();  // one map per signed-in device, as the server sent them
  std::optional<QString> app, uid, oid, name, email, phone;
  QString type = QStringLiteral("free");  // the access type
  QStringList roles;                      // a set, in the order first seen, lower-cased
  qint64 point = 0;
  std::optional<QDateTime> endTime;  // end of the paid time, local
  std::optional<QDateTime> init;     // the account's start, local
  std::optional<double> flow = 0.0;  // data allowance; none means unlimited
  std::optional<qint64> deviceCount;
  // The owned plan whose order id is `oid`; linked by the user state, never stored.
  std::optional<Access> currentAccess;
  // Written only; the user state carries them over from the previous record.
  std::optional<qint64> checkedInCount;
  std::optional<qint64> checkInLimit;

  // Fills a record from the "data" map of a sign-in, user-status, token-delete or plan-switch
  // answer. A value of an unexpected kind ends the filling; later fields keep their defaults.
  static UserRecord fromServerData(const Json& data);
  // Reads the stored form; a field that cannot be read stops the reading, keeping the fields
  // read so far and the defaults for the rest.
  static UserRecord fromJson(const Json& map);
  Json toJson() const;
  // "User { data: " + the printed form of data + "}".
  QString toString() const;
  bool hasRole(const QString& role) const { return roles.contains(role); }

  // "status" and "reason" of `data` (empty texts when missing or not texts).
  QString dataStatus() const;
  QString dataReason() const;
  // The token id of this device: data "token"."id" as text, empty when missing.
  QString tokenId() const;
};

// The roles of a comma-separated text: lower case, split at ",", each part trimmed.
QStringList rolesFromText(const QString& text);

}  // namespace app
