#pragma once
// The per-user lists that the account pages show and `AppUserModel` keeps: the reseller
// (agent) record, the withdrawal options, and the requests and readers of the five lists
// (agent status, store credits, coupons, points history, withdrawal options). The loads
// themselves are members of the user model (user_model.h).

#include "app/core/json.h"
#include "app/core/models/store_credit.h"

#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// The user's reseller record; every field is a text, empty when the server sent nothing.
struct AgentStatus {
  QString id, uid, email;
  QString walletAddress;  // "usdt_wallet_address"
  QString status;         // "in_review" or "active"; other values are neither
  QString activatedAt;    // "activated_at", the server's time text

  static AgentStatus fromJson(const Json& map);
  // A copy with another e-mail; none keeps the e-mail.
  AgentStatus withEmail(const std::optional<QString>& email) const;
  bool operator==(const AgentStatus&) const = default;
};

// One offered USDT withdrawal. Points are whole points (compared with the points balance
// directly); the amount is held in hundredths of the currency (the server sends whole units).
struct WithdrawalOption {
  QString id;
  qint64 points = 0;
  qint64 amount = 0;  // hundredths
  std::optional<QString> currency;

  // "points" and "amount" (else "rmb") read by their text as whole numbers; 0 when they do not
  // read as one.
  static WithdrawalOption fromJson(const Json& map);
  // Two options are the same option when their ids are equal.
  bool operator==(const WithdrawalOption& other) const { return id == other.id; }
};

// Freshness and in-flight keys of the lists (per language in the API client's bookkeeping).
inline const QString kAgentStatusKey = QStringLiteral("agent_status");
inline const QString kStoreCreditsKey = QStringLiteral("store_credits");
inline const QString kUserCouponsKey = QStringLiteral("user_coupons");
inline const QString kPointsHistoryKey = QStringLiteral("share_history");  // in-flight mark only
inline const QString kWithdrawalOptionsKey = QStringLiteral("withdrawal_options");

// The requests: each sends the token alone and gives the answer's "data" map, or throws
// ApiException for an answer with "error" and a user call error with the reason for a refusal
// ("not active agent" is an answer of the agent status; the points history is not refused).
QCoro::Task<Json> requestAgentStatus(QString token);
QCoro::Task<Json> requestStoreCredits(QString token);
QCoro::Task<Json> requestUserCoupons(QString token);
QCoro::Task<Json> requestPointsHistory(QString token);
QCoro::Task<Json> requestWithdrawalOptions(QString token);

// One points history entry as the history page reads it: the server's map with "date" (the
// ISO text of "created" in local time, null when it does not parse), "activityItem" (the
// localized "name" of a "desc" that is a JSON object, else the "desc" text), every entry of
// such an object copied over, and a default "activity" key by "type" (an entry without a type
// gets "not_applicable").
Json normalizedHistoryEntry(const Json& entry, const QString& language);
// The entries of a points history answer, normalized, newest first (undated ones last).
Json pointsHistoryFrom(const Json& data, const QString& language);
// The credits of an answer, the "enable" ones first (the order is kept within each group).
QList<StoreCredit> sortedStoreCredits(QList<StoreCredit> credits);

}  // namespace app
