#pragma once
// The plan upgrade page (route "planUpgrade", arguments "pid" and "devices"): the user's current
// order, its trade-in amount, the plans it can become, a device stepper, the new total and the
// amount to pay, and the upgrade order through the common order road (`PlanCatalogue::pay` with
// "upgrading_from_oid"). A pending upgrade that waits for payment opens the payment pending page
// in this page's place. `PlanUpgradeCardState` is the entry under the current order of the
// my-plans view.
//
// Amounts are hundredths. A quote answer with a price belongs to the plan and device count it
// was asked for: a change of either asks again ("dynamic" quotes every time, fixed ones unless
// that choice was quoted before), and until the answer for the present choice is in, no amount
// to pay is shown and the upgrade stays off. A quote without a price gives the trade-in amount,
// and the amount to pay follows every choice locally (the new total less it). A failed quote
// shows its error with a retry; the page stays upgradeable.

#include "app/core/json.h"
#include "app/core/models/access.h"
#include "app/core/models/plan.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <exception>
#include <map>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace app {

class LoadingDialog;

// The target preselected for an upgrade of the plan `currentPid`: sorts `options` in place (VIP
// plans first; within a type the longer "time_display", then the dearer price first) and takes
// the next larger VIP plan for a VIP plan, the VIP plan of the same length (else the shortest
// longer one) for any other. None without options.
std::optional<Plan> defaultUpgradePlan(QList<Plan>& options,
                                       const std::optional<QString>& currentPid);
// The remote "plan_upgrade_min_amount" in hundredths: 1000 when missing or not a number.
qint64 minUpgradeAmount();
// The minimum as the plain decimal text of a real number: 1000 gives "10.0", 1050 "10.5".
QString minUpgradeAmountText(qint64 hundredths);

class PlanUpgradePageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY changed)
  // Route arguments.
  Q_PROPERTY(QString pid READ pid WRITE setPid NOTIFY changed)
  Q_PROPERTY(QVariant devices READ routeDevicesValue WRITE setRouteDevices NOTIFY changed)
  // What the view shows.
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool progress READ progress NOTIFY changed)
  Q_PROPERTY(bool upgradeable READ upgradeable NOTIFY changed)
  // The not-upgradeable block: "heading", "expiredTitle" (empty unless ended), "message",
  // "button".
  Q_PROPERTY(QVariantMap blocked READ blocked NOTIFY changed)
  // The current order: "shown", "heading", "name", "line", "tradeIn", "tradeInNote".
  Q_PROPERTY(QVariantMap current READ current NOTIFY changed)
  // One map per option: "label", "vip", "selected", "badge".
  Q_PROPERTY(QVariantList options READ options NOTIFY changed)
  // The stepper and the amounts: "shown", "deviceLabel", "devices", "canDecrease",
  // "canIncrease", "total", "toPay", "checkoutMsg", "minMsg", "quoteError", "retry",
  // "canUpgrade", "upgrade", "quoting".
  Q_PROPERTY(QVariantMap checkout READ checkout NOTIFY changed)

 public:
  explicit PlanUpgradePageState(QObject* parent = nullptr);
  ~PlanUpgradePageState() override;

  QObject* view() const { return view_; }
  void setView(QObject* view);
  QString pid() const { return routePid_.value_or(QString()); }
  void setPid(const QString& pid);
  QVariant routeDevicesValue() const;
  void setRouteDevices(const QVariant& devices);

  bool busy() const { return busy_; }
  bool progress() const;
  bool upgradeable() const { return upgradeable_; }
  QVariantMap blocked() const;
  QVariantMap current() const;
  QVariantList options() const;
  QVariantMap checkout() const;

  const std::optional<Plan>& selectedPlan() const { return selected_; }
  qint64 deviceCount() const { return devices_; }
  qint64 maxExtraDevices() const { return maxExtraDevices_; }
  const QList<Plan>& planOptions() const { return options_; }
  const std::optional<Access>& currentOrder() const { return currentOrder_; }
  // The new total (hundredths): the selected plan for the device count; 0 without a plan.
  qint64 newTotal() const;
  // The trade-in amount of the latest quote; none before one or when it had none.
  std::optional<qint64> tradeInAmount() const;
  // The amount to pay for the present choice; none while its quote is still to come.
  std::optional<qint64> amountToPay() const;
  bool amountEnough() const;
  // The quote is asked again at every change of plan or devices.
  bool dynamicQuote() const { return dynamic_; }

  Q_INVOKABLE void selectOption(int index);
  void selectPlan(const Plan& plan);
  Q_INVOKABLE void changeDevices(int delta);
  Q_INVOKABLE void retryQuote();
  // The "upgrade" control: the payment method picker, then the order.
  Q_INVOKABLE void onUpgradePressed();
  QCoro::Task<> payWithMethod(QString method);
  Q_INVOKABLE void openStore();
  // Stores a quote answer for the choice it was asked for.
  void applyQuote(const Json& quote, const QString& pid, qint64 devices);

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  using QuoteKey = std::pair<QString, qint64>;
  struct Quote {
    std::optional<qint64> tradeIn, price;
  };
  QuoteKey key() const;
  void dependenciesChanged();
  QCoro::Task<> loadOrders();
  QCoro::Task<> refreshQuote(bool initial = false);
  void afterChoice();
  static QCoro::Task<> pickMethod(QPointer<PlanUpgradePageState> self);
  QCoro::Task<> createUpgradeOrder(qint64 devices, std::optional<QString> fromOid, QString method,
                                   Plan plan);
  void showCheckoutFailed(LoadingDialog* loading, std::exception_ptr error);

  QPointer<QObject> view_;
  std::optional<Plan> selected_;
  qint64 devices_ = 0;
  QList<Plan> options_;
  bool busy_ = false;
  bool upgradeable_ = true;
  bool dynamic_ = false;
  // Quotes with a price, by the choice they were asked for (only the latest when dynamic).
  std::map<QuoteKey, Quote> quotes_;
  std::optional<Quote> lastQuote_;
  bool pricedQuotes_ = false;  // the quotes carry a price: the amount is the backend's
  bool quoteRunning_ = false;
  bool quoteAgain_ = false;
  std::optional<QString> quoteError_;
  qint64 maxExtraDevices_ = 20;
  qint64 minAmount_ = 1000;
  std::optional<Access> currentOrder_, upgradeOrder_;
  std::optional<QString> routePid_;
  std::optional<qint64> routeDevices_;
  bool loaded_ = false;
};

// The upgrade entry under an owned order: "add_device_btn" (the upgrade page for the order's plan
// with one device more) and the upgrade label (the page without arguments), shown only while the
// upgrade is offered for that order.
class PlanUpgradeCardState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY changed)
  // The order as its written form (Access::toJson).
  Q_PROPERTY(QVariantMap order READ order WRITE setOrder NOTIFY changed)
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(QString addDeviceLabel READ addDeviceLabel NOTIFY changed)
  Q_PROPERTY(QString upgradeLabel READ upgradeLabel NOTIFY changed)
 public:
  explicit PlanUpgradeCardState(QObject* parent = nullptr);

  QObject* view() const { return view_; }
  void setView(QObject* view);
  QVariantMap order() const { return order_; }
  void setOrder(const QVariantMap& order);
  bool shown() const;
  QString addDeviceLabel() const;
  QString upgradeLabel() const;
  Q_INVOKABLE void addDevice();
  Q_INVOKABLE void upgrade();

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  QPointer<QObject> view_;
  QVariantMap order_;
  Access access_;
};

}  // namespace app
