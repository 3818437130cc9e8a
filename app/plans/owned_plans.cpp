/*
 * Loads the user's orders into the shared model and makes the single-order calls of the payment
 * pages. loadAccesses lets one load run at a time: runLoads loops over the running and the queued
 * token, and commit turns an answer into sorted lists and user flags. The order calls leave those
 * lists alone. Failures of both kinds end in handleError, which alone decides whether a session is
 * over. ownedPlans() needs the factory from registerPlans to be set before the model is first
 * created.
 */
#include "owned_plans.h"

#include "payment_pages.h"
#include "plan_answers.h"
#include "plan_catalogue.h"
#include "plans_routes.h"

#include "app/account_centre/user_model.h"
#include "app/backend/api_client.h"
#include "app/backend/api_errors.h"
#include "app/core/async.h"
#include "app/core/locale_model.h"
#include "app/core/models/record_text.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/router.h"

#include <QPointer>

#include <algorithm>

// Qt generates this function for the QML module. It is declared outside the namespace because it
// is a global symbol, and calling it by name keeps the registration linked in when the module is a
// static library.
extern void qml_register_types_Plenvik_Plans();

namespace app {

namespace {

bool rootMounted() { return service<AppRouter>().rootContext() != nullptr; }

// The parameters are taken by value because the coroutine suspends: references to a caller's
// temporaries could dangle by the time they are used.
QCoro::Task<ApiResult> call(QString current, QString legacy, Json params,
                            std::optional<Milliseconds> timeout = std::nullopt) {
  RequestOptions options;
  options.params = std::move(params);
  options.timeout = timeout;
  auto client = backendApi();
  const QString path = pickApiPath(current, legacy);
  co_return co_await client->request(path, options);
}

QVariantList asVariants(const QList<Access>& list) {
  QVariantList out;
  for (const Access& a : list) out << jsonToVariant(a.toJson());
  return out;
}

}  // namespace

bool compareByPaytime(const Access& a, const Access& b) {
  if (!a.paytime) return false;
  if (!b.paytime) return true;
  return *a.paytime > *b.paytime;
}

// --- requests -------------------------------------------------------------------------------

QCoro::Task<Json> requestAccesses(QString token, std::optional<Milliseconds> timeout) {
  Json params = Json::object();
  params["token"] = toStd(token);
  const QString current = QStringLiteral("/api/v3/user/access/get");
  const QString legacy = QStringLiteral("/light/dispatch/v2?cmd=accesses");
  const ApiResult result = co_await call(current, legacy, std::move(params), timeout);
  co_return okData(result);
}

QCoro::Task<Json> requestAccessByOid(QString oid, bool includeUpgrade, QString token) {
  Json params = Json::object();
  params["oid"] = toStd(oid);
  params["token"] = toStd(token);
  if (includeUpgrade) params["include_upgrade_access"] = "true";
  const QString current = QStringLiteral("/api/v3/access/get");
  const QString legacy = QStringLiteral("/api/app/access");
  const ApiResult result = co_await call(current, legacy, std::move(params));
  co_return okData(result);
}

QCoro::Task<Json> requestUpgradeQuote(QString fromOid, qint64 devices, std::optional<QString> pid,
                                      QString token) {
  Json params = Json::object();
  params["upgrading_from_oid"] = toStd(fromOid);
  params["token"] = toStd(token);
  if (pid) params["pid"] = toStd(*pid);
  // A count of 0 or less means no choice of devices, and "link" is left out; 3 is sent as "3".
  if (devices > 0) params["link"] = std::to_string(devices);
  const QString current = QStringLiteral("/api/v3/pay/discount");
  const QString legacy = QStringLiteral("/api/app/upgrade/discount");
  const ApiResult result = co_await call(current, legacy, std::move(params));
  co_return okData(result);
}

QCoro::Task<bool> cancelUpgradePayment(QString fromOid, QString token) {
  Json params = Json::object();
  params["upgrading_from_oid"] = toStd(fromOid);
  params["token"] = toStd(token);
  const QString current = QStringLiteral("/api/v3/pay/cancel");
  const QString legacy = QStringLiteral("/api/app/upgrade/cancel");
  const ApiResult result = co_await call(current, legacy, std::move(params));
  // Called for its check alone: a refused answer throws here, so true is reached only for an
  // accepted one.
  okData(result);
  co_return true;
}

// --- the model ------------------------------------------------------------------------------

OwnedPlansModel::OwnedPlansModel() = default;
OwnedPlansModel::~OwnedPlansModel() = default;

QVariantList OwnedPlansModel::enabledPlans() const { return asVariants(enabled_); }
QVariantList OwnedPlansModel::disabledPlans() const { return asVariants(disabled_); }

// Enabled orders are searched first and win over an ended one with the same id. The result is a
// copy, so a later load does not affect it.
std::optional<Access> OwnedPlansModel::accessForOrder(const QString& oid) const {
  for (const QList<Access>* list : {&enabled_, &disabled_})
    for (const Access& a : *list)
      if (a.oidText() == oid) return a;
  return std::nullopt;
}

void OwnedPlansModel::reset() {
  data_ = Json::object();
  enabled_.clear();
  disabled_.clear();
}

QCoro::Task<> OwnedPlansModel::loadAccesses(std::optional<QString> token,
                                            std::optional<Milliseconds> timeout) {
  const QString given = token.value_or(QString());
  // While A loads, another call for A returns at once, without waiting for the data. A call for B
  // is queued and waits for the whole run; a call for A after that replaces B, and A is loaded a
  // second time.
  if (loading_) {
    // The running load serves the same token; a new token is loaded right after it.
    if (given == loadingToken_ && !pendingToken_) co_return;
    pendingToken_ = given;
    pendingTimeout_ = timeout;
    // The local copy keeps the event alive if the model is destroyed during the wait; no member is
    // touched afterwards.
    std::shared_ptr<AsyncEvent> done = loadsDone_;
    if (done) co_await done->wait();
    co_return;
  }
  co_await runLoads(given, timeout);
}

QCoro::Task<> OwnedPlansModel::runLoads(QString token, std::optional<Milliseconds> timeout) {
  QPointer<OwnedPlansModel> self(this);
  std::shared_ptr<AsyncEvent> done = std::make_shared<AsyncEvent>();
  loadsDone_ = done;
  loading_ = true;
  for (;;) {
    loadingToken_ = token;
    std::exception_ptr failure;
    Json data;
    try {
      data = co_await requestAccesses(token, timeout);
    } catch (...) {
      failure = std::current_exception();
    }
    // The model is gone, but callers may still wait on the event, so it is set before leaving.
    if (!self) {
      done->set();
      co_return;
    }
    if (!failure) {
      try {
        commit(std::move(data), token);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    // Fixed before the listeners run. On the last turn loading_ is already false when they are
    // told, so one of them may start a new load with its own runLoads, whose queued token this
    // loop must not take.
    const bool more = pendingToken_.has_value();
    if (!more) loading_ = false;
    if (failure)
      handleError(failure);
    else
      Q_EMIT changed();
    if (!more) break;
    token = *pendingToken_;
    timeout = pendingTimeout_;
    pendingToken_.reset();
    pendingTimeout_.reset();
  }
  // Sets the local event, since a load started by a listener may have replaced loadsDone_ already.
  done->set();
}

void OwnedPlansModel::commit(Json data, const QString& token) {
  Q_UNUSED(token);
  AppUserModel& users = appUserModel();
  const std::optional<UserRecord>& user = users.user();
  bool neverPurchased = true;
  // Undecided (none) until an access decides it; false at once without the account's start.
  std::optional<bool> newUser;
  if (!user || !user->init) newUser = false;
  QList<Access> enabled, disabled;
  std::optional<Access> current;

  const Json& accesses = memberOf(data, "accesses");
  if (accesses.is_array()) {
    for (const Json& item : accesses) {
      if (!item.is_object()) continue;
      const Access access = Access::fromJson(item);
      if (access.state != QLatin1String("enable") && access.state != QLatin1String("disable"))
        continue;
      if (neverPurchased && access.rmb > 0) neverPurchased = false;
      // A new user has exactly one counted access: the current order, paid no more than a second
      // after the account's start. A start at 12:00:00 and a payment at 12:00:01 pass, 12:00:02
      // does not. Once false, the flag stays false.
      if (newUser && *newUser) {
        newUser = false;  // a second counted access
      } else if (!newUser) {
        // Reading `user->init` needs no further test: without a user or a start, newUser was set
        // to false above and this branch is not entered.
        if (!access.paytime)
          newUser = false;
        else if (user->init->secsTo(*access.paytime) > 1)
          newUser = false;
        else if (!user->oid || access.oidText() != *user->oid)
          newUser = false;
        else
          newUser = true;
      }
      (access.state == QLatin1String("enable") ? enabled : disabled).append(access);
      if (user && user->oid && !access.oid.is_null() && access.oidText() == *user->oid)
        current = access;
    }
  }
  std::stable_sort(enabled.begin(), enabled.end(), compareByPaytime);
  std::stable_sort(disabled.begin(), disabled.end(), compareByPaytime);

  // Everything was read: the new lists replace the old ones.
  data_ = std::move(data);
  enabled_ = std::move(enabled);
  disabled_ = std::move(disabled);
  // Linked after the lists are replaced, so listeners notified here already read the new ones.
  if (current && users.linkCurrentAccess(*current)) users.notifyListeners();
  // Without a counted access neverPurchased is still true only by default, so the user's flags are
  // left as they were.
  if (!enabled_.isEmpty() || !disabled_.isEmpty()) {
    users.setNeverPurchased(neverPurchased);
    if (newUser) users.setNewUser(*newUser);
  }
}

void OwnedPlansModel::handleError(std::exception_ptr error,
                                  std::function<void(std::exception_ptr)> onError, bool notify) {
  std::optional<QString> message = failureMessage(error);
  if (!message) {
    message = service<LocaleModel>().translate(QStringLiteral("unexpected_error"));
    error = std::make_exception_ptr(UserCallError(*message));
  }
  // The order matters: the session is ended only for these two messages and with the interface up.
  // If that succeeds, neither onError nor changed() follows; otherwise the error goes on like any
  // other.
  if ((*message == QLatin1String("invalid token") || *message == QLatin1String("invalid user")) &&
      rootMounted() && appUserModel().endRejectedSession())
    return;
  if (onError) onError(error);
  if (notify) Q_EMIT changed();
}

QCoro::Task<QMap<QString, Access>> OwnedPlansModel::fetchOrderPair(QString oid, QString token,
                                                                   bool includeUpgrade) {
  QPointer<OwnedPlansModel> self(this);
  QMap<QString, Access> pair;
  std::exception_ptr failure;
  try {
    const Json data = co_await requestAccessByOid(oid, includeUpgrade, token);
    if (const Json& order = memberOf(data, "access"); order.is_object())
      pair.insert(QStringLiteral("order"), Access::fromJson(order));
    if (const Json& upgrade = memberOf(data, "upgrade_access"); upgrade.is_object())
      pair.insert(QStringLiteral("upgrade"), Access::fromJson(upgrade));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // No notification, as the lists did not change. The caller sees just an empty map, the same as
    // for an answer with neither order in it.
    if (self) self->handleError(failure, {}, false);
    co_return QMap<QString, Access>();
  }
  co_return pair;
}

QCoro::Task<> OwnedPlansModel::fetchUpgradeQuote(QString fromOid, qint64 devices,
                                                 std::optional<QString> pid, QString token,
                                                 std::function<void(const Json&)> onResult,
                                                 std::function<void(std::exception_ptr)> onError) {
  QPointer<OwnedPlansModel> self(this);
  std::exception_ptr failure;
  Json quote;
  try {
    quote = co_await requestUpgradeQuote(fromOid, devices, pid, token);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (self) self->handleError(failure, std::move(onError), false);
    co_return;
  }
  // Runs even if the model is gone, so the callback must guard what it captures. A failure with
  // the model gone reaches neither callback.
  if (onResult) onResult(quote);
}

QCoro::Task<bool> OwnedPlansModel::cancelUpgrade(QString fromOid, std::optional<QString> token) {
  QPointer<OwnedPlansModel> self(this);
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    const QString loginToken = token.value_or(QString());
    cancelled = co_await cancelUpgradePayment(fromOid, loginToken);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (self) self->handleError(failure, {}, false);
    co_return false;
  }
  co_return cancelled;
}

// --- registration ---------------------------------------------------------------------------

void registerPlans(ServiceLocator& locator) {
  // The types are registered once per process, while the factories and routes are set again at
  // each call.
  static bool typesDone = false;
  if (!typesDone) qml_register_types_Plenvik_Plans();
  typesDone = true;
  StateProvider<AccessModel>::setFactory([] { return std::make_unique<OwnedPlansModel>(); });
  StateProvider<StoreModel>::setFactory([] { return std::make_unique<PlanCatalogue>(); });
  registerPlansRoutes(locator.service<AppRouter>());
}

OwnedPlansModel& ownedPlans() {
  if (!StateProvider<AccessModel>::isCreated()) registerPlans(ServiceLocator::instance());
  // The cast fails when the provider already held an AccessModel built by another factory;
  // throwing makes that wrong start-up order visible at once.
  auto* model = dynamic_cast<OwnedPlansModel*>(&accessModel());
  if (!model) throw std::logic_error("the owned plans were created before their factory was set");
  return *model;
}

}  // namespace app
