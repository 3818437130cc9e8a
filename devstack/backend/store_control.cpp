/*
 * Registers the control endpoint's routes that read and change the store, orders and plans while
 * the backend runs. A handler typically parses the body, finds the order or account it names,
 * applies the change and answers with JSON. Refusals from the helpers are thrown as exceptions and
 * leave through the guarded() wrapper around the handler. Changes with several steps either run
 * inside atomically(), which puts the store back on an exception, or build their result aside and
 * install it at the end.
 */
#include "store_control.h"

#include "control_helpers.h"
#include "orders.h"
#include "stack.h"

#include <stdexcept>

namespace devstack {

using namespace control;

namespace {

using Method = QHttpServerRequest::Method;

// Never returns, so callers may use a pointer or value right after the check that led here.
[[noreturn]] void refuse(const QString& text) { throw std::invalid_argument(text.toStdString()); }

Json objectBody(const QHttpServerRequest& request) {
  const Json body = bodyOf(request);
  if (!body.is_object()) refuse(QStringLiteral("the body must be a JSON object"));
  return body;
}

// The reference points into the account store, so changes made through it are changes to the
// stored order itself.
Order& orderNamed(BackendState& state, const Json& body) {
  Order* order = state.accounts.findOrder(textOf(body, "oid"));
  if (!order) refuse(QStringLiteral("no order %1").arg(textOf(body, "oid")));
  return *order;
}

// A change of a "paying" order, refused for an order in another state.
QHttpServerResponse changeOrder(BackendState& state, const QHttpServerRequest& request,
                                bool (*change)(BackendState&, Order&)) {
  // `change` does the state test itself: false means it declined, and the text then names the
  // state the order is in. The same path serves paying and expiring.
  Order& order = orderNamed(state, objectBody(request));
  if (!change(state, order))
    return bad(QStringLiteral("order %1 is %2, not paying").arg(order.oid, order.state));
  return json(Json{{"ok", true}, {"order", AccountStore::accessJson(order)}});
}

// The key must be present, since a const JSON object can't be indexed by a missing one; callers
// check contains() first. Zero passes, while -1, "3" and 2.0 are refused.
int countOf(const Json& body, const char* key) {
  if (!body[key].is_number_integer() || body[key].get<qint64>() < 0)
    refuse(QStringLiteral("%1 is a whole number, not negative").arg(QLatin1String(key)));
  return body[key].get<int>();
}

// A change of the store's lists that fails leaves them as they were.
template <typename Change>
QHttpServerResponse atomically(StoreAreas& store, Change change) {
  // The whole store is copied before the change, and any exception restores it. Only the store is
  // covered: what `change` does to accounts or other parts of the state stays done.
  StoreAreas saved = store;
  try {
    return change();
  } catch (...) {
    store = std::move(saved);
    // Rethrown unchanged, so the caller still answers with the original reason.
    throw;
  }
}

// Fields absent from the body keep their present values. The fields are applied one by one, so a
// bad later one throws after earlier ones are written; the caller has to run this inside
// atomically().
void setCheckin(BackendState& state, Account& account, const Json& body) {
  StoreAreas& s = state.store;
  // Done before the counters are written, so that a day change still due is settled ahead of the
  // new values and not after them.
  s.rollCheckinDay();
  CheckinRule& rule = s.checkinRules[account.uid];
  // Three cases: no "limit" leaves the rule alone, null clears its own limit, and a number such as
  // 3 sets it.
  if (body.contains("limit"))
    rule.limit =
        body["limit"].is_null() ? std::nullopt : std::optional<int>(countOf(body, "limit"));
  if (body.contains("applies")) rule.applies = body["applies"].get<bool>();
  if (body.contains("next_available"))
    rule.nextAvailable = timeSetting(body["next_available"], s.now());
  if (body.contains("user_count")) s.userCheckins[account.uid] = countOf(body, "user_count");
  if (body.contains("device_count")) {
    const int n = countOf(body, "device_count");
    // A named device is set whether or not the account has a login on it. Without a name the count
    // goes to the device of each login token, so an account with no tokens changes no counter.
    if (const QString device = textOf(body, "device"); !device.isEmpty())
      s.deviceCheckins[device] = n;
    else
      for (const LoginToken& t : account.tokens) s.deviceCheckins[t.device] = n;
  }
}

// The new list is built aside and handed over in the last step, so a refusal on any plan leaves
// the catalogue as it was. With A and B in the catalogue, sending B and C gives A, new B, C; with
// "replace" it gives B, C.
void setPlans(AccountStore& accounts, const Json& body) {
  if (!body.contains("plans") || !body["plans"].is_array())
    refuse(QStringLiteral("plans must be a list"));
  std::vector<CataloguePlan> plans;
  if (!body.value("replace", false)) plans = accounts.plans();
  std::vector<QString> given;
  for (const Json& spec : body["plans"]) {
    CataloguePlan plan = CataloguePlan::fromSetting(spec);
    // Checked against this request's own pids, not the catalogue: a pid already in the catalogue
    // is a replacement, the same pid twice in one body is an error.
    if (std::find(given.begin(), given.end(), plan.pid) != given.end())
      refuse(QStringLiteral("plan %1 is given twice").arg(plan.pid));
    given.push_back(plan.pid);
    auto same = std::find_if(plans.begin(), plans.end(),
                             [&](const CataloguePlan& p) { return p.pid == plan.pid; });
    // Replacing in place keeps the plan's position in the catalogue; new plans go to the end.
    // `plan` is moved from here, so its pid must be read before this.
    if (same != plans.end())
      *same = std::move(plan);
    else
      plans.push_back(std::move(plan));
  }
  accounts.setPlans(std::move(plans));
}

}  // namespace

// The handlers hold the stack's state by reference, so the stack must outlive the server's use of
// these routes.
void addStoreControls(QHttpServer& server, BackendStack& stack) {
  BackendState& state = stack.state();

  server.route(QStringLiteral("/control/store"), Method::Get,
               guarded([&state](const QHttpServerRequest&) { return json(describeStore(state)); }));
  server.route(QStringLiteral("/control/orders/pay"), Method::Post,
               guarded([&state](const QHttpServerRequest& request) {
                 return changeOrder(state, request, markPaid);
               }));
  server.route(QStringLiteral("/control/orders/expire"), Method::Post,
               guarded([&state](const QHttpServerRequest& request) {
                 return changeOrder(state, request, expireOrder);
               }));
  // Account actions of the store: registered before the accounts actions of control.cpp, so
  // these are found first.
  server.route(QStringLiteral("/control/accounts/lists"), Method::Post,
               guarded([&state](const QHttpServerRequest& request) {
                 // The body and the account are resolved before atomically(), so an unknown
                 // account is refused without copying the store.
                 const Json body = objectBody(request);
                 Account& account = state.accounts.accountNamed(body);
                 return atomically(state.store, [&] {
                   setAccountLists(state, account, body, body.value("replace", false));
                   return json(Json{{"ok", true}, {"uid", account.uid}});
                 });
               }));
  server.route(QStringLiteral("/control/accounts/checkin"), Method::Post,
               guarded([&state](const QHttpServerRequest& request) {
                 const Json body = objectBody(request);
                 Account& account = state.accounts.accountNamed(body);
                 return atomically(state.store, [&] {
                   setCheckin(state, account, body);
                   return json(Json{{"ok", true}, {"uid", account.uid}});
                 });
               }));
  server.route(QStringLiteral("/control/accounts/agent"), Method::Post,
               guarded([&state](const QHttpServerRequest& request) {
                 const Json body = objectBody(request);
                 Account& account = state.accounts.accountNamed(body);
                 return atomically(state.store, [&] {
                   setAgent(state, account, body);
                   return json(Json{{"ok", true}, {"uid", account.uid}});
                 });
               }));
  server.route(QStringLiteral("/control/credits"), Method::Post,
               guarded([&state](const QHttpServerRequest& request) {
                 const Json body = objectBody(request);
                 return atomically(state.store, [&] {
                   // "replace" defaults to true here, unlike for lists, coupons and plans: a body
                   // with only "cards" replaces the cards. Missing "cards" are passed on as null.
                   setCards(state, body.value("cards", Json()), body.value("replace", true));
                   return json(Json{{"ok", true}});
                 });
               }));
  server.route(QStringLiteral("/control/withdrawal-options"), Method::Post,
               guarded([&state](const QHttpServerRequest& request) {
                 setWithdrawalOptions(state.store, objectBody(request).value("options", Json()));
                 return json(Json{{"ok", true}});
               }));
  server.route(QStringLiteral("/control/coupons"), Method::Post,
               guarded([&state](const QHttpServerRequest& request) {
                 const Json body = objectBody(request);
                 return atomically(state.store, [&] {
                   setCoupons(state.store, body.value("coupons", Json()),
                              body.value("replace", false));
                   return json(Json{{"ok", true}});
                 });
               }));
  server.route(QStringLiteral("/control/quote"), Method::Post,
               guarded([&state](const QHttpServerRequest& request) {
                 const Json body = objectBody(request);
                 // contains() has to come first, as `body` is const and a missing key can't be
                 // indexed. An explicit null is accepted and stored as a setting of its own.
                 if (!body.contains("dynamic") ||
                     !(body["dynamic"].is_null() || body["dynamic"].is_string()))
                   return bad(QStringLiteral("dynamic is a text or null"));
                 state.store.quoteDynamic = body["dynamic"];
                 return json(Json{{"ok", true}, {"dynamic", state.store.quoteDynamic}});
               }));
  server.route(QStringLiteral("/control/plans"), Method::Post,
               guarded([&state](const QHttpServerRequest& request) {
                 setPlans(state.accounts, objectBody(request));
                 // The answer lists the whole resulting catalogue, including plans the request
                 // didn't mention.
                 Json plans = Json::array();
                 for (const CataloguePlan& p : state.accounts.plans()) plans.push_back(p.entry());
                 return json(Json{{"ok", true}, {"plans", plans}});
               }));
}

}  // namespace devstack
