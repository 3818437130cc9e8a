/*
 * Keeps the accounts of the development backend in memory, with their login tokens, orders, plan
 * catalogue and device registrations. load() fills the store from the configuration; after that
 * the sign-in and order methods and the control actions work on the same lists. An order belongs
 * to an account by uid, and the account's oid names its current order, from which the device limit
 * and access type are read. Passwords and tokens are held only as digests in the account list.
 * Changes that affect which tokens count are announced through onTokensChanged, and bad input is
 * refused by throwing.
 */
#include "accounts.h"

#include <QCryptographicHash>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace devstack {

namespace {

// Being [[noreturn]], it can stand as the last statement of a function that returns a value or a
// reference, as in accountNamed().
[[noreturn]] void refuse(const QString& text) { throw std::invalid_argument(text.toStdString()); }

// The buffer starts uninitialised, so its content may be used only when RAND_bytes answers 1;
// anything else throws.
QByteArray randomBytes(int n) {
  QByteArray bytes(n, Qt::Uninitialized);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), n) != 1)
    refuse(QStringLiteral("no random bytes"));
  return bytes;
}

// PBKDF2 with HMAC-SHA256, 32 bytes out. The same salt and iteration count must be given when a
// password is set and when it is checked. load() drops the accounts before it changes the count,
// so digests made with different counts never meet.
QByteArray passwordDigest(const QString& password, const QByteArray& salt, int iterations) {
  const QByteArray utf8 = password.toUtf8();
  QByteArray out(32, Qt::Uninitialized);
  PKCS5_PBKDF2_HMAC(utf8.constData(), int(utf8.size()),
                    reinterpret_cast<const unsigned char*>(salt.constData()), int(salt.size()),
                    iterations, EVP_sha256(), int(out.size()),
                    reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// One plain SHA-256 is enough here, unlike for passwords, because signIn() makes the text from 32
// random bytes. Without a salt the digest of an incoming token can be compared directly with the
// stored ones.
QByteArray tokenDigest(const QString& text) {
  return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
}

}  // namespace

// A number counts seconds from now and may be negative: at 12:00:00, 90 gives 12:01:30 and -60
// gives 11:59:00. Null means no time at all, which is different from 0, meaning now.
std::optional<QDateTime> timeSetting(const Json& value, const QDateTime& now) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number()) return now.addSecs(value.get<qint64>());
  if (value.is_string()) {
    QString text = qs(value.get<std::string>()).trimmed();
    // Lets the form that timeText() writes, such as "2030-01-02 03:04:05", be read back as ISO.
    text.replace(QLatin1Char(' '), QLatin1Char('T'));
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid()) t = QDateTime::fromString(text, Qt::ISODate);
    if (!t.isValid()) refuse(QStringLiteral("not a date-time: ") + text);
    // A text without a zone is parsed as local time. Its digits are kept and relabelled as UTC, so
    // 03:04:05 means 03:04:05 UTC whatever zone the machine runs in; a text with its own offset is
    // converted by toUTC() instead.
    if (t.timeSpec() == Qt::LocalTime) t = QDateTime(t.date(), t.time(), Qt::UTC);
    return t.toUTC();
  }
  refuse(QStringLiteral("a time is seconds from now, a date-time text or null"));
}

// A missing key and a null both give the fallback, but an empty text that is present stays empty.
// Anything other than a text is refused.
QString textSetting(const Json& spec, const char* key, const QString& fallback) {
  if (!spec.contains(key) || spec[key].is_null()) return fallback;
  if (!spec[key].is_string()) refuse(QStringLiteral("%1 must be a text").arg(QLatin1String(key)));
  return qs(spec[key].get<std::string>()).trimmed();
}

namespace {

// Trims, lowercases and drops blanks and repeats, keeping the order of first appearance: "
// Admin,admin,,vip" becomes "admin", "vip". Null gives an empty list, which is how a change clears
// the roles.
QStringList rolesSetting(const Json& value) {
  QStringList parts;
  if (value.is_string())
    parts = qs(value.get<std::string>()).split(QLatin1Char(','));
  else if (value.is_array())
    for (const Json& r : value) parts << qs(r.get<std::string>());
  else if (!value.is_null())
    refuse(QStringLiteral("roles are a list or a comma-separated text"));
  QStringList roles;
  for (const QString& p : parts) {
    const QString role = p.trimmed().toLower();
    if (!role.isEmpty() && !roles.contains(role)) roles << role;
  }
  return roles;
}

// Lets answers show an unset text as JSON null instead of an empty text.
Json nullable(const QString& text) { return text.isEmpty() ? Json() : Json(ss(text)); }
Json timeJson(const std::optional<QDateTime>& t) {
  return t ? Json(ss(AccountStore::timeText(*t))) : Json();
}

// Leaves the digest out. The clear token cannot be given here either, since the store does not
// hold it; userData() has to be handed it by its caller.
Json tokenJson(const LoginToken& t) {
  return Json{{"id", t.id},
              {"device", ss(t.device)},
              {"platform", ss(t.platform)},
              {"device_name", ss(t.deviceName)},
              {"device_model", ss(t.deviceModel)},
              {"device_os_version", ss(t.deviceOsVersion)},
              {"last_used", ss(AccountStore::timeText(t.lastUsed))}};
}

// Two empty addresses do not count as the same; otherwise a second account without an e-mail
// address would clash with the first in addAccount().
bool sameEmail(const QString& a, const QString& b) {
  return !a.isEmpty() && a.compare(b, Qt::CaseInsensitive) == 0;
}

}  // namespace

// UTC, whole seconds, no zone mark. timeSetting() reads such a text back as UTC, so the two must
// change together.
QString AccountStore::timeText(const QDateTime& t) {
  return t.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Replaces the whole content, so pointers and references into the old lists end here. The order
// matters: the app name and iteration count are used by addAccount(), and the plans must be in
// place before the users, whose orders look them up by pid.
void AccountStore::load(const Json& config) {
  if (!config.is_object()) refuse(QStringLiteral("accounts must be an object"));
  accounts_.clear();
  orders_.clear();
  plans_.clear();
  registrations_.clear();
  registrationAnswer_.clear();
  nextUid_ = 1001;
  nextTokenId_ = 1;
  nextOrder_ = 1;
  app_ = textSetting(config, "app", QStringLiteral("plenvik"));
  iterations_ = config.value("password_iterations", 20000);
  if (iterations_ < 1000) refuse(QStringLiteral("password_iterations must be 1000 or more"));

  for (const Json& p : config.value("plans", Json::array())) {
    CataloguePlan plan = CataloguePlan::fromSetting(p);
    // The local variable hides the method of the same name, hence this->.
    if (this->plan(plan.pid)) refuse(QStringLiteral("every plan needs a pid of its own"));
    plans_.push_back(std::move(plan));
  }
  for (const Json& u : config.value("users", Json::array())) addAccount(u);

  demo_ = Json::object();
  const QString demo = textSetting(config, "demo");
  if (!demo.isEmpty()) {
    // The demo account is looked up by its "name" setting only, in the configuration rather than
    // in accounts_, because the stored account has just a digest and demo_ needs the password in
    // clear.
    const Json spec = [&] {
      for (const Json& u : config.value("users", Json::array()))
        if (textSetting(u, "name") == demo) return u;
      refuse(QStringLiteral("the demo account %1 is not among the users").arg(demo));
    }();
    demo_ = Json{{"name", ss(demo)},
                 {"password", spec.value("password", std::string())},
                 {"email", spec.value("email", std::string())},
                 {"phone", spec.value("phone", std::string())}};
  }
  // addAccount() makes no announcement itself, so a load with many users causes a single call.
  if (onTokensChanged) onTokensChanged();
}

// A new salt is drawn each time, so setting the same password again still changes the digest.
// Login tokens are left as they are: a new password signs no device out.
void AccountStore::setPassword(Account& account, const QString& password) const {
  if (password.isEmpty()) refuse(QStringLiteral("an account needs a password"));
  account.salt = randomBytes(16);
  account.passwordDigest = passwordDigest(password, account.salt, iterations_);
}

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides. Guests and removed accounts have an empty digest, 0 bytes against 32, so no password
// matches them. The comparison takes the same time wherever the bytes differ.
bool AccountStore::passwordMatches(const Account& account, const QString& password) const {
  const QByteArray digest = passwordDigest(password, account.salt, iterations_);
  return digest.size() == account.passwordDigest.size() &&
         CRYPTO_memcmp(digest.constData(), account.passwordDigest.constData(),
                       size_t(digest.size())) == 0;
}

// Checks the account against the stored ones, stores it, then adds its orders and remaining
// fields. The caller has to see to onTokensChanged, as createAccount(), control() and load() do.
Account& AccountStore::addAccount(const Json& spec) {
  if (!spec.is_object()) refuse(QStringLiteral("an account is an object"));
  const QDateTime now = QDateTime::currentDateTimeUtc();
  Account a;
  a.uid = spec.value("uid", nextUid_);
  a.app = textSetting(spec, "app", app_);
  a.email = textSetting(spec, "email");
  a.phone = textSetting(spec, "phone");
  a.name = textSetting(spec, "name", a.email.isEmpty() ? a.phone : a.email);
  if (a.name.isEmpty())
    refuse(QStringLiteral("an account needs a name, an e-mail address or a phone number"));
  for (const Account& other : accounts_) {
    // Removed accounts stay in the list with their uid, so a uid is not given out twice, while
    // their cleared name, e-mail and phone are free again.
    if (other.uid == a.uid) refuse(QStringLiteral("uid %1 is taken").arg(a.uid));
    if (other.name == a.name || sameEmail(other.email, a.email) ||
        (!a.phone.isEmpty() && other.phone == a.phone))
      refuse(
          QStringLiteral("an account with the name %1 or its e-mail address or phone number exists")
              .arg(a.name));
  }
  // With the next uid at 1001, an account given uid 2000 moves it to 2001, and one given uid 5
  // leaves it at 1001.
  nextUid_ = std::max(nextUid_, a.uid + 1);
  setPassword(a, textSetting(spec, "password"));
  // Both a missing "created" and an explicit null end up as now: the first through the default of
  // 0 seconds, the second through value_or.
  a.created = timeSetting(spec.value("created", Json(0)), now).value_or(now);
  accounts_.push_back(std::move(a));
  Account& account = accounts_.back();
  // If an order or a field is refused, the orders already added and the account itself are taken
  // out again before the exception goes on. The uid is copied first because the account is gone
  // after pop_back().
  try {
    for (const Json& o : spec.value("orders", Json::array())) addOrder(account, o);
    // Must follow the orders: an explicit plan_end or flow then overrides what a "current" order
    // put on the account, and plan_end also reaches that order.
    change(account, spec);
  } catch (...) {
    const qint64 uid = account.uid;
    std::erase_if(orders_, [uid](const Order& o) { return o.uid == uid; });
    accounts_.pop_back();
    throw;
  }
  return account;
}

// The fields of an account that the configuration and the "change" control set.
void AccountStore::change(Account& a, const Json& spec) {
  const QDateTime now = QDateTime::currentDateTimeUtc();
  if (spec.contains("roles")) a.roles = rolesSetting(spec["roles"]);
  if (spec.contains("score")) a.score = spec["score"].get<qint64>();
  if (spec.contains("active")) a.active = spec["active"].get<bool>();
  if (spec.contains("suspicious")) a.suspicious = spec["suspicious"].get<bool>();
  if (spec.contains("device_limit")) {
    // 0 stands for no limit of its own; deviceLimitOf() then goes by the current order.
    a.deviceLimit = spec["device_limit"].is_null() ? 0 : spec["device_limit"].get<int>();
    if (a.deviceLimit < 0) refuse(QStringLiteral("device_limit must not be negative"));
  }
  if (spec.contains("plan_end")) {
    a.planEnd = timeSetting(spec["plan_end"], now);
    // Keeps the current order in step with the account. A "disable" order given plan_end 3600 gets
    // an end one hour ahead and becomes "enable"; with -3600 only its end moves. A null plan_end
    // clears the account's time but leaves the order's end alone.
    if (Order* current = orderOf(a.uid, a.oid); current && a.planEnd) {
      current->end = a.planEnd;
      // Time given back to an ended current order makes it run again.
      if (current->state == QLatin1String("disable") && *a.planEnd > now)
        current->state = QStringLiteral("enable");
    }
  }
  if (spec.contains("flow")) {
    const Json& f = spec["flow"];
    // Any text other than "unlimited" falls through to the number check and is refused there.
    a.flowUnlimited = f.is_string() && f.get<std::string>() == "unlimited";
    if (!a.flowUnlimited) {
      if (!f.is_number()) refuse(QStringLiteral("flow is a number of bytes or \"unlimited\""));
      a.flowLeft = f.get<qint64>();
    }
  }
}

// Settings left out are filled from the catalogue plan, so the pid must name a loaded plan. The
// order touches the account's own time and flow only when marked "current".
Order& AccountStore::addOrder(Account& account, const Json& spec) {
  if (!spec.is_object()) refuse(QStringLiteral("an order is an object"));
  const QDateTime now = QDateTime::currentDateTimeUtc();
  const CataloguePlan* p = plan(textSetting(spec, "pid"));
  if (!p) refuse(QStringLiteral("no plan %1 in the catalogue").arg(textSetting(spec, "pid")));
  Order o;
  // The fallback is built before the call, so the counter advances even when an oid is given:
  // after a first order named "X1", the next unnamed one is DS000002.
  o.oid =
      textSetting(spec, "oid", QStringLiteral("DS%1").arg(nextOrder_++, 6, 10, QLatin1Char('0')));
  // Oids are unique across all accounts here, not just within one, because findOrder() and
  // orderOf() search the whole list by oid.
  for (const Order& other : orders_)
    if (other.oid == o.oid) refuse(QStringLiteral("order %1 exists").arg(o.oid));
  o.uid = account.uid;
  o.app = textSetting(spec, "app", account.app);
  o.pid = p->pid;
  o.name = p->name;
  o.type = textSetting(spec, "type", p->type);
  o.state = textSetting(spec, "state", QStringLiteral("enable")).toLower();
  o.payno = textSetting(spec, "payno", QStringLiteral("PN") + o.oid);
  o.paytime = timeSetting(spec.value("paytime", Json(0)), now);
  o.rmb = spec.value("rmb", p->rmb);
  // The plan's time is multiplied by 60 to get seconds, the unit that "end" is computed in: a plan
  // time of 1440 becomes 86400, one day. A "time" in the settings is taken as seconds already.
  o.time = spec.value("time", p->time * 60);
  o.flow = spec.value("flow", p->flow);
  o.link = spec.value("link", p->link);
  // An "end" that is present wins, and null there means no end. Otherwise the end is paytime plus
  // time, so an order paid now with time 3600 ends in one hour; without a paytime there is no end.
  o.end = spec.contains("end")
              ? timeSetting(spec["end"], now)
              : (o.paytime ? std::optional<QDateTime>(o.paytime->addSecs(o.time)) : std::nullopt);
  o.upgradingFrom = textSetting(spec, "upgrading_from");
  // Stored as a copy, since o is still read below.
  orders_.push_back(o);
  // A negative flow means unlimited and is kept on the account as a flag with 0 bytes left. If
  // several orders are marked current, the last one added stands.
  if (spec.value("current", false)) {
    account.oid = o.oid;
    account.planEnd = o.end;
    account.flowUnlimited = o.flow < 0;
    account.flowLeft = o.flow < 0 ? 0 : o.flow;
  }
  return orders_.back();
}

// "username", "email" and "phone" limit the search to that field; any other kind, an empty one
// included, accepts all three. E-mail addresses match without regard to case, names and phone
// numbers exactly. Removed accounts have these fields empty and so cannot be found.
Account* AccountStore::findLogin(const QString& name, const QString& kind) {
  if (name.isEmpty()) return nullptr;
  for (Account& a : accounts_) {
    const bool byName = a.name == name;
    const bool byEmail = sameEmail(a.email, name);
    const bool byPhone = !a.phone.isEmpty() && a.phone == name;
    if (kind == QLatin1String("username") ? byName
        : kind == QLatin1String("email")  ? byEmail
        : kind == QLatin1String("phone")  ? byPhone
                                          : (byName || byEmail || byPhone))
      return &a;
  }
  return nullptr;
}

// Passes over removed accounts, whose emptied entries are still in the list.
Account* AccountStore::byUid(qint64 uid) {
  for (Account& a : accounts_)
    if (a.uid == uid && !a.deleted) return &a;
  return nullptr;
}

const Account* AccountStore::byUid(qint64 uid) const {
  // The cast only shares the search above, which changes nothing.
  return const_cast<AccountStore*>(this)->byUid(uid);
}

std::vector<const Account*> AccountStore::accountsOnDevice(const QString& device) const {
  std::vector<const Account*> out;
  if (device.isEmpty()) return out;
  for (const Account& a : accounts_)
    if (tokenOfDevice(a, device)) out.push_back(&a);
  return out;
}

// For callers outside control(), which announces the change itself.
Account& AccountStore::createAccount(const Json& spec) {
  Account& account = addAccount(spec);
  if (onTokensChanged) onTokensChanged();
  return account;
}

// The entry is emptied and marked, not erased, so its uid stays taken. The tokens must be gone
// before the callback, so that a listener reading activeTokenDigests() no longer gets them.
void AccountStore::removeAccount(Account& account) {
  const qint64 uid = account.uid;
  std::erase_if(orders_, [uid](const Order& o) { return o.uid == uid; });
  account.name.clear();
  account.email.clear();
  account.phone.clear();
  account.salt.clear();
  account.passwordDigest.clear();
  account.roles.clear();
  account.oid.clear();
  account.tokens.clear();
  account.active = false;
  account.deleted = true;
  if (onTokensChanged) onTokensChanged();
}

// Finds the account and token behind a clear token text by comparing digests. An empty and an
// unknown text both give "invalid token"; a known token of an inactive account gives "invalid
// user" and its last use is not updated. The pointers in the result lead into the store, so the
// token pointer ends with the removal of that token.
Session AccountStore::resolve(const QString& tokenText) {
  Session s;
  if (!tokenText.isEmpty()) {
    const QByteArray digest = tokenDigest(tokenText);
    for (Account& a : accounts_)
      for (LoginToken& t : a.tokens)
        if (t.digest == digest) {
          if (!a.active) {
            s.refusal = QStringLiteral("invalid user");
            return s;
          }
          t.lastUsed = QDateTime::currentDateTimeUtc();
          s.account = &a;
          s.token = &t;
          if (onResolved) onResolved(a);
          return s;
        }
  }
  s.refusal = QStringLiteral("invalid token");
  return s;
}

// The account's own limit comes first, then the link count of its current order while that is
// enabled, then 1. With no own limit and a current order of link 3 the answer is 3; once that
// order is "disable" it drops to 1.
int AccountStore::deviceLimitOf(const Account& account) const {
  if (account.deviceLimit > 0) return account.deviceLimit;
  for (const Order& o : orders_)
    if (o.uid == account.uid && o.oid == account.oid && o.state == QLatin1String("enable") &&
        o.link > 0)
      return o.link;
  return 1;
}

// An empty device matches nothing, so sign-ins without a device id do not replace one another.
const LoginToken* AccountStore::tokenOfDevice(const Account& account, const QString& device) const {
  if (device.isEmpty()) return nullptr;
  for (const LoginToken& t : account.tokens)
    if (t.device == device) return &t;
  return nullptr;
}

const LoginToken* AccountStore::tokenById(const Account& account, qint64 id) const {
  for (const LoginToken& t : account.tokens)
    if (t.id == id) return &t;
  return nullptr;
}

// A device that already holds a token always fits, because signIn() replaces that token.
// "replacing" is the id of a token the caller means to remove: with a limit of 2 and two tokens
// held, naming one of them leaves 1 and gives true, while an unknown id leaves 2 and gives false.
// The caller still has to remove it, as nothing is removed here.
bool AccountStore::hasFreeSlot(const Account& account, const QString& device,
                               qint64 replacing) const {
  if (tokenOfDevice(account, device)) return true;
  const int held =
      int(account.tokens.size()) - (replacing > 0 && tokenById(account, replacing) ? 1 : 0);
  return held < deviceLimitOf(account);
}

// The callback runs only when a token was really removed. The id is taken by value, so it stays
// usable while the token it came from is erased.
bool AccountStore::removeToken(Account& account, qint64 id) {
  const bool removed =
      std::erase_if(account.tokens, [id](const LoginToken& t) { return t.id == id; }) > 0;
  if (removed && onTokensChanged) onTokensChanged();
  return removed;
}

// Checks neither password nor device limit; hasFreeSlot() is the question to ask beforehand. The
// returned text, 64 hex digits, is the only copy in clear and cannot be had from the store later.
QString AccountStore::signIn(Account& account, const DeviceFacts& facts) {
  // Keeps one token per device. "held" points into the token list and must not be used after this.
  // When a token is replaced the callback runs twice, here and after the new token is stored.
  if (const LoginToken* held = tokenOfDevice(account, facts.device)) removeToken(account, held->id);
  const QString text = QString::fromLatin1(randomBytes(32).toHex());
  LoginToken t;
  t.id = nextTokenId_++;
  t.digest = tokenDigest(text);
  t.device = facts.device;
  t.platform = facts.platform;
  t.deviceName = facts.deviceName;
  t.deviceModel = facts.deviceModel;
  t.deviceOsVersion = facts.deviceOsVersion;
  t.lastUsed = QDateTime::currentDateTimeUtc();
  account.tokens.push_back(std::move(t));
  if (onTokensChanged) onTokensChanged();
  return text;
}

// A guest has no password digest, so its token is its only way in. A negative flowBytes means
// unlimited. The out pointer may be null, and signIn() makes the announcement.
QString AccountStore::addGuest(const DeviceFacts& facts, const QDateTime& planEnd, qint64 flowBytes,
                               Account** account) {
  Account a;
  a.uid = nextUid_++;
  a.app = app_;
  a.name = QStringLiteral("guest-%1").arg(a.uid);
  a.created = QDateTime::currentDateTimeUtc();
  a.planEnd = planEnd;
  a.flowUnlimited = flowBytes < 0;
  a.flowLeft = flowBytes < 0 ? 0 : flowBytes;
  accounts_.push_back(std::move(a));
  if (account) *account = &accounts_.back();
  return signIn(accounts_.back(), facts);
}

// Tokens of inactive accounts are left out but not deleted, so making the account active again
// brings them back.
std::vector<AccountStore::TokenDigest> AccountStore::activeTokenDigests() const {
  std::vector<TokenDigest> out;
  for (const Account& a : accounts_)
    if (a.active)
      for (const LoginToken& t : a.tokens) out.push_back(TokenDigest{a.uid, a.name, t.digest});
  return out;
}

Json AccountStore::tokenList(const Account& account) const {
  Json list = Json::array();
  for (const LoginToken& t : account.tokens) list.push_back(tokenJson(t));
  return list;
}

// An empty answer means the plan may be used. Time is checked before flow, so an account out of
// both gets "not time"; a missing end, or one equal to now, counts as over.
QString AccountStore::planRefusal(const Account& account) const {
  if (!account.planEnd || *account.planEnd <= QDateTime::currentDateTimeUtc())
    return QStringLiteral("not time");
  if (!account.flowUnlimited && account.flowLeft <= 0) return QStringLiteral("not flow");
  return {};
}

// Builds the sign-in style answer. "own" and "ownText" must belong to the same token, as the text
// cannot be checked against anything here; a null "own" leaves "token" out.
Json AccountStore::userData(const Account& a, const LoginToken* own, const QString& ownText,
                            bool withTokens, const QString& status, const QString& reason) const {
  Json data = {{"status", ss(status)}};
  if (!reason.isEmpty()) data["reason"] = ss(reason);
  if (own) {
    Json t = tokenJson(*own);
    Json token = {{"id", t["id"]}, {"token", ss(ownText)}};
    t.erase("id");
    token.update(t);
    data["token"] = std::move(token);
  }
  if (withTokens) data["tokens"] = tokenList(a);
  // "free" stands for an account without a current order in the list.
  QString type = QStringLiteral("free");
  for (const Order& o : orders_)
    if (o.uid == a.uid && o.oid == a.oid) type = o.type;
  Json user = {{"app", ss(a.app)},
               {"uid", a.uid},
               {"oid", nullable(a.oid)},
               {"name", ss(a.name)},
               {"email", nullable(a.email)},
               {"phone", nullable(a.phone)},
               {"access", {{"type", ss(type)}}}};
  if (!a.roles.isEmpty()) user["roles"] = ss(a.roles.join(QLatin1Char(',')));
  user["score"] = a.score;
  user["endtime"] = timeJson(a.planEnd);
  user["initime"] = ss(timeText(a.created));
  // Sent as the texts "true" and "false", not as booleans. With unlimited flow "allflow" is 0, so
  // a reader must look at this flag first.
  user["flow_infinite"] = a.flowUnlimited ? "true" : "false";
  user["allflow"] = a.flowUnlimited ? 0 : a.flowLeft;
  data["user"] = std::move(user);
  return data;
}

std::vector<const Order*> AccountStore::ordersOf(qint64 uid) const {
  std::vector<const Order*> out;
  for (const Order& o : orders_)
    if (o.uid == uid) out.push_back(&o);
  return out;
}

std::vector<Order*> AccountStore::ordersOf(qint64 uid) {
  std::vector<Order*> out;
  for (Order& o : orders_)
    if (o.uid == uid) out.push_back(&o);
  return out;
}

// Searches the orders of all accounts; orderOf() is the one that also checks the owner.
Order* AccountStore::findOrder(const QString& oid) {
  for (Order& o : orders_)
    if (!oid.isEmpty() && o.oid == oid) return &o;
  return nullptr;
}

// Takes a ready-made order without looking at the catalogue or the account, unlike addOrder(). The
// oid is settled first because the payno is built from it: DS000001 gives PNDS000001.
Order& AccountStore::insertOrder(Order order) {
  if (order.oid.isEmpty())
    order.oid = QStringLiteral("DS%1").arg(nextOrder_++, 6, 10, QLatin1Char('0'));
  if (order.payno.isEmpty()) order.payno = QStringLiteral("PN") + order.oid;
  orders_.push_back(std::move(order));
  return orders_.back();
}

// The first order with this oid decides. One that belongs to another account gives null, just like
// an unknown oid.
Order* AccountStore::orderOf(qint64 uid, const QString& oid) {
  if (oid.isEmpty()) return nullptr;
  for (Order& o : orders_)
    if (o.oid == oid) return o.uid == uid ? &o : nullptr;
  return nullptr;
}

// Orders of the same account that name this one in upgradingFrom and are still in state "paying".
std::vector<Order*> AccountStore::pendingUpgradesOf(const Order& order) {
  std::vector<Order*> out;
  for (Order& o : orders_)
    if (o.uid == order.uid && o.upgradingFrom == order.oid && o.state == QLatin1String("paying"))
      out.push_back(&o);
  return out;
}

const CataloguePlan* AccountStore::plan(const QString& pid) const {
  for (const CataloguePlan& p : plans_)
    if (p.pid == pid) return &p;
  return nullptr;
}

// An order as the owned-plan answers carry it: a map name and the paid amount travel as JSON
// texts, times as UTC date-times without a zone.
Json AccountStore::accessJson(const Order& o) {
  // A name that is already a text is passed as it stands, since dump() would put it in another
  // pair of quotes.
  return Json{{"app", ss(o.app)},
              {"oid", ss(o.oid)},
              {"pid", ss(o.pid)},
              {"name", o.name.is_string() ? o.name : Json(o.name.dump())},
              {"type", ss(o.type)},
              {"state", ss(o.state)},
              {"payno", ss(o.payno)},
              {"paytime", timeJson(o.paytime)},
              {"payamount", Json{{"rmb", o.rmb}}.dump()},
              {"time", o.time},
              {"end", timeJson(o.end)},
              {"flow", o.flow},
              {"link", o.link}};
}

// One entry per device. A repeat takes over all the new facts but keeps the first time and raises
// the count, so a count of 2 becomes 3. The count and first time in the argument are ignored, and
// a new device starts with its "last" as its first time.
void AccountStore::recordRegistration(const DeviceRegistration& r) {
  for (DeviceRegistration& known : registrations_)
    if (known.device == r.device) {
      const QDateTime first = known.first;
      const int count = known.count;
      known = r;
      known.first = first;
      known.count = count + 1;
      return;
    }
  DeviceRegistration added = r;
  added.count = 1;
  added.first = r.last;
  registrations_.push_back(added);
}

// The view for the controls. "device_limit" is the limit in force, not the account's own setting,
// and "status" is the plan refusal or "ok".
Json AccountStore::describe(const Account& a) const {
  Json orders = Json::array();
  for (const Order* o : ordersOf(a.uid)) {
    Json j = accessJson(*o);
    if (!o->upgradingFrom.isEmpty()) j["upgrading_from"] = ss(o->upgradingFrom);
    orders.push_back(std::move(j));
  }
  Json roles = Json::array();
  for (const QString& r : a.roles) roles.push_back(ss(r));
  return Json{{"uid", a.uid},
              {"name", ss(a.name)},
              {"email", ss(a.email)},
              {"phone", ss(a.phone)},
              {"roles", roles},
              {"score", a.score},
              {"active", a.active},
              {"suspicious", a.suspicious},
              {"device_limit", deviceLimitOf(a)},
              {"oid", ss(a.oid)},
              {"plan_end", timeJson(a.planEnd)},
              {"flow", a.flowUnlimited ? Json("unlimited") : Json(a.flowLeft)},
              {"status", planRefusal(a).isEmpty() ? "ok" : ss(planRefusal(a))},
              {"tokens", tokenList(a)},
              {"orders", orders}};
}

Json AccountStore::describe() const {
  Json accounts = Json::array();
  for (const Account& a : accounts_)
    if (!a.deleted) accounts.push_back(describe(a));
  Json plans = Json::array();
  for (const CataloguePlan& p : plans_) plans.push_back(p.entry());
  Json registrations = Json::array();
  for (const DeviceRegistration& r : registrations_)
    registrations.push_back(Json{{"device", ss(r.device)},
                                 {"bundleId", ss(r.bundleId)},
                                 {"type", nullable(r.type)},
                                 {"version", ss(r.version)},
                                 {"platform", ss(r.platform)},
                                 {"count", r.count},
                                 {"first", ss(timeText(r.first))},
                                 {"last", ss(timeText(r.last))}});
  return Json{{"demo", demo_.value("name", std::string())},
              {"accounts", accounts},
              {"plans", plans},
              {"registrations", registrations},
              {"registration_answer", nullable(registrationAnswer_)}};
}

// A "uid" wins over "account" when both are given. It either returns a live account or throws, so
// callers need no check.
Account& AccountStore::accountNamed(const Json& body) {
  if (body.contains("uid")) {
    const qint64 uid = body["uid"].get<qint64>();
    if (Account* a = byUid(uid)) return *a;
    refuse(QStringLiteral("no account with uid %1").arg(uid));
  }
  const QString name = textSetting(body, "account");
  if (Account* a = findLogin(name, {})) return *a;
  refuse(QStringLiteral("no account %1").arg(name));
}

// POST /control/accounts/ACTION:
//   add       an account: {"name" | "email" | "phone", "password", "roles", "score", "active",
//             "suspicious", "device_limit", "created", "plan_end", "flow", "orders": [...]}
//   change    {"account": name, e-mail or phone | "uid": n, then any of "password", "roles",
//             "score", "active", "suspicious", "device_limit" (null: the plan's), "plan_end"
//             (seconds from now, a date-time or null), "flow" (bytes left or "unlimited")}
//   orders    {"account" | "uid", "orders": [{"pid", "oid", "state", "paytime", "end", "rmb",
//             "link", "flow", "time", "type", "upgrading_from", "current"}], "replace": bool}
//   revoke    {"tid": n} or {"token": text}: the login token stops working at once
//   register  {"device_answer": text | null}: the "device" the registration answers
Json AccountStore::control(const QString& action, const Json& body) {
  // A refusal throws past the callback below. After "revoke" the callback runs twice, once from
  // removeToken() and once here, so a listener has to cope with repeats.
  Json answer = controlAction(action, body);
  // A change of an account's standing changes which tokens the node servers take.
  if (onTokensChanged) onTokensChanged();
  return answer;
}

Json AccountStore::controlAction(const QString& action, const Json& body) {
  if (!body.is_object()) refuse(QStringLiteral("the body must be a JSON object"));
  if (action == QLatin1String("add")) {
    if (body.contains("uid") || textSetting(body, "password").isEmpty())
      refuse(QStringLiteral("a new account needs a password; its uid is given out here"));
    return Json{{"ok", true}, {"account", describe(addAccount(body))}};
  }
  if (action == QLatin1String("change")) {
    Account& a = accountNamed(body);
    if (body.contains("password")) setPassword(a, textSetting(body, "password"));
    change(a, body);
    return Json{{"ok", true}, {"account", describe(a)}};
  }
  if (action == QLatin1String("orders")) {
    Account& a = accountNamed(body);
    // The current oid is cleared with the orders so that it does not name an erased one. The
    // account's plan end and flow stay until an order marked "current" sets them.
    if (body.value("replace", false)) {
      const qint64 uid = a.uid;
      std::erase_if(orders_, [uid](const Order& o) { return o.uid == uid; });
      a.oid.clear();
    }
    for (const Json& o : body.value("orders", Json::array())) addOrder(a, o);
    return Json{{"ok", true}, {"account", describe(a)}};
  }
  if (action == QLatin1String("revoke")) {
    // "tid" wins over "token" when both are present.
    const bool byId = body.contains("tid");
    const qint64 tid = byId ? body["tid"].get<qint64>() : 0;
    const QByteArray digest = byId ? QByteArray() : tokenDigest(textSetting(body, "token"));
    for (Account& a : accounts_)
      for (const LoginToken& t : a.tokens)
        if (byId ? t.id == tid : t.digest == digest) {
          // t lies in the list that removeToken() shrinks, so its id is copied first, and the
          // return leaves both loops before they could step on in the changed list.
          const qint64 id = t.id;
          removeToken(a, id);
          return Json{{"ok", true}, {"uid", a.uid}, {"tid", id}};
        }
    refuse(QStringLiteral("no such login token"));
  }
  if (action == QLatin1String("register")) {
    // Null or a missing "device_answer" clears the set answer.
    registrationAnswer_ = textSetting(body, "device_answer");
    return Json{{"ok", true}, {"device_answer", nullable(registrationAnswer_)}};
  }
  refuse(QStringLiteral("unknown accounts control ") + action);
}

}  // namespace devstack
