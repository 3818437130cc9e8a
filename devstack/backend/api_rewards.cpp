// Points, withdrawals, agents and store cards. Each call checks and spends in one step of the
// backend's one event loop, so two calls at once never both spend the same points or redeem the
// same card:
//   "/api/v3/points/redeem" (legacy "/light/dispatch/v2?cmd=exchange"): "pid" of a points plan
//     ("not found pid" for any other), "redeem_method" "plan" (the plan as an enabled order,
//     stacked like a paid one) or "store_credit" (a new card in state "enable", answered as
//     "card" and "cardno"); "not enough score" below the plan's points; history "redeem" or
//     "redeem_sc".
//   "/api/v3/user/usdt/withdraw" ("option_id"): "not active agent", "invalid withdrawal info"
//     (no wallet), "not found" (no such option), "not enough score" (below the option's points
//     x 10), "not qualified" (the account's flag); the points go and the history gets
//     "redeem_usdt" ("pending").
//   "/api/v3/user/agent/apply": a record "in_review", answered as "agent" (a record already
//     there is answered as it is); "not enough score" below `rewards.agent_min_points`.
//   "/api/v3/user/agent/update" ("email", "usdt_wallet_address", kept as sent): "not active
//     agent" (no active record), "invalid withdrawal info" (no e-mail), "invalid usdt address"
//     (a wallet that is not empty and not of `rewards.usdt_address_pattern`).
//   "/api/v3/store_credit/redeem" (legacy "/light/dispatch/v2?cmd=card") ("cardno", any letter
//     case): "not found" for an unknown code, "already used", "invalid card" (expired, or in
//     another state); a card redeems once, and its plan becomes an enabled order.

#include "orders.h"
#include "store_routes.h"

#include <QRegularExpression>

namespace devstack {

namespace {

// The account's agent record when it is active, else none.
AgentRecord* activeAgent(StoreAreas& s, qint64 uid) {
  const auto agent = s.agents.find(uid);
  return agent != s.agents.end() && agent->second.status == QLatin1String("active") ? &agent->second
                                                                                    : nullptr;
}

ApiReply redeemPoints(BackendState& state, const ApiRequest& request) {
  Account* account = nullptr;
  if (auto refused = sessionOf(state, request, account)) return *refused;
  const CataloguePlan* plan = state.accounts.plan(textOf(request.params, "pid"));
  if (!plan || !plan->isPointsPlan()) return ApiReply::refusal(QStringLiteral("not found pid"));
  const QString method = textOf(request.params, "redeem_method");
  const bool card = method == QLatin1String("store_credit");
  if (!card && method != QLatin1String("plan"))
    return ApiReply::refusal(QStringLiteral("invalid input"));
  if (account->score < plan->points) return ApiReply::refusal(QStringLiteral("not enough score"));

  account->score -= plan->points;
  Json entry = {{"type", card ? "redeem_sc" : "redeem"},
                {"points", ss(pointsText(-plan->points))},
                {"desc", Json{{"name", plan->name}}.dump()},
                {"pid", ss(plan->pid)}};
  Json data = {{"status", "ok"}};
  if (card) {
    const StoreCard& c = issueCard(state, account->uid, *plan);
    entry["cardno"] = ss(c.number);
    entry["status"] = ss(c.state);
    data["card"] = c.wire();
    data["cardno"] = ss(c.number);
  } else {
    entry["status"] = "success";
    data["oid"] = ss(grantPlan(state, *account, *plan, 0).oid);
  }
  state.store.addHistory(account->uid, std::move(entry));
  return ApiReply::ok(std::move(data));
}

ApiReply withdraw(BackendState& state, const ApiRequest& request) {
  Account* account = nullptr;
  if (auto refused = sessionOf(state, request, account)) return *refused;
  StoreAreas& s = state.store;
  const AgentRecord* agent = activeAgent(s, account->uid);
  if (!agent) return ApiReply::refusal(QStringLiteral("not active agent"));
  if (agent->wallet.trimmed().isEmpty())
    return ApiReply::refusal(QStringLiteral("invalid withdrawal info"));
  const QString id = textOf(request.params, "option_id");
  const auto option = std::find_if(s.withdrawalOptions.begin(), s.withdrawalOptions.end(),
                                   [&](const WithdrawalOption& o) { return o.id == id; });
  if (option == s.withdrawalOptions.end()) return ApiReply::refusal(QStringLiteral("not found"));
  if (account->score < option->points * 10)
    return ApiReply::refusal(QStringLiteral("not enough score"));
  if (s.notQualified.contains(account->uid))
    return ApiReply::refusal(QStringLiteral("not qualified"));

  account->score -= option->points * 10;
  s.addHistory(account->uid, Json{{"type", "redeem_usdt"},
                                  {"points", ss(pointsText(-option->points * 10))},
                                  {"amount", option->amount},
                                  {"currency", ss(option->currency)},
                                  {"status", "pending"},
                                  {"option_id", ss(option->id)}});
  return ApiReply::ok(Json{{"status", "ok"}, {"option", option->wire()}});
}

ApiReply applyForAgent(BackendState& state, const ApiRequest& request) {
  Account* account = nullptr;
  if (auto refused = sessionOf(state, request, account)) return *refused;
  StoreAreas& s = state.store;
  if (auto known = s.agents.find(account->uid); known != s.agents.end())
    return ApiReply::ok(Json{{"status", "ok"}, {"agent", known->second.wire(account->uid)}});
  if (account->score < s.agentMinScore)
    return ApiReply::refusal(QStringLiteral("not enough score"));
  AgentRecord r;
  r.id = s.nextId++;
  r.email = account->email;
  r.status = QStringLiteral("in_review");
  s.agents[account->uid] = r;
  return ApiReply::ok(Json{{"status", "ok"}, {"agent", r.wire(account->uid)}});
}

ApiReply updateAgent(BackendState& state, const ApiRequest& request) {
  Account* account = nullptr;
  if (auto refused = sessionOf(state, request, account)) return *refused;
  StoreAreas& s = state.store;
  AgentRecord* agent = activeAgent(s, account->uid);
  if (!agent) return ApiReply::refusal(QStringLiteral("not active agent"));
  const QString email = textOf(request.params, "email");
  const QString wallet = textOf(request.params, "usdt_wallet_address");
  if (email.trimmed().isEmpty())
    return ApiReply::refusal(QStringLiteral("invalid withdrawal info"));
  const QRegularExpression pattern(QRegularExpression::anchoredPattern(s.walletPattern));
  if (!wallet.isEmpty() && !pattern.match(wallet).hasMatch())
    return ApiReply::refusal(QStringLiteral("invalid usdt address"));
  agent->email = email;
  agent->wallet = wallet;
  return ApiReply::ok(Json{{"status", "ok"}, {"agent", agent->wire(account->uid)}});
}

ApiReply redeemCard(BackendState& state, const ApiRequest& request) {
  Account* account = nullptr;
  if (auto refused = sessionOf(state, request, account)) return *refused;
  StoreCard* card = state.store.card(textOf(request.params, "cardno"));
  if (!card) return ApiReply::refusal(QStringLiteral("not found"));
  if (card->state == QLatin1String("used"))
    return ApiReply::refusal(QStringLiteral("already used"));
  const QDateTime now = state.store.now();
  const CataloguePlan* plan = state.accounts.plan(card->pid);
  if (card->state != QLatin1String("enable") || (card->expiration && *card->expiration <= now) ||
      !plan)
    return ApiReply::refusal(QStringLiteral("invalid card"));
  card->state = QStringLiteral("used");
  card->redeemTime = now;
  card->redeemer = account->uid;
  const QString oid = grantPlan(state, *account, *plan, 0).oid;
  return ApiReply::ok(Json{{"status", "ok"}, {"card", card->wire()}, {"oid", ss(oid)}});
}

}  // namespace

void addRewardRoutes(Router& router, BackendState& state) {
  addAreaRoute(router, state, "/api/v3/points/redeem", "/light/dispatch/v2?cmd=exchange",
               redeemPoints);
  addAreaRoute(router, state, "/api/v3/user/usdt/withdraw", nullptr, withdraw);
  addAreaRoute(router, state, "/api/v3/user/agent/apply", nullptr, applyForAgent);
  addAreaRoute(router, state, "/api/v3/user/agent/update", nullptr, updateAgent);
  addAreaRoute(router, state, "/api/v3/store_credit/redeem", "/light/dispatch/v2?cmd=card",
               redeemCard);
}

}  // namespace devstack
