// In-app messages: "/api/v3/in-app-message/get" (the same path in every API mode) with an
// optional "token", answered {"status": "ok", "in_app_messages": [...]}: the account's list for
// a token of one, else the guest list; the area's refusal text instead when one is set.

#include "account_areas.h"
#include "in_app_messages.h"
#include "routes.h"
#include "state.h"

#include <stdexcept>

namespace devstack {

namespace {

ApiReply inAppMessages(BackendState& state, const ApiRequest& request) {
  const InAppMessageArea& area = state.inAppMessages;
  if (!area.refusal.isEmpty()) return ApiReply::refusal(area.refusal);
  const QString token = textOf(request.params, "token");
  Json list = area.guest;
  if (!token.isEmpty()) {
    const Session s = state.accounts.resolve(token);
    if (s.account) list = area.accounts.value(ss(s.account->name), Json::array());
  }
  return ApiReply::ok(Json{{"status", "ok"}, {"in_app_messages", list}});
}

}  // namespace

void InAppMessageArea::configure(const Json& config) {
  if (!config.is_object()) throw std::invalid_argument("in_app_messages is an object");
  const Json g = config.value("guest", Json::array());
  const Json a = config.value("accounts", Json::object());
  if (!g.is_array()) throw std::invalid_argument("guest is a list of items");
  if (!a.is_object()) throw std::invalid_argument("accounts is an object of lists");
  for (auto it = a.begin(); it != a.end(); ++it)
    if (!it->is_array()) throw std::invalid_argument("an account's messages are a list");
  const Json r = config.value("refusal", Json(""));
  guest = g;
  accounts = a;
  refusal = r.is_string() ? qs(r.get<std::string>()) : QString();
}

void addInAppMessageRoutes(Router& router, BackendState& state) {
  addAreaRoute(router, state, "/api/v3/in-app-message/get", nullptr, inAppMessages);
}

}  // namespace devstack
