#pragma once
// The user's owned plans: `OwnedPlansModel` is the app-wide `AccessModel` (app/shell/
// state_providers.h). It loads the user's accesses, keeps the active ("enable") and the ended
// ("disable") ones, links the current order to the user record and sets the user's new-user and
// never-purchased flags. Beside it the order calls of the payment pages: the order lookup by
// id, the upgrade quote and the cancellation of a pending upgrade.
//
// A load is read into fresh lists and committed only when the whole answer was read; a failed
// load leaves the lists as they were. A load asked for with another token while one runs is
// run after it (the last such token wins); one with the same token joins the running load.

#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/models/access.h"
#include "app/shell/state_providers.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QVariantList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class AsyncEvent;
class ServiceLocator;

// The order of both lists: a later pay time first; accesses without a pay time after those with
// one, and equal among themselves (a strict weak order, so sorting keeps the server's order
// between equals).
bool compareByPaytime(const Access& a, const Access& b);

class OwnedPlansModel : public AccessModel {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QVariantList enabledPlans READ enabledPlans NOTIFY changed)
  Q_PROPERTY(QVariantList disabledPlans READ disabledPlans NOTIFY changed)
 public:
  OwnedPlansModel();
  ~OwnedPlansModel() override;

  const Json& data() const { return data_; }
  const QList<Access>& enabled() const { return enabled_; }
  const QList<Access>& disabled() const { return disabled_; }
  bool loading() const { return loading_; }
  // The lists as maps (the written form) for the views.
  QVariantList enabledPlans() const;
  QVariantList disabledPlans() const;

  std::optional<Access> accessForOrder(const QString& oid) const override;
  QList<Access> enabledAccesses() const override { return enabled_; }
  void reset() override;

  // Loads the owned plans with the login token (none: empty); start-up passes a 5-second limit.
  QCoro::Task<> loadAccesses(std::optional<QString> token,
                             std::optional<Milliseconds> timeout = std::nullopt) override;
  void handleError(std::exception_ptr error, std::function<void(std::exception_ptr)> onError = {},
                   bool notify = true);

  // The order and its pending upgrade ("order", "upgrade"); an empty map on failure.
  QCoro::Task<QMap<QString, Access>> fetchOrderPair(QString oid, QString token,
                                                    bool includeUpgrade = false);
  // The upgrade quote's "data" to onResult; failures to onError (session rejections sign out).
  QCoro::Task<> fetchUpgradeQuote(QString fromOid, qint64 devices, std::optional<QString> pid,
                                  QString token, std::function<void(const Json&)> onResult,
                                  std::function<void(std::exception_ptr)> onError);
  // True when the backend cancelled the pending upgrade; false on any failure.
  QCoro::Task<bool> cancelUpgrade(QString fromOid, std::optional<QString> token);

 private:
  QCoro::Task<> runLoads(QString token, std::optional<Milliseconds> timeout);
  void commit(Json data, const QString& token);

  Json data_ = Json::object();
  QList<Access> enabled_, disabled_;
  bool loading_ = false;
  QString loadingToken_;
  std::optional<QString> pendingToken_;
  std::optional<Milliseconds> pendingTimeout_;
  std::shared_ptr<AsyncEvent> loadsDone_;
};

// The model with its own type; registers the factory when it was not.
OwnedPlansModel& ownedPlans();
// The folder's registration, after the account centre's and before the start-up; again after
// each reset of the locator (tests): the QML module Plenvik.Plans (once), the factories of the
// app-wide AccessModel and StoreModel and the pages of the store and the payments.
void registerPlans(ServiceLocator& locator);

// The requests; each returns the answer's "data" (or true) or fails: ApiException for an answer
// with "error", a UserCallError with the reason as sent for a refusal.
QCoro::Task<Json> requestAccesses(QString token,
                                  std::optional<Milliseconds> timeout = std::nullopt);
QCoro::Task<Json> requestAccessByOid(QString oid, bool includeUpgrade, QString token);
QCoro::Task<Json> requestUpgradeQuote(QString fromOid, qint64 devices, std::optional<QString> pid,
                                      QString token);
QCoro::Task<bool> cancelUpgradePayment(QString fromOid, QString token);

}  // namespace app
