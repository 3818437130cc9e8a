// The account centre's lists, each the token's user's own: the agent record
// ("/api/v3/user/agent/status"; "not active agent" without one), the store cards the user
// issued or redeemed ("/api/v3/store_credit/get"), the coupons given to the user
// ("/api/v3/user/coupon/get": those not used yet that can still be used, and the used ones),
// the points history ("/api/v3/user/points_history", legacy "/api/app/user/points_history",
// newest first) and the withdrawal options ("/api/v3/user/usdt/withdrawal-options", the same
// for everyone: points whole, amounts in whole units).

#include "store_routes.h"

namespace devstack {

namespace {

ApiReply agentStatus(BackendState& state, const ApiRequest& request) {
  Account* account = nullptr;
  if (auto refused = sessionOf(state, request, account)) return *refused;
  const auto agent = state.store.agents.find(account->uid);
  if (agent == state.store.agents.end())
    return ApiReply::refusal(QStringLiteral("not active agent"));
  return ApiReply::ok(Json{{"status", "ok"}, {"agent", agent->second.wire(account->uid)}});
}

ApiReply storeCredits(BackendState& state, const ApiRequest& request) {
  Account* account = nullptr;
  if (auto refused = sessionOf(state, request, account)) return *refused;
  Json credits = Json::array();
  for (const StoreCard* c : state.store.cardsOf(account->uid)) credits.push_back(c->wire());
  return ApiReply::ok(Json{{"status", "ok"}, {"credits", credits}});
}

ApiReply userCoupons(BackendState& state, const ApiRequest& request) {
  Account* account = nullptr;
  if (auto refused = sessionOf(state, request, account)) return *refused;
  const QDateTime now = state.store.now();
  Json unused = Json::array(), used = Json::array();
  for (const CouponCopy& copy : state.store.couponCopies) {
    const CouponSpec* c = state.store.coupon(copy.code);
    if (copy.uid != account->uid || !c) continue;
    if (copy.used)
      used.push_back(c->wire(copy.used));
    else if (c->active && !(c->end && *c->end <= now))
      unused.push_back(c->wire());
  }
  return ApiReply::ok(Json{{"status", "ok"}, {"unused_coupons", unused}, {"used_coupons", used}});
}

ApiReply pointsHistory(BackendState& state, const ApiRequest& request) {
  Account* account = nullptr;
  if (auto refused = sessionOf(state, request, account)) return *refused;
  Json entries = Json::array();
  if (auto h = state.store.history.find(account->uid); h != state.store.history.end())
    for (auto it = h->second.rbegin(); it != h->second.rend(); ++it) entries.push_back(*it);
  return ApiReply::ok(Json{{"status", "ok"}, {"points_histories", entries}});
}

ApiReply withdrawalOptions(BackendState& state, const ApiRequest& request) {
  Account* account = nullptr;
  if (auto refused = sessionOf(state, request, account)) return *refused;
  Json options = Json::array();
  for (const WithdrawalOption& o : state.store.withdrawalOptions) options.push_back(o.wire());
  return ApiReply::ok(Json{{"status", "ok"}, {"options", options}});
}

}  // namespace

void addListRoutes(Router& router, BackendState& state) {
  addAreaRoute(router, state, "/api/v3/user/agent/status", nullptr, agentStatus);
  addAreaRoute(router, state, "/api/v3/store_credit/get", nullptr, storeCredits);
  addAreaRoute(router, state, "/api/v3/user/coupon/get", nullptr, userCoupons);
  addAreaRoute(router, state, "/api/v3/user/points_history", "/api/app/user/points_history",
               pointsHistory);
  addAreaRoute(router, state, "/api/v3/user/usdt/withdrawal-options", nullptr, withdrawalOptions);
}

}  // namespace devstack
