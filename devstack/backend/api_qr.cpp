// QR sign-in (qr_store.h holds the state machine), on paths that are the same in every mode:
//
//   /api/v3/user/qr/generate       "mode" ("device" or "account" with "token"), device facts
//                                   -> {"qr_token", "expires_in"}
//   /api/v3/user/qr/status         "qr_token", "role" ("issuer" with "token"), or "token" of a
//                                   device that scans a device QR -> {"qr_status", "qr_device",
//                                   "expires_in", "link_required" and "tokens" once confirmed}
//   /api/v3/user/qr/login-request  "qr_token", device facts (an account QR) -> {"status": "ok"}
//   /api/v3/user/qr/confirm        "qr_token", "token", "action" ("approve", "reject"; none
//                                   approves) -> {"qr_device"}
//
// and the QR sign-in itself on the sign-in paths: "login_method" "qr" with "qr_token" (and
// "tid"). The device is always the request's common "device"; accounts always come from login
// tokens, never from a name or uid the request carries. Refusals: "invalid token", "invalid
// user", "invalid request", "expired qr token", "already confirmed qr token", "already scanned
// qr token", "unconfirmed qr token", "unscanned qr token", "qr token bound to another device",
// "invalid qr login mode", "not active user", "suspicious activity", "invalid link" (with the
// account's "tokens"), or the refusal control's text.

#include "account_areas.h"
#include "account_routes.h"
#include "routes.h"
#include "state.h"

namespace devstack {

namespace {

ApiReply answer(const QrResult& r) {
  if (r.refusal.isEmpty()) return ApiReply::ok(r.data);
  ApiReply reply = ApiReply::refusal(r.refusal);
  reply.data.update(r.extra);
  return reply;
}

ApiReply generate(BackendState& state, const ApiRequest& request) {
  const Json& p = request.params;
  return answer(state.accountAreas.qr.generate(textOf(p, "mode"), textOf(p, "token"),
                                               QrDevice::of(p), state.accountAreas.now()));
}

ApiReply status(BackendState& state, const ApiRequest& request) {
  const Json& p = request.params;
  return answer(state.accountAreas.qr.status(textOf(p, "qr_token"), textOf(p, "role"),
                                             textOf(p, "token"), QrDevice::of(p),
                                             state.accountAreas.now()));
}

ApiReply loginRequest(BackendState& state, const ApiRequest& request) {
  const Json& p = request.params;
  return answer(state.accountAreas.qr.loginRequest(textOf(p, "qr_token"), QrDevice::of(p),
                                                   state.accountAreas.now()));
}

ApiReply confirm(BackendState& state, const ApiRequest& request) {
  const Json& p = request.params;
  return answer(state.accountAreas.qr.confirm(textOf(p, "qr_token"), textOf(p, "token"),
                                              textOf(p, "action"), state.accountAreas.now()));
}

}  // namespace

bool isQrSignIn(const ApiRequest& request) {
  return textOf(request.params, "login_method") == QLatin1String("qr");
}

ApiReply qrSignIn(BackendState& state, const ApiRequest& request) {
  const Json& p = request.params;
  const DeviceFacts facts{textOf(p, "device"), textOf(p, "platform"), textOf(p, "device_name"),
                          textOf(p, "device_model"), textOf(p, "device_os_version")};
  return answer(state.accountAreas.qr.signIn(textOf(p, "qr_token"), textOf(p, "tid").toLongLong(),
                                             facts, state.accountAreas.now()));
}

void addQrRoutes(Router& router, BackendState& state) {
  addAreaRoute(router, state, "/api/v3/user/qr/generate", nullptr, generate);
  addAreaRoute(router, state, "/api/v3/user/qr/status", nullptr, status);
  addAreaRoute(router, state, "/api/v3/user/qr/login-request", nullptr, loginRequest);
  addAreaRoute(router, state, "/api/v3/user/qr/confirm", nullptr, confirm);
}

}  // namespace devstack
