/*
 * Loads the plan lists, keeps them sorted and runs payment orders one at a time. A load goes from
 * loadPlans, which asks the backend object whether the kind is due, to runLoad, which sends the
 * request and hands the data to commit. Loads and orders are coroutines that can outlast the
 * catalogue, so they hold a QPointer to it and test it after a wait before they touch its members.
 * Failures of both pass through handleError, which separates a rejected session from an error the
 * caller has to report.
 */
#include "plan_catalogue.h"

#include "owned_plans.h"
#include "payments.h"
#include "plan_answers.h"
#include "plans_logging.h"

#include "app/account_centre/user_model.h"
#include "app/backend/api_client.h"
#include "app/backend/api_errors.h"
#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/models/record_text.h"
#include "app/core/service_locator.h"
#include "app/shell/router.h"

#include <algorithm>

namespace app {

namespace {

const QString kPlansKey = QStringLiteral("plans");

// The process's language as backend calls and freshness marks see it: it changes the moment
// the user picks another language, before that language's texts have loaded.
QString processLanguage() { return service<RemoteConfig>().language; }

QString loginToken() {
  const UserRecord* user = userModel().currentUser();
  return user ? user->token : QString();
}

// Puts each plan into its list: the plan of the same offer is replaced, a new one appended.
void merge(QList<Plan>& list, const QList<Plan>& received) {
  for (const Plan& plan : received) {
    auto it = std::find(list.begin(), list.end(), plan);
    if (it != list.end())
      *it = plan;
    else
      list.append(plan);
  }
}

}  // namespace

// The result is also the suffix of the freshness key, so two spellings of one kind must not get
// separate marks: "vip" and "buy" both come out as "buy". The empty kind stays as it is, because
// commit reads it as money and points plans together.
QString catalogueKind(const QString& kind) {
  if (kind.isEmpty() || kind == QLatin1String("buy") || kind == QLatin1String("point")) return kind;
  return QStringLiteral("buy");
}

QCoro::Task<Json> requestPlans(QString kind, QString token) {
  RequestOptions options;
  options.params = Json{{"method", toStd(kind)}, {"token", toStd(token)}};
  const QString path = pickApiPath(QStringLiteral("/api/v3/plan/get"),
                                   QStringLiteral("/light/dispatch/v2?cmd=price"));
  const ApiResult result = co_await backendApi()->request(path, options);
  co_return okData(result);
}

PlanCatalogue::PlanCatalogue() = default;
PlanCatalogue::~PlanCatalogue() = default;

QCoro::Task<PlansLoad> PlanCatalogue::loadPlans(QString kind, std::optional<QString> token,
                                                std::optional<Milliseconds> maxAge) {
  const QString language = processLanguage();
  kind = catalogueKind(kind);
  auto api = backendApi();
  FreshnessOptions fresh;
  fresh.maxAge = maxAge;
  fresh.useServerStamp = false;
  fresh.language = language;
  fresh.keySuffix = kind;
  // When no refresh is due the caller gets a default PlansLoad, not a copy of the lists already
  // held.
  if (!api->needsRefresh(kPlansKey, fresh)) co_return PlansLoad{};
  co_return co_await runLoad(kind, token.value_or(QString()), language);
}

QCoro::Task<PlansLoad> PlanCatalogue::runLoad(QString kind, QString token, QString language) {
  QPointer<PlanCatalogue> self(this);
  auto api = backendApi();
  const QString flightKey = kPlansKey + kind;
  setLoading(true);
  api->setInFlight(flightKey, true);

  PlansLoad load;
  std::exception_ptr failure;
  try {
    Json data = co_await requestPlans(kind, token);
    if (!self) co_return load;
    load.plans = commit(std::move(data), kind);
    api->markFetched(kPlansKey, language, false, kind);
    load.outcome = PlansLoad::Outcome::loaded;
  } catch (...) {
    failure = std::current_exception();
  }
  api->setInFlight(flightKey, false);
  if (!self) co_return load;
  setLoading(false);

  if (failure) {
    qCInfo(lcPlans) << "the catalogue did not load:" << failureMessage(failure).value_or(QString());
    // handleError may put another exception into failure, so load.error is taken from it only
    // afterwards. A rejected session carries no error, which keeps the caller from reporting it a
    // second time.
    const bool rejected = handleError(failure, false);
    load.outcome = rejected ? PlansLoad::Outcome::rejected : PlansLoad::Outcome::failed;
    load.error = rejected ? nullptr : failure;
    load.plans.clear();
    co_return load;
  }
  // Prices and names are in the language of the request: a switch meanwhile loads again.
  if (processLanguage() != language) co_return co_await runLoad(kind, token, processLanguage());
  Q_EMIT changed();
  co_return load;
}

// Sorts the answer into three local lists and touches the members only after the last entry was
// read, so a FormatError halfway changes nothing. A missing or null "prices" counts as an empty
// list and therefore empties the kinds asked for.
QList<Plan> PlanCatalogue::commit(Json data, const QString& kind) {
  const Json& prices = memberOf(data, "prices");
  if (!prices.is_null() && !prices.is_array())
    throw FormatError(QStringLiteral("the catalogue's prices are not a list"));
  QList<Plan> regular, vip, points;
  if (prices.is_array()) {
    for (const Json& entry : prices) {
      if (!entry.is_object()) throw FormatError(QStringLiteral("a catalogue entry is not a map"));
      Plan plan = Plan::fromJson(entry);
      if (plan.isPointsPlan())
        points.append(std::move(plan));
      else if (plan.isVip())
        vip.append(std::move(plan));
      else
        regular.append(std::move(plan));
    }
  }
  // Everything was read: the kinds asked for are replaced, the others only updated.
  const bool money = kind.isEmpty() || kind == QLatin1String("buy");
  const bool pointKind = kind.isEmpty() || kind == QLatin1String("point");
  // A kind that was asked for starts empty, so plans the backend dropped disappear. With "point",
  // the regular and VIP lists start as copies of the held ones and merge only replaces or appends
  // in them.
  QList<Plan> newRegular = money ? QList<Plan>() : regularPlans_;
  QList<Plan> newVip = money ? QList<Plan>() : vipPlans_;
  QList<Plan> newPoints = pointKind ? QList<Plan>() : pointPlans_;
  merge(newRegular, regular);
  merge(newVip, vip);
  merge(newPoints, points);
  for (QList<Plan>* list : {&newRegular, &newVip, &newPoints})
    std::stable_sort(list->begin(), list->end(), comparePlans);

  // The reference prices points into data, so data may be moved away only now that the entries
  // have been read.
  lastAnswer_ = std::move(data);
  regularPlans_ = std::move(newRegular);
  vipPlans_ = std::move(newVip);
  pointPlans_ = std::move(newPoints);
  // Returns the complete lists after the merge, points plans first, including held plans that this
  // answer did not contain.
  return pointPlans_ + regularPlans_ + vipPlans_;
}

void PlanCatalogue::reset() {
  lastAnswer_ = Json::object();
  regularPlans_.clear();
  vipPlans_.clear();
  pointPlans_.clear();
  auto api = backendApi();
  // These are the plans key followed by each kind that catalogueKind lets through: empty, "buy"
  // and "point". A new kind needs its key here too.
  for (const char* key : {"plans", "plansbuy", "planspoint"})
    api->markFetched(QString::fromLatin1(key), std::nullopt, true);
}

// Takes the error by reference because it replaces one without a text; callers must use the
// changed value afterwards.
bool PlanCatalogue::handleError(std::exception_ptr& error, bool notify) {
  std::optional<QString> message = failureMessage(error);
  if (!message) {
    message = service<LocaleModel>().translate(QStringLiteral("unexpected_error"));
    error = std::make_exception_ptr(UserCallError(*message));
  }
  // The order of the tests matters: endRejectedSession acts on the session, so it is called only
  // for the two token messages and with a root screen present. If it answers false, the error is
  // reported like another one.
  if ((*message == QLatin1String("invalid token") || *message == QLatin1String("invalid user")) &&
      service<AppRouter>().rootContext() && appUserModel().endRejectedSession())
    return true;
  if (notify) Q_EMIT changed();
  return false;
}

QCoro::Task<PayOutcome> PlanCatalogue::pay(QPointer<QObject> context, QString method, Json params) {
  PayOutcome out;
  if (paying()) co_return out;
  QPointer<PlanCatalogue> self(this);
  // Set before the first co_await, so a second call made while this one waits already sees
  // paying() and ends as busy. Each later way out with a live catalogue has to clear it.
  setPaying(true);
  if (!context) context = service<AppRouter>().rootContext();
  if (!context) {
    setPaying(false);
    co_return out;
  }
  const QString token = loginToken();
  std::exception_ptr failure;
  try {
    // The current path carries "usdt" in every API mode; the others follow the mode.
    if (method == QLatin1String("usdt"))
      out.order = co_await requestPayment(token, method, std::move(params));
    else
      out.order = co_await requestPaymentLegacy(token, method, std::move(params));
    out.outcome = PayOutcome::Outcome::ordered;
  } catch (...) {
    failure = std::current_exception();
  }
  // Without the catalogue there is no flag left to clear and no handleError to ask, so a failure
  // goes to the caller as it came, even one that means a rejected session.
  if (!self) {
    if (failure) {
      out.outcome = PayOutcome::Outcome::failed;
      out.error = failure;
    }
    co_return out;
  }
  setPaying(false);
  if (failure) {
    qCInfo(lcPlans) << "the order was not made:" << failureMessage(failure).value_or(QString());
    const bool rejected = handleError(failure, false);
    out.outcome = rejected ? PayOutcome::Outcome::rejected : PayOutcome::Outcome::failed;
    out.error = rejected ? nullptr : failure;
  }
  co_return out;
}

// The factory has to be registered before storeModel() creates the model. If another factory made
// it first, the cast fails and the logic_error shows the wrong start order.
PlanCatalogue& planCatalogue() {
  if (!StateProvider<StoreModel>::isCreated()) registerPlans(ServiceLocator::instance());
  auto* model = dynamic_cast<PlanCatalogue*>(&storeModel());
  if (!model) throw std::logic_error("the catalogue was created before its factory was set");
  return *model;
}

}  // namespace app
