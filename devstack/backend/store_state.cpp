/*
 * Turns JSON settings into the store's records in memory and those records back into JSON for
 * answers and for the control view. Readers for single values feed builders for cards, coupons,
 * agents and options, and a bad value ends in a thrown std::invalid_argument. The state sits in
 * state.store, where agents and history entries draw ids from one shared counter. Loading has an
 * order to keep: accounts and plans must exist before cards name them, and the coupon catalogue
 * must be filled before an account is given coupons from it.
 */
#include "store_state.h"

#include "accounts.h"
#include "state.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace devstack {

namespace {

// Being noreturn, it lets callers go on to use a pointer or value right after the check, with no
// else branch.
[[noreturn]] void refuse(const QString& text) { throw std::invalid_argument(text.toStdString()); }

// A missing time becomes JSON null, so the key stays in the answer instead of vanishing.
Json timeOrNull(const std::optional<QDateTime>& t) {
  return t ? Json(ss(AccountStore::timeText(*t))) : Json();
}
Json textOrNull(const QString& text) { return text.isEmpty() ? Json() : Json(ss(text)); }
// A name by language travels as the text of its map.
Json languageText(const Json& value) {
  // {"en": "Gold"} becomes one string holding that JSON text, while a plain string passes through
  // unchanged and null stays null.
  return value.is_object() ? Json(value.dump()) : value.is_null() ? Json() : value;
}

Json textList(const QStringList& texts) {
  Json out = Json::array();
  for (const QString& t : texts) out.push_back(ss(t));
  return out;
}

// A missing or null key gives the fallback, which is not checked itself. The contains test has to
// come first, because [] on a const object must not be used with a key that is absent.
double numberSetting(const Json& spec, const char* key, double fallback) {
  if (!spec.contains(key) || spec[key].is_null()) return fallback;
  if (!spec[key].is_number() || spec[key].get<double>() < 0)
    refuse(QStringLiteral("%1 must be a number, not negative").arg(QLatin1String(key)));
  return spec[key].get<double>();
}
// Works like numberSetting, but a number written with a fraction part is refused even when it is
// whole: 5 passes, 5.0 does not.
int countSetting(const Json& spec, const char* key, int fallback) {
  if (!spec.contains(key) || spec[key].is_null()) return fallback;
  if (!spec[key].is_number_integer() || spec[key].get<qint64>() < 0)
    refuse(QStringLiteral("%1 must be a whole number, not negative").arg(QLatin1String(key)));
  return spec[key].get<int>();
}
// Takes JSON booleans and refuses 0, 1 or the text "true".
bool flagSetting(const Json& spec, const char* key, bool fallback) {
  if (!spec.contains(key) || spec[key].is_null()) return fallback;
  if (!spec[key].is_boolean()) refuse(QStringLiteral("%1 must be true or false").arg(key));
  return spec[key].get<bool>();
}

// Tells a missing key from an empty one: without the key the fallback uid stands, while a key with
// empty text gives 0, no account. That is how a card in an account's list can be set to have no
// issuer.
qint64 uidNamed(AccountStore& accounts, const Json& spec, const char* key, qint64 fallback) {
  const QString name = textSetting(spec, key);
  if (name.isEmpty()) return spec.contains(key) ? 0 : fallback;
  Account* a = accounts.findLogin(name, {});
  if (!a) refuse(QStringLiteral("no account %1").arg(name));
  return a->uid;
}

// The number is "SC" and ten random characters from an alphabet of exactly 32, so bounded(32)
// reaches its last letter but not the string's closing zero.
QString newCardNumber(const StoreAreas& s) {
  // No letters that read like digits, none of the characters a client refuses in a code.
  static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  // Draws again until no stored card has the number. It checks the cards already in the list, so a
  // new card must be stored before the next number is made.
  for (;;) {
    QString number = QStringLiteral("SC");
    for (int i = 0; i < 10; ++i)
      number += QLatin1Char(kAlphabet[QRandomGenerator::system()->bounded(32)]);
    if (std::none_of(s.cards.begin(), s.cards.end(),
                     [&](const StoreCard& c) { return c.number == number; }))
      return number;
  }
}

// Builds a card without storing it; the caller appends it. `issuer` is the default uid for a card
// whose setting has no "issuer" key.
StoreCard cardFromSetting(BackendState& state, const Json& spec, qint64 issuer) {
  if (!spec.is_object()) refuse(QStringLiteral("a card is an object"));
  StoreAreas& s = state.store;
  const QDateTime now = s.now();
  StoreCard c;
  c.number = textSetting(spec, "number");
  if (c.number.isEmpty()) c.number = newCardNumber(s);
  // The lookup ignores case, so a number that differs from a stored one just by case is refused
  // too.
  if (s.card(c.number)) refuse(QStringLiteral("card %1 exists").arg(c.number));
  c.pid = textSetting(spec, "pid");
  const CataloguePlan* plan = state.accounts.plan(c.pid);
  if (!plan) refuse(QStringLiteral("no plan %1 in the catalogue").arg(c.pid));
  // The name is copied into the card, so the card can be written out later without looking up the
  // plan.
  c.planName = plan->name;
  c.state = textSetting(spec, "state", QStringLiteral("enable")).toLower();
  c.issuer = uidNamed(state.accounts, spec, "issuer", issuer);
  c.redeemer = uidNamed(state.accounts, spec, "redeemer", 0);
  c.senderName = textSetting(spec, "sender_name");
  c.message = textSetting(spec, "message");
  // A card must have a time, so when the setting yields none, now takes its place.
  c.time = timeSetting(spec.value("time", Json(0)), now).value_or(now);
  c.redeemTime = timeSetting(spec.value("redeem_time", Json()), now);
  // Without the key, the card expires cardDays after its own time, not after now: with 365 days
  // and a time 400 days back, it expired 35 days ago. A key that is present is taken as read, even
  // if it yields no time, and the card then has no expiration.
  c.expiration = spec.contains("expiration_date")
                     ? timeSetting(spec["expiration_date"], now)
                     : std::optional<QDateTime>(c.time.addDays(s.cardDays));
  return c;
}

// Checks one option and returns it without touching the store, which lets setWithdrawalOptions
// parse a whole list first.
WithdrawalOption optionFromSetting(const Json& spec) {
  if (!spec.is_object()) refuse(QStringLiteral("a withdrawal option is an object"));
  WithdrawalOption o;
  o.id = textOf(spec, "id");
  if (o.id.isEmpty()) refuse(QStringLiteral("a withdrawal option needs an id"));
  o.points = countSetting(spec, "points", 0);
  o.amount = countSetting(spec, "amount", 0);
  o.currency = textSetting(spec, "currency", QStringLiteral("usdt"));
  // Points default to 0, so this check also makes "points" a required key. An amount of 0 passes.
  if (o.points <= 0) refuse(QStringLiteral("a withdrawal option costs points"));
  return o;
}

// Builds a complete new record with a fresh id, so putting it in place of an existing one changes
// that agent's id as well. The email defaults to the account's.
AgentRecord agentFromSetting(StoreAreas& s, const Account& account, const Json& spec) {
  if (!spec.is_object()) refuse(QStringLiteral("an agent record is an object or null"));
  AgentRecord r;
  r.id = s.nextId++;
  r.status = textSetting(spec, "status", QStringLiteral("in_review"));
  if (r.status != QLatin1String("in_review") && r.status != QLatin1String("active"))
    refuse(QStringLiteral("an agent is \"in_review\" or \"active\""));
  r.email = textSetting(spec, "email", account.email);
  r.wallet = textSetting(spec, "usdt_wallet_address");
  r.activated = timeSetting(spec.value("activated_at", Json()), s.now());
  // An active agent needs an activation time; one configured without it counts as activated now.
  if (r.status == QLatin1String("active") && !r.activated) r.activated = s.now();
  return r;
}

}  // namespace

// Whole values are written as integers so that 30.0 does not go out with a fraction part. The 1e15
// bound keeps the cast inside qint64 and in the range where a double holds whole numbers exactly;
// larger values stay doubles.
Json unitsJson(double units) {
  return units == std::floor(units) && std::abs(units) < 1e15 ? Json(qint64(units)) : Json(units);
}

// Builds one catalogue coupon and throws on the first bad value. It looks at the setting alone, so
// a code used twice is for setCoupons to find.
CouponSpec CouponSpec::fromSetting(const Json& spec) {
  if (!spec.is_object()) refuse(QStringLiteral("a coupon is an object"));
  CouponSpec c;
  c.code = textSetting(spec, "code");
  if (c.code.isEmpty()) refuse(QStringLiteral("every coupon needs a code"));
  c.desc = spec.value("desc", Json());
  c.type = textSetting(spec, "discount_type");
  if (c.type != QLatin1String("percentage") && c.type != QLatin1String("fixed") &&
      c.type != QLatin1String("extra_days"))
    refuse(QStringLiteral("discount_type is percentage, fixed or extra_days"));
  c.amount = numberSetting(spec, "discount_amount", 0);
  c.discountFrom = textSetting(spec, "discount_from");
  c.minimumOrder = numberSetting(spec, "minimum_order_amount", 0);
  c.currency = textSetting(spec, "currency");
  c.active = flagSetting(spec, "active", true);
  const QDateTime now = QDateTime::currentDateTimeUtc();
  c.start = timeSetting(spec.value("start_time", Json()), now);
  c.end = timeSetting(spec.value("end_time", Json()), now);
  c.usageLimit = countSetting(spec, "usage_limit", 0);
  // Defaults to one use per account, so an unlimited coupon has to say 0 explicitly; null counts
  // as missing and gives 1.
  c.perUserLimit = countSetting(spec, "per_user_limit", 1);
  c.firstBuyerOnly = flagSetting(spec, "first_buyer_only", false);
  c.paidUserOnly = flagSetting(spec, "paid_user_only", false);
  // Plan ids are kept as text, and a number is accepted too: 12 becomes "12".
  for (const Json& p : spec.value("pids", Json::array()))
    c.pids << (p.is_string() ? qs(p.get<std::string>()) : qs(p.dump()));
  return c;
}

// `used` comes from the caller because it belongs to one account's copy, not to the catalogue
// coupon; without it "used_time" is null. The limits and the active flag are left out here, and
// describeStore adds them.
Json CouponSpec::wire(const std::optional<QDateTime>& used) const {
  return Json{{"code", ss(code)},
              {"desc", languageText(desc)},
              {"discount_type", ss(type)},
              {"discount_amount", unitsJson(amount)},
              {"discount_from", textOrNull(discountFrom)},
              {"minimum_order_amount", unitsJson(minimumOrder)},
              {"currency", textOrNull(currency)},
              {"start_time", timeOrNull(start)},
              {"end_time", timeOrNull(end)},
              {"used_time", timeOrNull(used)}};
}

// Uids travel as text, and 0 becomes an empty string rather than null: issuer 7 is "7", no issuer
// is "".
Json StoreCard::wire() const {
  return Json{{"number", ss(number)},
              {"pid", ss(pid)},
              {"state", ss(state)},
              {"issuer", issuer ? ss(QString::number(issuer)) : std::string()},
              {"redeemer", redeemer ? ss(QString::number(redeemer)) : std::string()},
              {"plan_name", languageText(planName)},
              {"sender_name", textOrNull(senderName)},
              {"message", textOrNull(message)},
              {"time", ss(AccountStore::timeText(time))},
              {"redeem_time", timeOrNull(redeemTime)},
              {"expiration_date", timeOrNull(expiration)}};
}

// The record does not hold its own uid, which is its key in the agents map, so the caller passes
// it in.
Json AgentRecord::wire(qint64 uid) const {
  return Json{{"id", id},
              {"uid", uid},
              {"email", ss(email)},
              {"usdt_wallet_address", ss(wallet)},
              {"status", ss(status)},
              {"activated_at", timeOrNull(activated)}};
}

Json WithdrawalOption::wire() const {
  return Json{{"id", ss(id)}, {"points", points}, {"amount", amount}, {"currency", ss(currency)}};
}

// Matches the code exactly, case included, unlike card(). The pointer goes into the vector and is
// good until the catalogue changes.
const CouponSpec* StoreAreas::coupon(const QString& code) const {
  for (const CouponSpec& c : coupons)
    if (c.code == code) return &c;
  return nullptr;
}

// Returns a pointer for changing the card in place. Adding or removing cards can move the vector's
// elements, so don't hold it across issueCard or setCards.
StoreCard* StoreAreas::card(const QString& number) {
  for (StoreCard& c : cards)
    if (c.number.compare(number, Qt::CaseInsensitive) == 0) return &c;
  return nullptr;
}

// A card that an account both issued and redeemed appears once. The pointers last until the card
// list changes.
std::vector<const StoreCard*> StoreAreas::cardsOf(qint64 uid) const {
  std::vector<const StoreCard*> out;
  for (const StoreCard& c : cards)
    if (c.issuer == uid || c.redeemer == uid) out.push_back(&c);
  return out;
}

// The counter moves on just for an entry without an id of its own, and a first entry creates the
// account's list.
void StoreAreas::addHistory(qint64 uid, Json entry) {
  if (!entry.contains("id")) entry["id"] = nextId++;
  if (!entry.contains("created")) entry["created"] = ss(AccountStore::timeText(now()));
  history[uid].push_back(std::move(entry));
}

// Call this before reading or raising the counters, or counts from an earlier day still stand. A
// new store has a null date, so the first call sets the day. The test is for a different date, not
// a later one, so a clock set back also clears them.
void StoreAreas::rollCheckinDay() {
  const QDate today = now().toUTC().date();
  if (today == checkinDay) return;
  checkinDay = today;
  deviceCheckins.clear();
  userCheckins.clear();
}

// With `replace` false the lists are added to what the account has; keys missing from `spec` add
// nothing.
void setAccountLists(BackendState& state, Account& account, const Json& spec, bool replace) {
  StoreAreas& s = state.store;
  const qint64 uid = account.uid;
  if (replace) {
    std::erase_if(s.couponCopies, [uid](const CouponCopy& c) { return c.uid == uid; });
    // A card shared by two accounts goes for both: if uid 3 issued it and uid 7 redeemed it,
    // replacing either one's lists removes it. The agent record is not part of this clearing and
    // changes through the "agent" key.
    std::erase_if(s.cards,
                  [uid](const StoreCard& c) { return c.issuer == uid || c.redeemer == uid; });
    s.history.erase(uid);
  }
  if (spec.contains("agent")) {
    if (spec["agent"].is_null())
      s.agents.erase(uid);
    else
      s.agents[uid] = agentFromSetting(s, account, spec["agent"]);
  }
  for (const Json& c : spec.value("coupons", Json::array())) {
    // A coupon may be a bare code or an object; the bare form gives an unused copy.
    const QString code = c.is_string() ? qs(c.get<std::string>()) : textSetting(c, "code");
    if (!s.coupon(code)) refuse(QStringLiteral("no coupon %1 in the catalogue").arg(code));
    // Listing a code twice is allowed and gives two copies, each with its own used time.
    s.couponCopies.push_back(CouponCopy{
        uid, code,
        c.is_object() ? timeSetting(c.value("used_time", Json()), s.now()) : std::nullopt});
  }
  // Each card is stored before the next is parsed, so a number repeated within the list is
  // refused.
  for (const Json& c : spec.value("credits", Json::array()))
    s.cards.push_back(cardFromSetting(state, c, uid));
  for (const Json& h : spec.value("history", Json::array())) {
    if (!h.is_object()) refuse(QStringLiteral("a history entry is an object"));
    Json entry = h;
    // The setting is turned into wire text here, because addHistory leaves a "created" that is
    // present alone and stamps entries that lack one.
    if (entry.contains("created"))
      entry["created"] = timeOrNull(timeSetting(entry["created"], s.now()));
    if (entry.contains("desc")) entry["desc"] = languageText(entry["desc"]);
    s.addHistory(uid, std::move(entry));
  }
}

void loadStoreAreas(BackendState& state, const Json& config) {
  StoreAreas& s = state.store;
  // The clock is carried over the reset; a fresh StoreAreas would bring back the system clock and
  // undo a replacement.
  auto now = std::move(s.now);
  s = StoreAreas{};
  s.now = std::move(now);

  const Json store = config.value("store", Json::object());
  s.expireMinutes = countSetting(store, "order_expire_minutes", 15);
  s.maxOpenOrders = countSetting(store, "max_open_orders", 5);
  s.usdtRate = countSetting(store, "usdt_rate", 720);
  // countSetting lets 0 through, so the rate needs this extra check.
  if (s.usdtRate <= 0) refuse(QStringLiteral("usdt_rate must be above 0"));
  s.cardDays = countSetting(store, "card_days", 365);
  const Json methods = store.value("methods", Json::object());
  for (auto it = methods.begin(); it != methods.end(); ++it) {
    // A value that is not text becomes an empty kind and is refused by the same test as an unknown
    // one.
    const QString kind = it->is_string() ? qs(it->get<std::string>()) : QString();
    if (kind != QLatin1String("web") && kind != QLatin1String("qrcode") &&
        kind != QLatin1String("usdt"))
      refuse(QStringLiteral("payment method %1 is web, qrcode or usdt").arg(qs(it.key())));
    s.methods.insert(qs(it.key()), kind);
  }

  // Has to run before the users' lists below, which refuse a coupon code that the catalogue lacks.
  setCoupons(s, config.value("coupons", Json::array()), true);

  const Json rewards = config.value("rewards", Json::object());
  const Json checkin = rewards.value("checkin", Json::object());
  s.checkinLimit = countSetting(checkin, "limit", 1);
  s.checkinMinutes = countSetting(checkin, "minutes", 1440);
  // The setting is in whole points and the field in tenths, so 100 becomes 1000. Widening before
  // the multiplication keeps a large setting from overflowing int.
  s.agentMinScore = qint64(countSetting(rewards, "agent_min_points", 100)) * 10;
  s.walletPattern = textSetting(rewards, "usdt_address_pattern");
  setWithdrawalOptions(s, rewards.value("withdrawal_options", Json::array()));
  // These cards have no issuer unless they name one.
  for (const Json& c : rewards.value("cards", Json::array()))
    s.cards.push_back(cardFromSetting(state, c, 0));

  static const char* kListKeys[] = {"agent", "coupons", "credits", "history"};
  // Goes through the configured users again for their store lists; the accounts themselves must
  // already be in state.accounts. Users with none of the four keys are passed over.
  for (const Json& u : config.value("accounts", Json::object()).value("users", Json::array())) {
    if (std::none_of(std::begin(kListKeys), std::end(kListKeys),
                     [&](const char* k) { return u.contains(k); }))
      continue;
    // The login to look up is the name, else the email, else the phone.
    const QString name = textSetting(u, "name", textSetting(u, "email", textSetting(u, "phone")));
    // `replace` must be false here: true would erase cards loaded just above, or by an earlier
    // user, that name this account as issuer or redeemer. A user that findLogin does not find is
    // skipped without an error.
    if (Account* a = state.accounts.findLogin(name, {})) setAccountLists(state, *a, u, false);
  }
}

// The plan comes in resolved, so unlike cardFromSetting this has nothing to refuse. The reference
// points into the vector and is good until the next change to the cards.
StoreCard& issueCard(BackendState& state, qint64 issuer, const CataloguePlan& plan) {
  StoreAreas& s = state.store;
  StoreCard c;
  c.number = newCardNumber(s);
  c.pid = plan.pid;
  c.planName = plan.name;
  c.state = QStringLiteral("enable");
  c.issuer = issuer;
  c.time = s.now();
  c.expiration = c.time.addDays(s.cardDays);
  s.cards.push_back(std::move(c));
  return s.cards.back();
}

void setCards(BackendState& state, const Json& cards, bool replace) {
  if (!cards.is_array()) refuse(QStringLiteral("cards must be a list"));
  // Clearing before parsing lets the new list reuse the numbers of the cards it replaces, which
  // cardFromSetting would otherwise refuse as existing.
  if (replace) state.store.cards.clear();
  for (const Json& c : cards) state.store.cards.push_back(cardFromSetting(state, c, 0));
}

// Changes just the parts the body names. Status is handled first, so one body can create a record
// and set its wallet; a null status together with an email is refused, since the record is gone by
// then.
void setAgent(BackendState& state, Account& account, const Json& body) {
  StoreAreas& s = state.store;
  if (body.contains("status") && body["status"].is_null()) {
    s.agents.erase(account.uid);
  } else if (body.contains("status")) {
    const QString status = textSetting(body, "status");
    if (status != QLatin1String("in_review") && status != QLatin1String("active"))
      refuse(QStringLiteral("an agent is \"in_review\" or \"active\""));
    // try_emplace leaves an existing record as it is, so a status change keeps its id, email and
    // wallet; a new one gets an id and the account's email.
    auto [agent, added] = s.agents.try_emplace(account.uid);
    if (added) {
      agent->second.id = s.nextId++;
      agent->second.email = account.email;
    }
    agent->second.status = status;
    // The first activation time is kept when an agent goes back to review and becomes active
    // again.
    if (status == QLatin1String("active") && !agent->second.activated)
      agent->second.activated = s.now();
  }
  if (body.contains("email") || body.contains("usdt_wallet_address")) {
    auto agent = s.agents.find(account.uid);
    if (agent == s.agents.end()) refuse(QStringLiteral("the account has no agent record"));
    // The present values serve as defaults, so a body with one of the two keys leaves the other
    // field alone.
    agent->second.email = textSetting(body, "email", agent->second.email);
    agent->second.wallet = textSetting(body, "usdt_wallet_address", agent->second.wallet);
  }
  // This mark is kept apart from the agent records, so it works for an account without one. Null
  // counts as false and removes it.
  if (body.contains("not_qualified")) {
    if (flagSetting(body, "not_qualified", false))
      s.notQualified.insert(account.uid);
    else
      s.notQualified.remove(account.uid);
  }
}

void setCoupons(StoreAreas& store, const Json& coupons, bool replace) {
  if (!coupons.is_array()) refuse(QStringLiteral("coupons must be a list"));
  if (replace) store.coupons.clear();
  // Holds the codes of this call, to tell a repeat within the list, which is refused, from a match
  // with the catalogue, which is an update.
  QStringList given;
  for (const Json& c : coupons) {
    CouponSpec coupon = CouponSpec::fromSetting(c);
    if (given.contains(coupon.code))
      refuse(QStringLiteral("coupon %1 is given twice").arg(coupon.code));
    given << coupon.code;
    // An update keeps the coupon's place: a catalogue of A, B given B, C without `replace` ends as
    // A, new B, C. Copies held by accounts refer to coupons by code and are not touched.
    auto same = std::find_if(store.coupons.begin(), store.coupons.end(),
                             [&](const CouponSpec& k) { return k.code == coupon.code; });
    if (same != store.coupons.end())
      *same = std::move(coupon);
    else
      store.coupons.push_back(std::move(coupon));
  }
}

void setWithdrawalOptions(StoreAreas& store, const Json& options) {
  if (!options.is_array()) refuse(QStringLiteral("options must be a list"));
  // Parsing into a local list means a throw on a later option happens before the store is changed.
  std::vector<WithdrawalOption> parsed;
  for (const Json& o : options) parsed.push_back(optionFromSetting(o));
  store.withdrawalOptions = std::move(parsed);
}

void fillPagesLinks(BackendState& state) {
  // Until the address is known the placeholders stay in place, so a later call can still fill
  // them.
  if (state.pagesUrl.isEmpty()) return;
  for (auto& value : state.configKeys)
    if (value.is_string()) {
      // The text is replaced in the configuration itself, so once filled a value no longer follows
      // a change of pagesUrl. Strings nested inside objects or lists are not searched.
      QString text = qs(value.get<std::string>());
      if (text.contains(QLatin1String("{{pages}}")))
        value = ss(text.replace(QLatin1String("{{pages}}"), state.pagesUrl));
    }
}

// Gathers the state for inspection and changes nothing. Payments come out in order of their order
// id, the map's key, not by time.
Json describeStore(const BackendState& state) {
  const StoreAreas& s = state.store;
  Json payments = Json::array();
  for (const auto& [oid, p] : s.payments)
    payments.push_back(Json{{"oid", ss(oid)},
                            {"method", ss(p.method)},
                            {"kind", ss(p.kind)},
                            {"amount", p.amount},
                            {"created", ss(AccountStore::timeText(p.created))},
                            {"pay_by", ss(AccountStore::timeText(p.payBy))},
                            {"payurl", ss(p.payUrl)},
                            {"coupons", textList(p.coupons)},
                            {"extra_minutes", p.extraMinutes}});
  Json coupons = Json::array();
  for (const CouponSpec& c : s.coupons) {
    Json j = c.wire();
    j["active"] = c.active;
    j["usage_limit"] = c.usageLimit;
    j["per_user_limit"] = c.perUserLimit;
    // Counts the used copies across accounts: three copies given and two used make 2.
    j["uses"] = std::count_if(s.couponCopies.begin(), s.couponCopies.end(),
                              [&](const CouponCopy& k) { return k.code == c.code && k.used; });
    coupons.push_back(std::move(j));
  }
  Json copies = Json::array();
  for (const CouponCopy& c : s.couponCopies)
    copies.push_back(Json{{"uid", c.uid}, {"code", ss(c.code)}, {"used_time", timeOrNull(c.used)}});
  Json cards = Json::array();
  for (const StoreCard& c : s.cards) cards.push_back(c.wire());
  Json agents = Json::array();
  for (const auto& [uid, a] : s.agents) agents.push_back(a.wire(uid));
  Json notQualified = Json::array();
  for (qint64 uid : s.notQualified) notQualified.push_back(uid);
  Json history = Json::object();
  // JSON object keys are text, so uid 7 becomes "7".
  for (const auto& [uid, entries] : s.history) history[std::to_string(uid)] = entries;
  Json options = Json::array();
  for (const WithdrawalOption& o : s.withdrawalOptions) options.push_back(o.wire());
  // The counters are shown as stored, without rolling the day over, so read them together with
  // "day", which may be an earlier date.
  Json devices = Json::object(), users = Json::object();
  for (auto it = s.deviceCheckins.cbegin(); it != s.deviceCheckins.cend(); ++it)
    devices[ss(it.key())] = it.value();
  for (auto it = s.userCheckins.cbegin(); it != s.userCheckins.cend(); ++it)
    users[std::to_string(it.key())] = it.value();
  return Json{{"payments", payments},
              {"coupons", coupons},
              {"coupon_copies", copies},
              {"cards", cards},
              {"agents", agents},
              {"not_qualified", notQualified},
              {"history", history},
              {"withdrawal_options", options},
              {"checkin",
               {{"day", ss(s.checkinDay.toString(Qt::ISODate))},
                {"limit", s.checkinLimit},
                {"minutes", s.checkinMinutes},
                {"devices", devices},
                {"users", users}}},
              {"quote_dynamic", s.quoteDynamic}};
}

}  // namespace devstack
