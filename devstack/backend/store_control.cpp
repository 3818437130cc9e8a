#include "store_control.h"

#include "control_helpers.h"
#include "orders.h"
#include "stack.h"

#include <stdexcept>

namespace devstack {

using namespace control;

namespace {

using Method = QHttpServerRequest::Method;

[[noreturn]] void refuse(const QString& text) { throw std::invalid_argument(text.toStdString()); }

Json objectBody(const QHttpServerRequest& request) {
  const Json body = bodyOf(request);
  if (!body.is_object()) refuse(QStringLiteral("the body must be a JSON object"));
  return body;
}

Order& orderNamed(BackendState& state, const Json& body) {
  Order* order = state.accounts.findOrder(textOf(body, "oid"));
  if (!order) refuse(QStringLiteral("no order %1").arg(textOf(body, "oid")));
  return *order;
}

// A change of a "paying" order, refused for an order in another state.
QHttpServerResponse changeOrder(BackendState& state, const QHttpServerRequest& request,
                                bool (*change)(BackendState&, Order&)) {
  Order& order = orderNamed(state, objectBody(request));
  if (!change(state, order))
    return bad(QStringLiteral("order %1 is %2, not paying").arg(order.oid, order.state));
  return json(Json{{"ok", true}, {"order", AccountStore::accessJson(order)}});
}

void setPlans(AccountStore& accounts, const Json& body) {
  if (!body.contains("plans") || !body["plans"].is_array())
    refuse(QStringLiteral("plans must be a list"));
  std::vector<CataloguePlan> plans;
  if (!body.value("replace", false)) plans = accounts.plans();
  std::vector<QString> given;
  for (const Json& spec : body["plans"]) {
    CataloguePlan plan = CataloguePlan::fromSetting(spec);
    if (std::find(given.begin(), given.end(), plan.pid) != given.end())
      refuse(QStringLiteral("plan %1 is given twice").arg(plan.pid));
    given.push_back(plan.pid);
    auto same = std::find_if(plans.begin(), plans.end(),
                             [&](const CataloguePlan& p) { return p.pid == plan.pid; });
    if (same != plans.end())
      *same = std::move(plan);
    else
      plans.push_back(std::move(plan));
  }
  accounts.setPlans(std::move(plans));
}

}  // namespace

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
  server.route(QStringLiteral("/control/plans"), Method::Post,
               guarded([&state](const QHttpServerRequest& request) {
                 setPlans(state.accounts, objectBody(request));
                 Json plans = Json::array();
                 for (const CataloguePlan& p : state.accounts.plans()) plans.push_back(p.entry());
                 return json(Json{{"ok", true}, {"plans", plans}});
               }));
}

}  // namespace devstack
