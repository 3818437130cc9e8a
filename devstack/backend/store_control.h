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
//   POST /control/accounts/lists   {"account" | "uid", "agent": {...} | null, "coupons", "credits",
//                                  "history", "not_qualified", "replace"} (store_state.h)
//   POST /control/accounts/checkin {"account" | "uid", "device_count" (with "device", else
//                                  every device of the account), "user_count", "limit" (null:
//                                  the configured one), "applies", "next_available" (a time)}
//   POST /control/withdrawal-options {"options": [{"id", "points", "amount", "currency"}]}
//   POST /control/accounts/agent   {"account" | "uid", "status": "in_review" | "active" | null
//                                  (removes the record), "email", "usdt_wallet_address",
//                                  "not_qualified"}
//   POST /control/credits          {"cards": [...], "replace" (default true)}: the store cards
//   POST /control/coupons          {"coupons": [...], "replace"}: the catalogue replaced, or
//                                  its coupons of the same code replaced and new ones added
//   POST /control/quote            {"dynamic": "true" | "false" | null}: the upgrade quote's
//                                  "dynamic" (null: left out)
// The store's paths take the refusal control of account_control.h (by their current path).

class QHttpServer;

namespace devstack {

class BackendStack;

void addStoreControls(QHttpServer& server, BackendStack& stack);

}  // namespace devstack
