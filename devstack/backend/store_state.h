#pragma once
// What the store and the account centre of the development backend keep beside the accounts:
// the payment records of orders made through the pay call, the coupon catalogue and the coupons
// given to accounts, store cards, agent records, points histories, the withdrawal options and
// the check-in counters, with their settings. It loads from backend.json ("store", "coupons",
// "rewards", and per user in "accounts"."users") and /control/reset restores it.
//
// Units, as on the wire: money in hundredths of the currency (a USDT order's amount in
// millionths), coupon and option amounts set in whole units, points in tenths (a withdrawal
// option's points are whole points), plan times in minutes, order times in seconds.

#include "json.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace devstack {

class BackendState;
struct Account;
struct CataloguePlan;

struct PaymentRecord {
  QString oid;
  QString method;  // as ordered
  QString kind;    // "web", "qrcode", "usdt" or "free"
  qint64 amount = 0;
  QDateTime created, payBy;
  int expireMinutes = 0;
  QString payUrl;
  QString key;  // part of the gateway page's address, so it cannot be guessed from the order id
  QStringList coupons;
  qint64 extraMinutes = 0;  // coupon time the order gets when it is paid
};

struct CouponSpec {
  QString code;
  Json desc;                // text, or a map by language
  QString type;             // "percentage", "fixed" or "extra_days"
  double amount = 0;        // percent, whole currency units or minutes, by type
  QString discountFrom;     // "discounted_price": on the plan's own price, else its list price
  double minimumOrder = 0;  // whole currency units
  QString currency;         // empty: rmb
  bool active = true;
  std::optional<QDateTime> start, end;
  int usageLimit = 0;    // uses by everyone; 0: no limit
  int perUserLimit = 1;  // uses by one account; 0: no limit
  bool firstBuyerOnly = false, paidUserOnly = false;
  QStringList pids;  // the plans it applies to; empty: every money plan

  static CouponSpec fromSetting(const Json& spec);
  // The coupon as the coupon list and the validation answer carry it.
  Json wire(const std::optional<QDateTime>& used = std::nullopt) const;
};

// One coupon given to an account; each copy is used once.
struct CouponCopy {
  qint64 uid = 0;
  QString code;
  std::optional<QDateTime> used;
};

struct StoreCard {
  QString number, pid;
  Json planName;
  QString state;  // "enable" until redeemed, then "used"
  qint64 issuer = 0, redeemer = 0;
  QString senderName, message;
  QDateTime time;
  std::optional<QDateTime> redeemTime, expiration;

  Json wire() const;
};

struct AgentRecord {
  qint64 id = 0;
  QString email, wallet;
  QString status;  // "in_review" or "active"
  std::optional<QDateTime> activated;

  Json wire(qint64 uid) const;
};

struct WithdrawalOption {
  QString id;
  qint64 points = 0;  // whole points
  qint64 amount = 0;  // whole currency units
  QString currency;

  Json wire() const;
};

// An account's own check-in settings, set by the check-in control.
struct CheckinRule {
  std::optional<int> limit;  // none: the configured limit
  bool applies = true;
  std::optional<QDateTime> nextAvailable;  // none: the next UTC midnight once at the limit
};

struct StoreAreas {
  // Settings.
  int expireMinutes = 15;
  int maxOpenOrders = 5;
  qint64 usdtRate = 720;            // hundredths of a yuan per USDT
  QHash<QString, QString> methods;  // payment method -> "web", "qrcode" or "usdt"
  int cardDays = 365;
  int checkinLimit = 1;          // check-ins per UTC day, for a device and for an account
  qint64 checkinMinutes = 1440;  // plan time a check-in adds
  qint64 agentMinScore = 1000;   // tenths of a point an agent application needs
  QString walletPattern;         // a USDT wallet address must match it whole
  Json quoteDynamic = "true";    // the quote's "dynamic"; null: left out

  // State.
  std::map<QString, PaymentRecord> payments;  // by order id
  std::vector<CouponSpec> coupons;
  std::vector<CouponCopy> couponCopies;
  std::vector<StoreCard> cards;
  std::map<qint64, AgentRecord> agents;  // by uid
  QSet<qint64> notQualified;             // accounts whose withdrawals are refused
  std::map<qint64, std::vector<Json>> history;
  std::vector<WithdrawalOption> withdrawalOptions;
  QDate checkinDay;
  QHash<QString, int> deviceCheckins;  // by device id, this UTC day
  QHash<qint64, int> userCheckins;     // by uid, this UTC day
  std::map<qint64, CheckinRule> checkinRules;
  qint64 nextId = 1;

  // The time orders, payments, coupons and check-ins count in (tests may replace it).
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };

  const CouponSpec* coupon(const QString& code) const;
  StoreCard* card(const QString& number);
  // The cards an account issued or redeemed.
  std::vector<const StoreCard*> cardsOf(qint64 uid) const;
  // Adds an entry to an account's points history, with its id and creation time when missing.
  void addHistory(qint64 uid, Json entry);
  // Drops the counters of an earlier UTC day.
  void rollCheckinDay();
};

// A whole or fractional number of currency units as the wire writes it (30, 9.5).
Json unitsJson(double units);

// (Re)loads the store areas from the stack's configuration.
void loadStoreAreas(BackendState& state, const Json& config);
// Replaces "{{pages}}" in the remote configuration by the pages host's address, once it runs.
void fillPagesLinks(BackendState& state);
// The lists of one account from a configured user or the lists control: "agent" (an object, or
// null to remove it), "coupons" ([{"code", "used_time"}]), "credits" (cards the account issued
// unless they name "issuer" or "redeemer"), "history" (entries as the wire carries them, with
// "created" a time setting and a "desc" map sent as its JSON text). With
// `replace` the account's coupons, cards and history go first. Throws std::invalid_argument.
void setAccountLists(BackendState& state, Account& account, const Json& spec, bool replace);
// A new card of `plan`, issued by the account `issuer` (0: none), in state "enable".
StoreCard& issueCard(BackendState& state, qint64 issuer, const CataloguePlan& plan);
// The global cards, from the credits control: replaced unless `replace` is false.
void setCards(BackendState& state, const Json& cards, bool replace);
// The agent control: "status" ("in_review", "active", or null to remove the record), "email",
// "usdt_wallet_address", "not_qualified".
void setAgent(BackendState& state, Account& account, const Json& body);
// The coupon catalogue from the coupons control: replaced, or upserted by code.
void setCoupons(StoreAreas& store, const Json& coupons, bool replace);
// The withdrawal options, replaced whole; throws std::invalid_argument (and keeps the old ones).
void setWithdrawalOptions(StoreAreas& store, const Json& options);
Json describeStore(const BackendState& state);

}  // namespace devstack
