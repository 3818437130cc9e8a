#pragma once
// The accounts of the development backend: user name, e-mail and phone accounts, the login
// token of each signed-in device with the account's device limit, the plan catalogue that
// orders refer to, each user's owned plans and orders, and the device registrations.
//
// Secrets stay out of reach: a password is kept only as a salted PBKDF2 digest and a login
// token only as its SHA-256 digest, so neither the control endpoint nor a memory dump shows
// them; the token text leaves the backend once, in the sign-in answer. Roles, plans and limits
// come from this store alone, never from what a client sends.

#include "json.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace devstack {

// One entry of the plan catalogue: what the catalogue call sends (`entry`) and what an order
// of the plan starts from. Money plans carry their price in hundredths ("rmb"), points plans
// ("method" "point") theirs in tenths of a point ("points"); plan times are minutes.
struct CataloguePlan {
  QString id;  // the entry's own id (the pid unless set); orders name the pid
  QString pid;
  Json name;  // text, or a map from language code to name
  QString type;
  QString method;  // empty: bought with money; "point": bought with points
  double weight = 100;
  qint64 rmb = 0;          // price in hundredths
  qint64 rmbDisplay = 0;   // list price in hundredths; 0: none
  qint64 points = 0;       // a points plan's price in tenths of a point
  qint64 time = 0;         // plan time in minutes, bonus included
  qint64 timeDisplay = 0;  // plan time in minutes without the bonus
  qint64 flow = -1;        // allowance in bytes; negative: unlimited
  int link = 1;            // devices included
  bool showDiscountRate = false, showUnitPrice = false, popular = false, recommended = false;
  QString desc;

  bool isPointsPlan() const { return method == QLatin1String("point"); }
  // From a plan of the configuration or of the plans control; throws std::invalid_argument.
  static CataloguePlan fromSetting(const Json& spec);
  // The catalogue entry: "price" is a JSON text, a language map name too.
  Json entry() const;
};

struct LoginToken {
  qint64 id = 0;
  QByteArray digest;  // SHA-256 of the token text
  QString device, platform, deviceName, deviceModel, deviceOsVersion;
  QDateTime lastUsed;
};

struct Order {
  QString oid;
  qint64 uid = 0;  // the user the order belongs to
  QString app, pid;
  Json name;
  QString type, state, payno;
  std::optional<QDateTime> paytime, end;
  qint64 rmb = 0, time = 0, flow = -1;
  int link = 1;
  QString upgradingFrom;  // the order a pending upgrade order replaces
  // A waiting order that already ran a while (it was current before a plan switch): the seconds
  // it still holds. None: its whole time.
  std::optional<qint64> held;
};

struct Account {
  qint64 uid = 0;
  QString app;
  QString name;  // the sign-in name: a user name, or the address or number of its kind
  QString email, phone;
  QByteArray salt, passwordDigest;
  QStringList roles;
  qint64 score = 0;  // points in tenths
  bool active = true;
  bool suspicious = false;
  int deviceLimit = 0;  // 0: the current plan's devices, else 1
  QDateTime created;
  QString oid;                       // the current order
  std::optional<QDateTime> planEnd;  // none: no plan time
  bool flowUnlimited = true;
  qint64 flowLeft = 0;  // bytes left when limited
  std::vector<LoginToken> tokens;
  bool deleted = false;  // deleted by its user: no name, no password, no token, no order
};

struct DeviceRegistration {
  QString device, bundleId, type, version, platform;
  int count = 0;
  QDateTime first, last;
};

// What a login token resolves to: the account and its token, or the refusal reason.
struct Session {
  Account* account = nullptr;
  LoginToken* token = nullptr;
  QString refusal;
};

// The facts of the device that signs in, as the request carries them.
struct DeviceFacts {
  QString device, platform, deviceName, deviceModel, deviceOsVersion;
};

// Settings as the configuration and the controls give them. A time is a number of seconds from
// now (negative: in the past), a date-time text (a blank may stand for the "T"; no zone means
// UTC) or null (no time); a text is trimmed. Both throw std::invalid_argument on a bad value.
std::optional<QDateTime> timeSetting(const Json& value, const QDateTime& now);
QString textSetting(const Json& spec, const char* key, const QString& fallback = {});

class AccountStore {
 public:
  // Replaces everything by the configuration's "accounts" object; throws std::invalid_argument
  // on a setting that cannot be used.
  void load(const Json& config);

  // The demo account as devstack.json shows it: its names and its password.
  const Json& demoAccount() const { return demo_; }

  // The account that signs in with `name` as the given kind ("username", "email", "phone";
  // empty: any of the three).
  Account* findLogin(const QString& name, const QString& kind);
  bool passwordMatches(const Account& account, const QString& password) const;
  Account* byUid(qint64 uid);
  const Account* byUid(qint64 uid) const;
  // Accounts that hold a login token of `device`.
  std::vector<const Account*> accountsOnDevice(const QString& device) const;

  // Sign-up, password set and deletion by the user (api_signup.cpp, api_contacts.cpp). A new
  // account takes the settings of the "add" control; throws std::invalid_argument as it does.
  Account& createAccount(const Json& spec);
  void changePassword(Account& account, const QString& password) { setPassword(account, password); }
  // Forgets the account's names, password, tokens and orders; its uid is never given again.
  void removeAccount(Account& account);

  // "invalid token" for an unknown token, "invalid user" for one whose account is disabled;
  // otherwise the account and its token, marked as used now.
  Session resolve(const QString& tokenText);

  int deviceLimitOf(const Account& account) const;
  const LoginToken* tokenOfDevice(const Account& account, const QString& device) const;
  const LoginToken* tokenById(const Account& account, qint64 id) const;
  // True when `device` may sign in: it holds a token of the account already, or the account
  // has fewer tokens than its limit once the token `replacing` (0: none) is gone.
  bool hasFreeSlot(const Account& account, const QString& device, qint64 replacing = 0) const;
  bool removeToken(Account& account, qint64 id);
  // A new login token for the device (replacing the one it held); the token text is returned
  // once and kept only as its digest.
  QString signIn(Account& account, const DeviceFacts& facts);
  // A guest: an account without a password (no sign-in reaches it) and without an order, with
  // plan time until `planEnd` and `flowBytes` of data, and the login token of its device; the
  // token text is returned once.
  QString addGuest(const DeviceFacts& facts, const QDateTime& planEnd, qint64 flowBytes,
                   Account** account);

  // Every login token that `resolve` accepts, as (uid, SHA-256 digest), for the node servers;
  // `onTokensChanged` runs whenever that set may have changed.
  // One entry per login token of an active account: the account's number and sign-in name
  // (the client names itself by either) with the token's digest.
  struct TokenDigest {
    qint64 uid = 0;
    QString name;
    QByteArray digest;
  };
  std::vector<TokenDigest> activeTokenDigests() const;
  std::function<void()> onTokensChanged;

  // The user-call answer: "status" (and "reason"), "token" (the caller's own, with its text),
  // "tokens" when asked (every device's token without its text) and "user".
  Json userData(const Account& account, const LoginToken* own, const QString& ownText,
                bool withTokens, const QString& status = QStringLiteral("ok"),
                const QString& reason = {}) const;
  Json tokenList(const Account& account) const;
  // "not time" when the plan time is over, "not flow" when the allowance is used up, else empty.
  QString planRefusal(const Account& account) const;

  // Orders: those of a user, and one order only when it belongs to that user.
  std::vector<const Order*> ordersOf(qint64 uid) const;
  std::vector<Order*> ordersOf(qint64 uid);
  Order* orderOf(qint64 uid, const QString& oid);
  Order* findOrder(const QString& oid);
  std::vector<Order*> pendingUpgradesOf(const Order& order);
  // A new order (its oid given out here when it has none).
  Order& insertOrder(Order order);
  const CataloguePlan* plan(const QString& pid) const;
  const std::vector<CataloguePlan>& plans() const { return plans_; }
  void setPlans(std::vector<CataloguePlan> plans) { plans_ = std::move(plans); }

  // The account a control names by "account" (a name, address or number) or "uid"; throws
  // std::invalid_argument when there is none.
  Account& accountNamed(const Json& body);
  // Runs for the account of every token that `resolve` accepts, before the call reads it.
  std::function<void(Account&)> onResolved;
  static Json accessJson(const Order& order);

  void recordRegistration(const DeviceRegistration& registration);
  const QString& registrationAnswer() const { return registrationAnswer_; }

  // The test controls: GET /control/accounts, and POST /control/accounts/ACTION with the
  // actions "add", "change", "orders", "revoke" and "register" (accounts.cpp documents their
  // bodies). A bad request throws std::invalid_argument.
  Json describe() const;
  Json control(const QString& action, const Json& body);

  static QString timeText(const QDateTime& t);

 private:
  Json controlAction(const QString& action, const Json& body);
  Account& addAccount(const Json& spec);
  void change(Account& account, const Json& spec);
  Order& addOrder(Account& account, const Json& spec);
  void setPassword(Account& account, const QString& password) const;
  Json describe(const Account& account) const;

  // Deques: a pointer to an account or an order stays valid while others are added.
  std::deque<Account> accounts_;
  std::deque<Order> orders_;
  std::vector<CataloguePlan> plans_;
  std::vector<DeviceRegistration> registrations_;
  Json demo_ = Json::object();
  QString app_;
  QString registrationAnswer_;
  int iterations_ = 20000;
  qint64 nextUid_ = 1001;
  qint64 nextTokenId_ = 1;
  qint64 nextOrder_ = 1;
};

}  // namespace devstack
