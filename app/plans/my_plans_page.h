#pragma once
// The user's plans (route "myPlans", and the view "MyPlans" that the account page embeds): the
// enabled orders with their days left, devices and pay times, the upgrade card under the
// current one, the ended orders in red, and the plan switch: another enabled order becomes the
// current one after a confirmation (with a warning when it allows fewer devices than are
// signed in).
//
// `switchUserPlan` is the user state's plan switch: the answer must pass the status request's
// checks (status "ok", or "not time" / "not flow" with a uid); only then is the record adopted
// and stored, and the tunnel goes down when the plan is left without time or data. A refusal
// fails with its reason and changes nothing.

#include "app/core/models/user_record.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <exception>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// The switch request: "/api/v3/user/plan/switch" (legacy "/api/app/user_plan/switch") with
// "token" and "oid"; the new record, or the failure.
QCoro::Task<UserRecord> requestPlanSwitch(QString token, QString oid);

struct PlanSwitchOutcome {
  enum class Outcome {
    switched,      // `record` is the adopted record
    failed,        // `error` carries the text to show
    sessionEnded,  // the session was rejected; the user state's road took over
  };
  Outcome outcome = Outcome::failed;
  std::optional<UserRecord> record;
  std::exception_ptr error;
};
// Switches the user's current order to `oid`. Never throws.
QCoro::Task<PlanSwitchOutcome> switchUserPlan(QString oid);

// The days text of an order row: "plan_switch_days_remain_plus" (else "plan_switch_days_remain")
// with the whole days of `seconds`, "day_unit" and "+" when a part of a day is left over.
QString planDaysText(qint64 seconds);

class MyPlansPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  // One map per order: "oid", "name", "days", "devices", "payTime", "current", "enabled",
  // "selected", "tappable", "order" (the written form, for the upgrade card).
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
 public:
  explicit MyPlansPageState(QObject* parent = nullptr);
  ~MyPlansPageState() override;

  QObject* view() const { return view_; }
  void setView(QObject* view);
  bool loading() const;
  bool busy() const { return busy_; }
  QVariantList rows() const;
  qint64 deviceCount() const { return deviceCount_; }
  std::optional<QString> currentOid() const { return currentOid_; }
  bool refreshDue() const { return pendingLoad_; }

  // A tap on an enabled row that is not the current order.
  Q_INVOKABLE void tapRow(const QString& oid);
  QCoro::Task<> confirmSwitch(QString oid);
  QCoro::Task<> switchPlan();

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  void dependenciesChanged();
  QCoro::Task<> refreshStatus();

  QPointer<QObject> view_;
  bool pendingLoad_ = false;
  bool wasSignedIn_ = false;
  bool busy_ = false;
  std::optional<QString> selectedOid_;
  std::optional<QString> currentOid_;
  qint64 deviceCount_ = 0;
};

}  // namespace app
