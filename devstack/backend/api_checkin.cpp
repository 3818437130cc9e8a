// The daily check-in: "/api/v3/user/checkin" (legacy "/light/dispatch/v2?cmd=checkin").
//
// The backend counts check-ins per UTC day, for the device (the common "device", whatever
// account it checks in for) and for the account; a check-in is taken while both are below the
// limit (`rewards.checkin.limit`, or the account's own from the control) and adds
// `rewards.checkin.minutes` of plan time. With "skip_checkin" true the answer is the status
// alone. Every answer carries "current_device_checkin_count", "current_user_checkin_count" and
// "total_checkin_limit" (whole numbers), "status_refetch_time" (the next UTC midnight, when the
// counters start again) and "next_available_checkin_time" (that midnight once at the limit,
// else "0001-01-01 00:00:00", the zero time). Refusals: "already checkin" with "error_key"
// ("device" or "user": whose count is at the limit) and "message"; "not access" for an account
// check-in does not apply to (a guest, or one the control excluded).

#include "orders.h"
#include "store_routes.h"

#include <QTime>

namespace devstack {

namespace {

struct Counts {
  int device = 0, user = 0, limit = 0;
  bool atLimit() const { return device >= limit || user >= limit; }
};

Json statusOf(const StoreAreas& s, const Counts& c, const CheckinRule& rule) {
  const QDateTime midnight(s.checkinDay.addDays(1), QTime(0, 0), Qt::UTC);
  const std::optional<QDateTime> next =
      rule.nextAvailable ? rule.nextAvailable
                         : (c.atLimit() ? std::optional<QDateTime>(midnight) : std::nullopt);
  return Json{{"current_device_checkin_count", c.device},
              {"current_user_checkin_count", c.user},
              {"total_checkin_limit", c.limit},
              {"status_refetch_time", ss(AccountStore::timeText(midnight))},
              {"next_available_checkin_time",
               next ? ss(AccountStore::timeText(*next)) : std::string("0001-01-01 00:00:00")}};
}

ApiReply checkin(BackendState& state, const ApiRequest& request) {
  Account* account = nullptr;
  if (auto refused = sessionOf(state, request, account)) return *refused;
  StoreAreas& s = state.store;
  s.rollCheckinDay();
  const CheckinRule rule =
      s.checkinRules.count(account->uid) ? s.checkinRules[account->uid] : CheckinRule{};
  const QString device = textOf(request.params, "device");
  Counts c{device.isEmpty() ? 0 : s.deviceCheckins.value(device),
           s.userCheckins.value(account->uid), rule.limit.value_or(s.checkinLimit)};

  Json data = {{"status", "ok"}};
  if (flagParam(request.params, "skip_checkin")) {
    data.update(statusOf(s, c, rule));
    return ApiReply::ok(std::move(data));
  }
  // A guest has no password: check-in is for accounts.
  if (!rule.applies || account->passwordDigest.isEmpty()) {
    ApiReply reply = ApiReply::refusal(QStringLiteral("not access"));
    reply.data.update(statusOf(s, c, rule));
    return reply;
  }
  if (c.atLimit()) {
    ApiReply reply = ApiReply::refusal(QStringLiteral("already checkin"));
    reply.data["error_key"] = c.device >= c.limit ? "device" : "user";
    reply.data["message"] = "Already checked in today";
    reply.data.update(statusOf(s, c, rule));
    return reply;
  }
  if (!device.isEmpty()) c.device = ++s.deviceCheckins[device];
  c.user = ++s.userCheckins[account->uid];
  addPlanMinutes(state, *account, s.checkinMinutes);
  data.update(statusOf(s, c, rule));
  return ApiReply::ok(std::move(data));
}

}  // namespace

void addCheckinRoutes(Router& router, BackendState& state) {
  addAreaRoute(router, state, "/api/v3/user/checkin", "/light/dispatch/v2?cmd=checkin", checkin);
}

}  // namespace devstack
