#pragma once
// What the two files of account paths share: each handler of the account store is added under
// its current path and its legacy twin.

#include "accounts.h"
#include "router.h"
#include "state.h"

namespace devstack {

using StoreHandler = ApiReply (*)(AccountStore&, const ApiRequest&);

inline void addTwinRoutes(Router& router, AccountStore& store, const char* current,
                          const char* legacy, StoreHandler handler) {
  const Router::Handler h = [&store, handler](const ApiRequest& request) {
    return handler(store, request);
  };
  router.add(QLatin1String(current), h);
  router.add(QLatin1String(legacy), h);
}

// Owned plans and the order calls (api_plans.cpp).
void addPlanRoutes(Router& router, BackendState& state);

// The QR sign-in on the sign-in paths ("login_method" "qr"; api_qr.cpp).
bool isQrSignIn(const ApiRequest& request);
ApiReply qrSignIn(BackendState& state, const ApiRequest& request);

}  // namespace devstack
