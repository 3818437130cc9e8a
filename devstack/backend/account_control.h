#pragma once
// The test controls of the account-maintenance areas, on the control endpoint beside the
// others. Every change answers {"ok": true, ...}; a bad request 400 with {"error": text}.
//
//   GET  /control/codes       {"last": the last code sent (?purpose=signup | password_reset |
//                             contact, &account=name or contact) | null, "codes": [...],
//                             "settings"}; each code: "purpose", "account", "code", "contact",
//                             "contact_type", "state", "expires_in", "sends", "wrong_tries"
//   POST /control/codes       {"ttl_s", "send_limit": {"sends", "window_s"}, "tries",
//                             "device_limit" (sign-ups per device), "invitation_codes": [...],
//                             "forget": true (codes, sends and sign-up counts)}
//   POST /control/refusal     {"path": a current API path of these areas, "reason": text | null,
//                             "times": N (else until cleared)} or {"clear": true}
//   GET  /control/qr          {"expires_in", "tokens": [{"qr_token", "mode", "state", ...}]}
//   POST /control/qr          {"expires_in": N} for new QRs, or the second device:
//                             {"action": "scan" | "login-request" | "approve" | "reject" |
//                             "expire", "qr_token" (else the latest, of "mode" when given),
//                             "account" (the signed-in device's account; default the QR's
//                             issuer or scanner, else the demo account), "device": {facts}}
//   POST /control/contacts    {"masked": [names], "rate_limit": {"requests", "window_s"},
//                             "link": {"device", "accounts": [names]}, "forget": true}
//   GET  /control/web-logo    the sites table
//   POST /control/web-logo    {"sites": {host: {"image", "width", "height", "noise_rows",
//                             "delay_ms"} | null}}

class QHttpServer;

namespace devstack {

class BackendStack;

void addAccountAreaControls(QHttpServer& server, BackendStack& stack);

}  // namespace devstack
