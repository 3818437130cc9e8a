#pragma once
// The store page (route "store"): the catalogue in a regular and a VIP tab, the chosen plan's
// device count and total, the VIP hint, and the checkout: the payment method, the order
// (`PlanCatalogue::pay`), the pay address opened in the browser (or kept for its QR code) and
// the payment pending page. Route arguments: "type" ("vip": the VIP tab first), "coupon",
// "id" and "pid" (a plan to preselect), "devices" (a device count for the first plan chosen).
//
// Amounts are hundredths (app/core/models/prices.h). Coupons: the code typed in `CouponField` (or
// the route's "coupon", applied once after the notice popup) is validated by the backend for the
// exact code, device count and plan (`couponKey`); only the validation of the present key counts
// for the totals and the order's codes, and a change of devices or plan while a coupon was tried
// validates again. The client computes no discount.

#include "app/core/json.h"
#include "app/core/models/plan.h"
#include "app/shell/lifecycle.h"
#include "app/shell/router.h"
#include "app/shell/shell_services.h"
#include "coupon_validation.h"

#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <exception>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class LoadingDialog;

// One item of the "begin_checkout" event.
struct CheckoutItem {
  QString category;  // the plan's type; left out when empty
  QString category2;
  std::optional<QString> id;
  QString name;
  QString variant;
  double price = 0;  // currency units
  Json toMap() const;
};

class StorePageState : public ScreenState, public RouteAware, public ShopNoticeHost {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY changed)
  // Route arguments.
  Q_PROPERTY(QString type MEMBER type_ NOTIFY changed)
  Q_PROPERTY(QString coupon MEMBER routeCoupon_ NOTIFY changed)
  Q_PROPERTY(QString planId WRITE setPlanId READ planId NOTIFY changed)
  Q_PROPERTY(QString planPid WRITE setPlanPid READ planPid NOTIFY changed)
  Q_PROPERTY(QVariant devices WRITE setRouteDevices READ routeDevices NOTIFY changed)
  // What the view shows.
  Q_PROPERTY(int tabIndex READ tabIndex WRITE setTabIndex NOTIFY tabIndexChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString selectedId READ selectedId NOTIFY changed)
  Q_PROPERTY(QVariantMap panel READ panel NOTIFY changed)
  Q_PROPERTY(QString noticeBar READ noticeBar NOTIFY changed)
  Q_PROPERTY(QString upgradeLabel READ upgradeLabel NOTIFY changed)
  // The coupon field: "enabled", "open", "error", "applied", "errorText", "hint", "apply",
  // "label".
  Q_PROPERTY(QVariantMap couponField READ couponField NOTIFY changed)
  Q_PROPERTY(QString couponCode READ couponCode WRITE editCouponCode NOTIFY changed)

 public:
  explicit StorePageState(QObject* parent = nullptr);
  ~StorePageState() override;

  QObject* view() const { return view_; }
  void setView(QObject* view);
  QString planId() const { return initialId_.value_or(QString()); }
  void setPlanId(const QString& id);
  QString planPid() const { return initialPid_.value_or(QString()); }
  void setPlanPid(const QString& pid);
  QVariant routeDevices() const;
  void setRouteDevices(const QVariant& devices);

  int tabIndex() const { return tabIndex_; }
  void setTabIndex(int index);
  bool busy() const { return busy_; }
  const std::optional<Plan>& selectedPlan() const { return selected_; }
  QString selectedId() const;
  qint64 deviceCount() const { return devices_; }
  qint64 maxExtraDevices() const { return maxExtraDevices_; }
  // The device row, the total and the VIP hint: "shown", "deviceLabel", "devices",
  // "canDecrease", "canIncrease", "total", "vipHint".
  QVariantMap panel() const;
  QString noticeBar() const;
  // The label of the upgrade action; empty while it is not offered.
  QString upgradeLabel() const;
  // Whether a plan of the preselection (route "id" or "pid") is still to be chosen.
  bool preselectionPending() const { return initialId_ || initialPid_; }

  // The selection callback of the two plan lists (none: nothing chosen).
  void selectPlan(std::optional<Plan> plan);
  Q_INVOKABLE void changeDevices(int delta);
  Q_INVOKABLE void onTabTapped(int index);
  Q_INVOKABLE void onCheckoutPressed();
  Q_INVOKABLE void openUpgrade();
  QCoro::Task<> payWithMethod(QString method);
  // The VIP plan of about the same price and time as the chosen plan; none.
  std::optional<Plan> findVipAlternative() const;
  // The amount to pay (hundredths): the validation's final price when it takes money off, else
  // the chosen plan for the device count.
  qint64 payableAmount() const;
  // The total before the discount: on the list price when a discount applies and not all its
  // price coupons work on the discounted price.
  qint64 baseTotal() const;
  // The plan's days before the coupons' extra time.
  qint64 baseDays() const;
  // Whether the struck base total fits beside the final one (at least 390 points).
  Q_INVOKABLE bool showsBaseTotal(double width) const;

  // Coupons.
  CouponKey couponKey() const;
  // The last validation when it belongs to the present code, devices and plan; none.
  std::optional<CouponValidation> currentValidation() const;
  const QStringList& appliedCodes() const { return appliedCodes_; }
  bool couponAttempted() const { return attempted_; }
  bool couponPending() const { return routeCouponPending_.has_value(); }
  QVariantMap couponField() const;
  QString couponCode() const { return code_; }
  // An edit of the code: a shown error goes at the first change.
  void editCouponCode(const QString& code);
  QCoro::Task<> validateCoupon(std::optional<QString> currency = std::nullopt);
  Q_INVOKABLE void submitCoupon() { validateCoupon(); }
  void revalidateCoupon() override;
  void validateAfterReturn();
  void applyValidation(const CouponValidation& result);
  void resetCoupon();
  Q_INVOKABLE void clearCoupon();
  Q_INVOKABLE void toggleCouponField();
  // The congratulations dialog; its texts (also for tests).
  QStringList couponAppliedTexts(const std::optional<QString>& currency = std::nullopt) const;
  void showCouponApplied(const std::optional<QString>& currency = std::nullopt);
  bool isNoticeHostMounted() const override { return isMounted(); }

  // The route's devices, raised to the plan's included ones and lowered to the most allowed.
  static qint64 clampRouteDevices(qint64 devices, qint64 link, qint64 maxExtra);

  // RouteAware: the page is the top page again.
  void didPopNext() override { validateAfterReturn(); }

 Q_SIGNALS:
  void changed();
  void tabIndexChanged();

 protected:
  void init() override;

 private:
  QCoro::Task<> start();
  static QCoro::Task<> refreshConfiguration(QPointer<StorePageState> page);
  static QCoro::Task<> checkout(QPointer<StorePageState> self);
  QCoro::Task<> loadPlans(std::optional<Milliseconds> maxAge);
  QCoro::Task<> createOrder(QString method, Plan plan, qint64 devices, QStringList codes);
  void handleOrderResult(const QString& method, Json order);
  void onOrderFailed(LoadingDialog* loading, std::exception_ptr error);
  QCoro::Task<> showPlanDiff();
  void dependenciesChanged();
  void readMaxExtraDevices();

  QPointer<QObject> view_;
  QString type_, routeCoupon_;
  std::optional<QString> initialId_, initialPid_;
  std::optional<qint64> routeDevices_;
  int tabIndex_ = 0;
  bool tabFromRoute_ = false;
  std::optional<Plan> selected_;
  qint64 devices_ = 0;
  bool busy_ = false;
  qint64 maxExtraDevices_ = 20;
  bool planDiffOptOut_ = false;
  QString loadedUserType_;
  bool subscribed_ = false;
  // The coupon state.
  std::optional<QString> routeCouponPending_;
  bool fieldOpen_ = false;
  bool couponError_ = false;
  bool couponApplied_ = false;
  bool attempted_ = false;
  QStringList appliedCodes_;
  std::optional<CouponValidation> lastValidation_;
  QString errorText_ = QStringLiteral("invalid_coupon");
  QString code_;
};

// The plans of the store page's regular or VIP tab, one card each. It keeps the page's choice
// valid when the catalogue changes, preselects the plan the page was opened for (or the tab's
// first recommended plan), and refreshes the catalogue on a pull.
class PlanTileState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString kind MEMBER kind_ NOTIFY changed)
  Q_PROPERTY(app::StorePageState* page READ page WRITE setPage NOTIFY changed)
  // The tab is the one shown: only the shown tab keeps the page's choice and preselects.
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY changed)
  Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
  // "", "refreshing", then the text of "plan_update_success" or "plan_update_failed" for 1 s.
  Q_PROPERTY(QString refreshHeader READ refreshHeader NOTIFY refreshChanged)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshChanged)
  Q_PROPERTY(bool tivaraStyle READ tivaraStyle NOTIFY changed)

 public:
  explicit PlanTileState(QObject* parent = nullptr);

  StorePageState* page() const { return page_; }
  void setPage(StorePageState* page);
  bool active() const { return active_; }
  void setActive(bool active);
  // The tab's plans: the VIP plans for "vip", else the regular ones.
  const QList<Plan>& plans() const;
  // One map per plan: what either card design shows.
  QVariantList cards() const;
  QVariantMap buildCard(int index) const;
  QString refreshHeader() const { return refreshHeader_; }
  bool refreshing() const { return refreshing_; }
  bool tivaraStyle() const;

  Q_INVOKABLE void tap(int index);
  Q_INVOKABLE void refresh();
  void reconcileSelection();

 Q_SIGNALS:
  void changed();
  void refreshChanged();

 protected:
  void init() override;

 private:
  QCoro::Task<> runRefresh();
  void scheduleReconcile();
  void showRefreshResult(const QString& key);

  QString kind_ = QStringLiteral("regular");
  QPointer<StorePageState> page_;
  bool active_ = true;
  QString refreshHeader_;
  bool refreshing_ = false;
  bool reconcileQueued_ = false;
};

}  // namespace app
