// The posters' requests.
//   "/api/v3/email/poster" with "token", "to", "pass_type", "redeem_code", "sender_name",
//   "message" and "qr_link": a token that names no account is refused with "invalid token"; an
//   armed refusal answers its reason (or none); otherwise the mail is recorded and answered
//   {"status": "ok"}.
//   "/api/v3/store_credit/poster/update" with "token", "cardno", "sender_name" and "message":
//   the texts go on the card at once when the token's user issued it ("credit not found" for
//   any other card, an armed refusal keeps the card as it was); the answer {"status": "ok"} may
//   be held back by an armed delay, so the last update received is the card's, whatever order
//   the answers arrive in.

#include "account_areas.h"
#include "posters.h"
#include "routes.h"
#include "state.h"
#include "store_state.h"

namespace devstack {

namespace {

ApiReply posterMail(BackendState& state, const ApiRequest& request) {
  const Session s = state.accounts.resolve(textOf(request.params, "token"));
  if (!s.account) return ApiReply::refusal(s.refusal);
  if (state.posters.refusal) return ApiReply::refusal(*state.posters.refusal);
  Json mail = Json::object();
  mail["account"] = ss(s.account->name);
  for (const char* key : {"to", "pass_type", "redeem_code", "sender_name", "message", "qr_link"})
    if (request.params.contains(key)) mail[key] = request.params[key];
  state.posters.mails.push_back(mail);
  return ApiReply::ok(Json{{"status", "ok"}});
}

ApiReply posterUpdate(BackendState& state, const ApiRequest& request) {
  const Session s = state.accounts.resolve(textOf(request.params, "token"));
  if (!s.account) return ApiReply::refusal(s.refusal);
  int delay = 0;
  if (!state.posters.updateDelaysMs.empty()) {
    delay = state.posters.updateDelaysMs.front();
    state.posters.updateDelaysMs.pop_front();
  }
  auto answer = [delay](ApiReply reply) {
    reply.delayMs = delay;
    return reply;
  };
  if (state.posters.updateRefusal) return answer(ApiReply::refusal(*state.posters.updateRefusal));
  StoreCard* card = state.store.card(textOf(request.params, "cardno"));
  if (!card || card->issuer != s.account->uid)
    return answer(ApiReply::refusal(QStringLiteral("credit not found")));
  card->senderName = textOf(request.params, "sender_name");
  card->message = textOf(request.params, "message");
  state.posters.updates.push_back(Json{{"account", ss(s.account->name)},
                                       {"cardno", ss(card->number)},
                                       {"sender_name", ss(card->senderName)},
                                       {"message", ss(card->message)}});
  return answer(ApiReply::ok(Json{{"status", "ok"}}));
}

}  // namespace

void addPosterRoutes(Router& router, BackendState& state) {
  addAreaRoute(router, state, "/api/v3/email/poster", nullptr, posterMail);
  addAreaRoute(router, state, "/api/v3/store_credit/poster/update", nullptr, posterUpdate);
}

}  // namespace devstack
