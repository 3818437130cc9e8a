#pragma once
// The test controls of the store and the account centre, on the control endpoint beside the
// others. Every change answers {"ok": true, ...}; a bad request 400 with {"error": text}.
//
//   GET  /control/store            payments (with their gateway addresses), coupons with their
//                                  uses, coupon copies, cards, agents, histories, withdrawal
//                                  options, check-in counters, the quote's "dynamic"
//   POST /control/orders/pay       {"oid"}: a "paying" order is paid now
//   POST /control/orders/expire    {"oid"}: a "paying" order's payment window closes
//   POST /control/plans            {"plans": [...], "replace": bool}: the catalogue replaced, or
//                                  its plans of the same pid replaced and new ones added
// The store's paths take the refusal control of account_control.h (by their current path).

class QHttpServer;

namespace devstack {

class BackendStack;

void addStoreControls(QHttpServer& server, BackendStack& stack);

}  // namespace devstack
