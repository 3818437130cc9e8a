#pragma once
// The plan catalogue: `PlanCatalogue` is the app-wide `StoreModel` (app/shell/state_providers.h).
// It loads the catalogue of a kind ("buy": plans bought with money; "point": plans bought with
// points) into the regular, VIP and points lists, and creates payment orders, one at a time in
// the whole application.
//
// A load reads the whole answer into new lists and commits them only then: a failed load leaves
// the lists as they were, and an entry of a kind that was not asked for replaces the entry of
// the same plan instead of being added twice. A load whose language changed while it ran is
// run again for the new language; its listeners hear of it once, after that run.

#include "app/core/json.h"
#include "app/core/models/plan.h"
#include "app/shell/state_providers.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// How an order request ended.
struct PayOutcome {
  enum class Outcome {
    ordered,   // `order` is the server's answer
    busy,      // another order is under way, or no screen to order from: nothing was asked
    failed,    // `error` carries the text to show
    rejected,  // the session was rejected; the user state's road took over
  };
  Outcome outcome = Outcome::busy;
  Json order = Json::object();
  std::exception_ptr error;
};

class PlanCatalogue : public StoreModel {
  Q_OBJECT
 public:
  PlanCatalogue();
  ~PlanCatalogue() override;

  QCoro::Task<PlansLoad> loadPlans(QString kind, std::optional<QString> token,
                                   std::optional<Milliseconds> maxAge = std::nullopt) override;
  void reset() override;
  // The "data" of the last successful catalogue answer.
  const Json& lastAnswer() const { return lastAnswer_; }

  // Creates the order of a plan with a payment method ("usdt", "alipay", ..., "free") and the
  // order parameters ("pid", "currency", "link", "coupons" or "upgrading_from_oid"). Always
  // answers: "busy" while another order runs or when there is neither the given context nor a
  // root screen.
  QCoro::Task<PayOutcome> pay(QPointer<QObject> context, QString method, Json params);

  // The store's error road: a message "invalid token" or "invalid user" while a screen is up
  // goes to the user state's session rejection (true). Otherwise false, and the error is the
  // caller's to report: one without a text becomes "unexpected_error"; with `notify` the
  // listeners hear of it.
  bool handleError(std::exception_ptr& error, bool notify = true);

  // The code's card is used for the signed-in user, then the user status is refreshed; a failed
  // refresh after a used card is `refreshError` of a done outcome (store_credits.cpp).
  QCoro::Task<RewardOutcome> redeemStoreCredit(QString code) override;

 private:
  QCoro::Task<PlansLoad> runLoad(QString kind, QString token, QString language);
  QList<Plan> commit(Json data, const QString& kind);

  Json lastAnswer_ = Json::object();
};

// The catalogue with its own type; registers the factory when it was not.
PlanCatalogue& planCatalogue();

// The catalogue request: the answer's "data", or a failure (ApiException for an answer with
// "error", a UserCallError with the reason as sent for a refusal).
QCoro::Task<Json> requestPlans(QString kind, QString token);
// The store-credit redemption: "/api/v3/store_credit/redeem" (legacy
// "/light/dispatch/v2?cmd=card") with "cardno" and "token". An empty code fails at once with
// "redemption_code_required" and sends nothing; the refusals "not found" and "record not found"
// read "redemption_code_invalid", others are the reason as sent.
QCoro::Task<Json> requestStoreCreditRedeem(QString token, QString code);
// The kind a load asks for: "buy", "point" or empty; anything else is "buy".
QString catalogueKind(const QString& kind);

}  // namespace app
