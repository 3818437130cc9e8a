#pragma once
// What the files of store and account-centre paths share. Their routes go through
// `addAreaRoute` (account_areas.h), so the refusal control reaches them. Each call resolves the
// user from "token" (refused "invalid token" or "invalid user" as the user calls are) and touches
// only that user's orders, coupons, cards and lists; a record of another user is "not found", like
// one that does not exist.

#include "account_areas.h"
#include "json.h"
#include "router.h"
#include "state.h"

#include <optional>

namespace devstack {

// A remote configuration value read as a whole number, so the backend enforces what the
// client is told ("max_extra_devices", "plan_upgrade_min_amount").
qint64 configNumber(const BackendState& state, const char* key, qint64 fallback);
// The devices of an order: the plan's own and the request's "link" above them. None for a
// "link" that is not a whole number from 0 to "max_extra_devices", or a "currency" other than
// rmb (none, "rmb" or "cny").
std::optional<qint64> orderDevices(const BackendState& state, const CataloguePlan& plan,
                                   const Json& params);
// The account of the request's token, or the refusal to answer.
std::optional<ApiReply> sessionOf(BackendState& state, const ApiRequest& request,
                                  Account*& account);
// A points amount in tenths as the history shows it: "+12", "-199.9".
QString pointsText(qint64 tenths);

void addCatalogueRoutes(Router& router, BackendState& state);  // api_store.cpp
void addCouponRoutes(Router& router, BackendState& state);     // api_coupons.cpp
void addListRoutes(Router& router, BackendState& state);       // api_lists.cpp
void addCheckinRoutes(Router& router, BackendState& state);    // api_checkin.cpp
void addRewardRoutes(Router& router, BackendState& state);     // api_rewards.cpp

}  // namespace devstack
