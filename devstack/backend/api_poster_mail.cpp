// Poster e-mails: "/api/v3/email/poster" with "token", "to", "pass_type", "redeem_code",
// "sender_name", "message" and "qr_link". A token that names no account is refused with
// "invalid token"; an armed refusal answers its reason (or none); otherwise the mail is recorded
// and answered {"status": "ok"}.

#include "account_areas.h"
#include "poster_mail.h"
#include "routes.h"
#include "state.h"

namespace devstack {

namespace {

ApiReply posterMail(BackendState& state, const ApiRequest& request) {
  const Session s = state.accounts.resolve(textOf(request.params, "token"));
  if (!s.account) return ApiReply::refusal(s.refusal);
  if (state.posterMail.refusal) return ApiReply::refusal(*state.posterMail.refusal);
  Json mail = Json::object();
  mail["account"] = ss(s.account->name);
  for (const char* key : {"to", "pass_type", "redeem_code", "sender_name", "message", "qr_link"})
    if (request.params.contains(key)) mail[key] = request.params[key];
  state.posterMail.mails.push_back(mail);
  return ApiReply::ok(Json{{"status", "ok"}});
}

}  // namespace

void addPosterMailRoutes(Router& router, BackendState& state) {
  addAreaRoute(router, state, "/api/v3/email/poster", nullptr, posterMail);
}

}  // namespace devstack
