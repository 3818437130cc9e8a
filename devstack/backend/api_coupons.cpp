// Coupon validation: "/api/v3/coupons/validate" (legacy "/api/v2/coupons/validate") with
// "pid", "currency" (none: rmb), "link" (the devices above the plan's own, as the pay call
// takes it) and "coupons". The discount and the extra time come from the backend's own price
// and rules (coupons.h); the pay call checks the codes again. The answer: "applied_coupons",
// "extra_time" (the minutes the coupons give), "final_time" (the order's minutes with them),
// "discount_amounts" and "final_prices" ({"rmb": hundredths}). Refusals carry
// "invalid_coupons" [{"code"}], with "minimum_order_amount": {"rmb": whole units} for "below
// minimum order amount"; a plan the catalogue does not sell for money is "not found pid", a
// device count out of range or another currency "invalid input".

#include "coupons.h"
#include "store_routes.h"

namespace devstack {

namespace {

ApiReply validate(BackendState& state, const ApiRequest& request) {
  Account* account = nullptr;
  if (auto refused = sessionOf(state, request, account)) return *refused;
  const Json& p = request.params;
  const CataloguePlan* plan = state.accounts.plan(textOf(p, "pid"));
  if (!plan || plan->isPointsPlan()) return ApiReply::refusal(QStringLiteral("not found pid"));
  const std::optional<qint64> devices = orderDevices(state, *plan, p);
  if (!devices) return ApiReply::refusal(QStringLiteral("invalid input"));

  const CouponOutcome c =
      applyCoupons(state, *account, *plan, *devices, couponCodes(p.value("coupons", Json())));
  if (!c.reason.isEmpty()) {
    ApiReply reply = ApiReply::refusal(c.reason);
    reply.data["invalid_coupons"] = c.invalid;
    return reply;
  }
  Json applied = Json::array();
  for (const CouponSpec* coupon : c.applied) applied.push_back(coupon->wire());
  return ApiReply::ok(Json{{"status", "ok"},
                           {"applied_coupons", applied},
                           {"extra_time", c.couponMinutes},
                           {"final_time", c.finalMinutes},
                           {"discount_amounts", {{"rmb", c.base - c.final}}},
                           {"final_prices", {{"rmb", c.final}}}});
}

}  // namespace

void addCouponRoutes(Router& router, BackendState& state) {
  addAreaRoute(router, state, "/api/v3/coupons/validate", "/api/v2/coupons/validate", validate);
}

}  // namespace devstack
