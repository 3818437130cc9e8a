/*
 * Holds the helpers the store and account-centre routes share, and registers those routes area by
 * area. Handlers get the account through sessionOf(), whose token lookup goes through the account
 * store that addStoreRoutes() hooks for settling.
 */
#include "store_routes.h"

#include "orders.h"
#include "routes.h"

namespace devstack {

// Surrounding spaces are ignored, so " 20 " reads as 20; text that isn't a whole number gives the
// fallback.
qint64 configNumber(const BackendState& state, const char* key, qint64 fallback) {
  bool ok = false;
  const qint64 n = textOf(state.configKeys, key).trimmed().toLongLong(&ok);
  return ok ? n : fallback;
}

// A missing "link" counts as 0. With a plan of 5 devices and a maximum of 20, "2" gives 7 and "21"
// gives none.
std::optional<qint64> orderDevices(const BackendState& state, const CataloguePlan& plan,
                                   const Json& params) {
  const QString currency = textOf(params, "currency").toLower();
  bool ok = false;
  const qint64 extra = textOf(params, "link", QStringLiteral("0")).toLongLong(&ok);
  if (!(currency.isEmpty() || currency == QLatin1String("rmb") ||
        currency == QLatin1String("cny")) ||
      !ok || extra < 0 || extra > configNumber(state, "max_extra_devices", 20))
    return std::nullopt;
  return plan.link + extra;
}

// An empty result means go on with `account` set; otherwise `account` is null and the refusal is
// the answer.
std::optional<ApiReply> sessionOf(BackendState& state, const ApiRequest& request,
                                  Account*& account) {
  const Session s = state.accounts.resolve(textOf(request.params, "token"));
  account = s.account;
  if (!account) return ApiReply::refusal(s.refusal);
  return std::nullopt;
}

// The sign is written separately because whole tenths lose it: -5 has a whole part of 0 but must
// read "-0.5". Zero gives "+0".
QString pointsText(qint64 tenths) {
  const qint64 whole = (tenths < 0 ? -tenths : tenths) / 10;
  const qint64 tenth = (tenths < 0 ? -tenths : tenths) % 10;
  QString text = (tenths < 0 ? QStringLiteral("-") : QStringLiteral("+")) + QString::number(whole);
  if (tenth) text += QLatin1Char('.') + QString::number(tenth);
  return text;
}

// The hook is stored inside `state` and refers back to it, so `state` must stay in place while it
// is used.
void addStoreRoutes(Router& router, BackendState& state) {
  // Expired payments and ended plans are settled before any call reads the account.
  state.accounts.onResolved = [&state](Account& account) { settleAccount(state, account); };
  addCatalogueRoutes(router, state);
  addCouponRoutes(router, state);
  addListRoutes(router, state);
  addCheckinRoutes(router, state);
  addRewardRoutes(router, state);
}

}  // namespace devstack
