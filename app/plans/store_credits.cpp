// The redemption of a store-credit code: the request, then the user status refresh that makes
// the plan it granted visible.

#include "plan_answers.h"
#include "plan_catalogue.h"
#include "plans_logging.h"

#include "app/account_centre/user_model.h"
#include "app/backend/api_client.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"

#include <QPointer>

namespace app {

QCoro::Task<Json> requestStoreCreditRedeem(QString token, QString code) {
  LocaleModel& locale = service<LocaleModel>();
  if (code.isEmpty())
    throw UserCallError(locale.translate(QStringLiteral("redemption_code_required")));
  RequestOptions options;
  options.params = Json{{"cardno", toStd(code)}, {"token", toStd(token)}};
  const QString path = pickApiPath(QStringLiteral("/api/v3/store_credit/redeem"),
                                   QStringLiteral("/light/dispatch/v2?cmd=card"));
  const ApiResult result = co_await backendApi()->request(path, options);
  co_return okData(result, [](const QString& reason) {
    if (reason == QLatin1String("not found") || reason == QLatin1String("record not found"))
      return std::make_exception_ptr(UserCallError(
          service<LocaleModel>().translate(QStringLiteral("redemption_code_invalid")), reason));
    return std::make_exception_ptr(UserCallError(reason, reason));
  });
}

QCoro::Task<RewardOutcome> PlanCatalogue::redeemStoreCredit(QString code) {
  QPointer<PlanCatalogue> self(this);
  const UserRecord* user = userModel().currentUser();
  const QString token = user ? user->token : QString();
  RewardOutcome out;
  std::exception_ptr failure;
  try {
    out.data = co_await requestStoreCreditRedeem(token, code);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The code is never logged: only that a redemption was refused and why.
    qCInfo(lcPlans) << "a store credit was not redeemed:"
                    << failureMessage(failure).value_or(QString());
    const bool rejected = self ? handleError(failure, false) : false;
    out.outcome = rejected ? RewardOutcome::Outcome::rejected : RewardOutcome::Outcome::failed;
    out.error = rejected ? nullptr : failure;
    co_return out;
  }
  out.outcome = RewardOutcome::Outcome::done;
  // The card was used: a failed refresh after it does not undo that.
  QPointer<UserModel> model(&userModel());
  try {
    StatusRefreshOptions options;
    QCoro::Task<UserRecord> refreshing = model->refreshStatus(std::move(options));
    co_await std::move(refreshing);
  } catch (const SessionEnded&) {
    out.outcome = RewardOutcome::Outcome::rejected;
  } catch (...) {
    out.refreshError = std::current_exception();
  }
  co_return out;
}

}  // namespace app
