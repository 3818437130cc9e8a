/*
 * Holds the chosen plan and device count of the store screen and carries them through to an order.
 * The page loads the remote settings and the catalogue side by side; a plan list then settles a
 * choice through `selectPlan`, and every change signal of the page makes the list check that
 * choice again in a later event loop pass. Totals, panel and checkout are worked out from the
 * plan, the count and the current coupon validation. Checkout runs through `payWithMethod`,
 * `createOrder` and `presentOrder`. The coroutines can outlive their screen, so they keep it in a
 * `QPointer` and test that after waiting.
 */
#include "store_page.h"

#include "payment_pages.h"
#include "payments.h"
#include "plan_catalogue.h"
#include "plan_texts.h"
#include "plans_logging.h"
#include "route_values.h"

#include "app/account_centre/account_prompts.h"
#include "app/account_centre/user_model.h"
#include "app/backend/remote_config.h"
#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/models/enums.h"
#include "app/core/models/prices.h"
#include "app/core/models/record_text.h"
#include "app/core/service_locator.h"
#include "app/shell/byte_size.h"
#include "app/shell/dialogs.h"
#include "app/shell/navigate.h"
#include "app/shell/state_providers.h"
#include "app/shell/theme.h"

#include <algorithm>

namespace app {

namespace {

QString trKey(const QString& key, const Placeholders& params = {}) {
  LocaleModel::Lookup lookup;
  lookup.params = params;
  return service<LocaleModel>().translate(key, lookup);
}

// Gives an empty token when nobody is signed in; the catalogue is requested with it all the same.
QString loginToken() {
  const UserRecord* user = userModel().currentUser();
  return user ? user->token : QString();
}

// The service is looked up, not required, so the result can be null and callers test it before
// they log.
std::shared_ptr<AnalyticsService> analytics() {
  return ServiceLocator::instance().find<AnalyticsService>();
}

// The text of a remote setting read as an integer, `fallback` when it is none.
qint64 remoteInteger(const QString& key, qint64 fallback) {
  // The fallback also goes in as the setting's default text. A text such as "twenty", or an empty
  // one, fails the conversion, `ok` becomes false and the fallback is returned.
  bool ok = false;
  const qint64 v = service<RemoteConfig>().value(key, QString::number(fallback)).toLongLong(&ok);
  return ok ? v : fallback;
}

}  // namespace

// A missing category or id leaves its key out instead of sending an empty value. The quantity is 1
// whatever the device count: `payWithMethod` puts the count in the variant, so five devices on a
// three-device plan give "link-3" as the second category and "link-5" as the variant.
Json CheckoutItem::toMap() const {
  Json m = Json::object();
  m["currency"] = "CNY";
  if (!category.isEmpty()) m["item_category"] = toStd(category);
  m["item_category2"] = toStd(category2);
  if (id) m["item_id"] = toStd(*id);
  m["item_name"] = toStd(name);
  m["item_variant"] = toStd(variant);
  m["price"] = price;
  m["quantity"] = 1;
  return m;
}

// --- StorePageState ---------------------------------------------------------------------------

StorePageState::StorePageState(QObject* parent) : ScreenState(parent) { readMaxExtraDevices(); }

// Disposal is started here, while this class's members and its `RouteAware` part still exist. The
// callback set in `init` hands `this` to the route observers, which would be too late in the base
// class's destructor.
StorePageState::~StorePageState() { dispose(); }

void StorePageState::setView(QObject* view) {
  if (view_ == view) return;
  view_ = view;
  Q_EMIT changed();
}

void StorePageState::setPlanId(const QString& id) {
  initialId_ = routeText(id);
  Q_EMIT changed();
}

void StorePageState::setPlanPid(const QString& pid) {
  initialPid_ = routeText(pid);
  Q_EMIT changed();
}

QVariant StorePageState::routeDevices() const { return routeCountValue(routeDevices_); }

void StorePageState::setRouteDevices(const QVariant& devices) {
  routeDevices_ = routeCount(devices);
  Q_EMIT changed();
}

void StorePageState::setTabIndex(int index) {
  // Any index but 1 means the regular tab, so 2 and -1 both become 0.
  index = index == 1 ? 1 : 0;
  if (tabIndex_ == index) return;
  tabIndex_ = index;
  Q_EMIT tabIndexChanged();
}

QString StorePageState::selectedId() const {
  return selected_ ? selected_->id.value_or(QString()) : QString();
}

void StorePageState::readMaxExtraDevices() {
  // Runs in the constructor and again once the remote settings are refreshed, so the limit can
  // change while the page is open. It is 20 when the setting is no integer.
  maxExtraDevices_ = remoteInteger(QStringLiteral("max_extra_devices"), 20);
}

qint64 StorePageState::clampRouteDevices(qint64 devices, qint64 link, qint64 maxExtra) {
  // With 3 included devices and 20 extra allowed, a route count of 1 becomes 3, 5 stays 5 and 50
  // becomes 23.
  return std::min(std::max(devices, link), link + maxExtra);
}

void StorePageState::init() {
  // The route arguments are read from here on, so `type_` and `routeCoupon_` must be set before
  // `init` runs.
  setTabIndex(type_ == QLatin1String("vip") ? 1 : 0);
  if (!routeCoupon_.isEmpty()) routeCouponPending_ = routeCoupon_;
  // Recorded before the signals are connected and the first load starts, so that
  // `dependenciesChanged` does not take the present access type for a new one and load the
  // catalogue twice.
  loadedUserType_ = userModel().userType();
  connect(&userModel(), &UserModel::changed, this, &StorePageState::dependenciesChanged);
  connect(&service<LocaleModel>(), &LocaleModel::changed, this,
          &StorePageState::dependenciesChanged);
  connect(&storeModel(), &StoreModel::changed, this, &StorePageState::changed);
  // The route observer: the page's route exists once the view is placed.
  QMetaObject::invokeMethod(this, &StorePageState::dependenciesChanged, Qt::QueuedConnection);
  // The page does not remember which of the two observers it subscribed to, so it leaves both.
  onDispose([this] {
    AppRouter& router = service<AppRouter>();
    router.shellRouteObserver().unsubscribe(this);
    router.rootRouteObserver().unsubscribe(this);
  });
  start();
}

// Static, with the page as a guarded pointer, because the page may be closed while the settings
// are fetched. Settings fetched within the last minute are fresh enough.
QCoro::Task<> StorePageState::refreshConfiguration(QPointer<StorePageState> page) {
  RefreshOptions options;
  options.maxAge = Milliseconds(60000);
  co_await BackendRemoteConfig::refresh(options);
  if (!page || !page->isMounted()) co_return;
  // The device limit is read again before the signal, so the panel is rebuilt with the new limit.
  page->readMaxExtraDevices();
  Q_EMIT page->changed();
  // The popup gets the page as its host. Without a notice service there is no popup to wait for,
  // and the coupon is validated straight away.
  if (auto notice = ServiceLocator::instance().find<ShopNoticeService>())
    co_await notice->showShopPopup(page.data());
  else
    page->revalidateCoupon();
}

QCoro::Task<> StorePageState::start() {
  QPointer<StorePageState> self(this);
  // The configuration and the catalogue load side by side.
  refreshConfiguration(self);
  // The call above is not awaited: a QCoro task starts running when it is called, so both loads
  // are under way while only this one is waited for. The tour is requested after the catalogue
  // load has ended, whatever its outcome.
  co_await loadPlans(Milliseconds(10000));
  if (!self || !self->isMounted()) co_return;
  if (auto tours = ServiceLocator::instance().find<FeatureTourService>())
    tours->requestTour(QStringLiteral("store"));
}

QCoro::Task<> StorePageState::loadPlans(std::optional<Milliseconds> maxAge) {
  QPointer<StorePageState> self(this);
  // The token is read when the load starts, so a load begun after a sign-in uses the new user's
  // token.
  const PlansLoad load =
      co_await storeModel().loadPlans(QStringLiteral("buy"), loginToken(), maxAge);
  // A failure leaves the lists as they were; the page shows them again.
  if (self && self->isMounted() && load.outcome == PlansLoad::Outcome::failed)
    Q_EMIT self->changed();
}

void StorePageState::dependenciesChanged() {
  if (!isMounted()) return;
  // The route can be found only once the view is in place, so this is tried on each call until it
  // succeeds. `subscribed_` then keeps the page from subscribing a second time.
  if (!subscribed_ && view_) {
    AppRouter& router = service<AppRouter>();
    if (RouteEntry* route = router.routeOf(view_.data())) {
      // Each navigator has its own observer, and the page must watch the one whose navigator holds
      // its route to learn that it is on top again.
      RouteObserver& observer = route->navigator() == router.rootNavigator()
                                    ? router.rootRouteObserver()
                                    : router.shellRouteObserver();
      observer.subscribe(this, route);
      subscribed_ = true;
    }
  }
  const QString type = userModel().userType();
  // Sent even when the access type is the same, because a change of language or user also alters
  // the texts and the upgrade label.
  Q_EMIT changed();
  if (type == loadedUserType_) return;
  // Signed in, signed out or another access type: the catalogue and its prices change.
  loadedUserType_ = type;
  // The new type is stored before this call, so further user signals during the load do not start
  // another one.
  loadPlans(std::nullopt);
}

// Any choice, even of no plan, ends the preselection from the route; otherwise the lists could
// later override what the user picked.
void StorePageState::selectPlan(std::optional<Plan> plan) {
  initialId_.reset();
  initialPid_.reset();
  // Choosing the same plan again, or none, keeps the count. A different plan starts at its
  // included devices: going from a plan with 3 devices, raised to 6, to one with 5 gives 5.
  qint64 count = devices_;
  if (plan && !(selected_ && *selected_ == *plan)) count = plan->link;
  // The route's count is used up by the first call, and takes effect only if that call goes from
  // no plan to a plan. With 3 included devices, a route count of 5 opens the panel at 5 instead of
  // 3.
  if (routeDevices_) {
    if (!selected_ && plan) count = clampRouteDevices(*routeDevices_, plan->link, maxExtraDevices_);
    routeDevices_.reset();
  }
  selected_ = std::move(plan);
  devices_ = count;
  Q_EMIT changed();
  // Must stay after the plan and the count are stored, since the validation belongs to exactly
  // those values. It also lets a code from the route be checked once there is a plan to check it
  // against.
  if (attempted_ || (!code_.isEmpty() && routeCouponPending_)) validateCoupon();
}

// Moves one step per call, whatever the size of `delta`, and stays between the plan's included
// devices and those plus the extra ones. With 3 included and 20 extra that is 3 to 23. At either
// end nothing is emitted and no coupon is validated again.
void StorePageState::changeDevices(int delta) {
  if (!selected_) return;
  if (delta < 0 && selected_->link < devices_)
    --devices_;
  else if (delta > 0 && devices_ < selected_->link + maxExtraDevices_)
    ++devices_;
  else
    return;
  Q_EMIT changed();
  if (attempted_) validateCoupon();
}

// Returns 0 without a plan, and `checkout` treats 0 as a free order. If the plan costs 3000 for
// the device count and the current validation brings it to 2400, the result is 2400. A validation
// without a price discount leaves it at 3000.
qint64 StorePageState::payableAmount() const {
  if (!selected_) return 0;
  const auto v = currentValidation();
  if (v && v->hasPriceDiscount()) return v->finalPrice();
  return priceForDevices(*selected_, devices_);
}

namespace {

// These two predicates pick the coupons that matter to each total: price coupons for `baseTotal`,
// extra-day coupons for `baseDays`. A coupon of one kind does not affect the base shown for the
// other.
bool isPriceCoupon(const Coupon& c) {
  return c.discountType == QLatin1String("percentage") || c.discountType == QLatin1String("fixed");
}
bool isTimeCoupon(const Coupon& c) { return c.discountType == QLatin1String("extra_days"); }

}  // namespace

qint64 StorePageState::baseTotal() const {
  if (!selected_) return 0;
  const auto v = currentValidation();
  const bool onList = v && v->hasPriceDiscount() && !v->allFromDiscountedPrice(isPriceCoupon);
  return priceForDevices(*selected_, devices_, onList);
}

qint64 StorePageState::baseDays() const {
  if (!selected_) return 0;
  const auto v = currentValidation();
  // The display form of the days is used only if the coupon adds time, the plan has a bonus of its
  // own and at least one time coupon does not work on the discounted price. It is the same form a
  // card shows as "baseDays".
  const bool display =
      v && v->extraTime > 0 && selected_->bonusTime > 0 && !v->allFromDiscountedPrice(isTimeCoupon);
  return planDays(*selected_, display);
}

bool StorePageState::showsBaseTotal(double width) const {
  const auto v = currentValidation();
  // The width matters only while a price discount puts two totals side by side; a single total is
  // shown at any width.
  return !(v && v->hasPriceDiscount()) || width >= 390;
}

std::optional<Plan> StorePageState::findVipAlternative() const {
  const QList<Plan>& vip = storeModel().vipPlans();
  if (!selected_ || selected_->isVip() || selected_->link <= 0 || vip.isEmpty())
    return std::nullopt;
  // Two comparisons are needed: the total covers the extra devices the user added, while the price
  // for one device keeps a plan from being offered merely because many devices were added.
  const qint64 total = priceForDevices(*selected_, devices_);
  const qint64 perDevice = priceForDevices(*selected_, 1);
  // One currency unit (100 hundredths) of tolerance.
  std::optional<Plan> best;
  for (const Plan& p : vip) {
    const qint64 amount = planAmount(p);
    if (p.time != selected_->time || amount <= 0) continue;
    // The VIP plan may cost up to 99 hundredths more. Against a VIP price of 3000, a total of 2901
    // passes and 2900 does not. There is no lower bound, so a cheaper VIP plan passes as well.
    if (!(total > amount - 100 && perDevice > priceForDevices(p, 1) - 100)) continue;
    // Keeps the cheapest match; at equal prices the earlier plan in the list stays.
    if (!best || amount < planAmount(*best)) best = p;
  }
  return best;
}

QVariantMap StorePageState::panel() const {
  QVariantMap m;
  m.insert(QStringLiteral("shown"), selected_.has_value());
  // Without a plan the map holds only "shown", so the view must test that before it reads the
  // other keys.
  if (!selected_) return m;
  const Plan& plan = *selected_;
  m.insert(QStringLiteral("deviceLabel"),
           trKey(devices_ == 1 ? QStringLiteral("checkout_device")
                               : QStringLiteral("checkout_device_plural")));
  m.insert(QStringLiteral("devices"), devices_);
  // These two limits must match the ones in `changeDevices`, or a button would look usable and do
  // nothing.
  m.insert(QStringLiteral("canDecrease"), plan.link < devices_);
  m.insert(QStringLiteral("canIncrease"), devices_ < plan.link + maxExtraDevices_);
  m.insert(QStringLiteral("totalLabel"), trKey(QStringLiteral("checkout_total")));
  const auto v = currentValidation();
  const bool discount = v && v->hasPriceDiscount();
  m.insert(QStringLiteral("discount"), discount);
  m.insert(QStringLiteral("total"), formatPlanPrice(plan, baseTotal()));
  // The final values are empty texts unless the current validation changes them. After a change of
  // plan or device count the old validation no longer counts, and the plain total returns until a
  // new one arrives.
  m.insert(QStringLiteral("finalTotal"),
           discount ? formatPlanPrice(plan, v->finalPrice()) : QString());
  const bool extra = v && v->extraTime > 0;
  m.insert(QStringLiteral("extraTime"), extra);
  m.insert(QStringLiteral("daysLabel"), trKey(QStringLiteral("days")));
  m.insert(QStringLiteral("finalDays"), extra ? QString::number(v->finalDays()) : QString());
  m.insert(QStringLiteral("baseDays"), extra ? QString::number(baseDays()) : QString());
  QString hint;
  if (const auto vip = findVipAlternative())
    hint = trKey(QStringLiteral("vip_same_price_recommend"),
                 {{QStringLiteral("name"), vip->localizedName(service<LocaleModel>().language())},
                  {QStringLiteral("price"), formatPlanPrice(*vip)},
                  {QStringLiteral("devices"), QString::number(vip->link)}});
  m.insert(QStringLiteral("vipHint"), hint);
  m.insert(QStringLiteral("checkout"), trKey(QStringLiteral("checkout")));
  return m;
}

QString StorePageState::noticeBar() const {
  return service<RemoteConfig>().value(QStringLiteral("shop_notice_bar"), QString());
}

// Empty for a user without an `oid`, and when none of the enabled accesses can be upgraded. One
// that can is enough.
QString StorePageState::upgradeLabel() const {
  const UserRecord* user = userModel().currentUser();
  if (!user || !user->oid) return {};
  const QList<Access> enabled = accessModel().enabledAccesses();
  const bool offered = std::any_of(enabled.begin(), enabled.end(),
                                   [](const Access& a) { return upgradeOfferedFor(a); });
  return offered ? upgradeEntryLabel() : QString();
}

void StorePageState::openUpgrade() { navigate(QStringLiteral("planUpgrade"), view_.data()); }

void StorePageState::onTabTapped(int index) {
  setTabIndex(index);
  // The tab has already changed by now, and the dialog is not waited for, so it does not hold up
  // the switch.
  if (index == 1 && popupCanShow(PopupId::planDiff)) showPlanDiff();
}

QCoro::Task<> StorePageState::showPlanDiff() {
  QPointer<StorePageState> self(this);
  AppDialogOptions o;
  o.topWidget = kNoticeIconUrl;
  o.title = trKey(QStringLiteral("regular_vs_vip_title"));
  o.message = trKey(QStringLiteral("regular_vs_vip_body"));
  o.dismissLabel = trKey(QStringLiteral("popup_dismiss"));
  o.checkboxValue = planDiffOptOut_;
  o.checkboxLabel = trKey(QStringLiteral("not_show_again"));
  // Captures the guarded pointer, as the dialog can still be open when the page is gone.
  o.onCheckboxChanged = [self](bool value) {
    if (self) self->planDiffOptOut_ = value;
  };
  co_await showAppDialog(std::move(o));
  recordPopupShown(PopupId::planDiff, self ? self->planDiffOptOut_ : false);
}

void StorePageState::onCheckoutPressed() {
  if (selected_) checkout(this);
}

// `self` is used before the first wait, so the caller must pass a live page; `onCheckoutPressed`
// passes itself. An amount above 0 asks for a payment method, while 0 asks only for a
// confirmation.
QCoro::Task<> StorePageState::checkout(QPointer<StorePageState> self) {
  if (self->payableAmount() > 0) {
    const QVariant method = co_await service<AppRouter>().showDialogAndWait(kMethodPickerUrl);
    // A picker closed without a choice gives no usable text, and the checkout ends there without
    // an order.
    if (!self || method.typeId() != QMetaType::QString || method.toString().isEmpty()) co_return;
    self->payWithMethod(method.toString());
    if (auto a = analytics()) a->logEvent(QStringLiteral("payment_selected"));
    co_return;
  }
  AppDialogOptions o;
  o.title = trKey(QStringLiteral("free_checkout_popup_title"));
  o.message = trKey(QStringLiteral("free_checkout_popup_msg"));
  o.dismissLabel = trKey(QStringLiteral("free_checkout_popup_btn"));
  o.showCloseIcon = true;
  const QVariant result = co_await showAppDialog(std::move(o));
  // Only an explicit true goes on; closing the dialog any other way orders nothing.
  if (self && result.typeId() == QMetaType::Bool && result.toBool())
    co_await self->payWithMethod(QStringLiteral("free"));
}

QCoro::Task<> StorePageState::payWithMethod(QString method) {
  QPointer<StorePageState> self(this);
  if (!userModel().isSignedIn()) {
    co_await showAccountRequired(view_);
    co_return;
  }
  // One order at a time: `busy_` stays set until `createOrder` returns, so a second press
  // meanwhile does nothing.
  if (busy_ || !selected_) co_return;
  // Copies, so that the event and the order describe the same choice even if the selection changes
  // while the order is being made.
  const Plan plan = *selected_;
  const qint64 devices = devices_;
  if (auto a = analytics()) {
    CheckoutItem item;
    item.category = plan.type;
    item.category2 = QStringLiteral("link-") + QString::number(plan.link);
    item.id = plan.pid;
    item.name = plan.localizedName(service<LocaleModel>().language());
    item.variant = QStringLiteral("link-") + QString::number(devices);
    // Amounts are whole hundredths and the event takes currency units, so 1999 is sent as 19.99.
    // The item carries the plan's own price; the event's value below is the price for the chosen
    // device count, without the coupons.
    item.price = double(planAmount(plan)) / 100.0;
    const std::optional<QString> coupon =
        appliedCodes_.isEmpty() ? std::nullopt
                                : std::optional<QString>(appliedCodes_.join(QLatin1Char(',')));
    a->logBeginCheckout(coupon, Json::array({item.toMap()}),
                        double(priceForDevices(plan, devices)) / 100.0);
  }
  busy_ = true;
  Q_EMIT changed();
  co_await createOrder(method, plan, devices, appliedCodes_);
  // The page may have been closed while the order was made; its members must not be touched then.
  if (!self) co_return;
  busy_ = false;
  Q_EMIT changed();
}

// The arguments are taken by value because the coroutine still needs them after the caller's own
// objects may be gone.
QCoro::Task<> StorePageState::createOrder(QString method, Plan plan, qint64 devices,
                                          QStringList codes) {
  QPointer<StorePageState> self(this);
  // The handle outlives the page: its view closes itself through it.
  QPointer<LoadingDialog> loading = new LoadingDialog(&service<AppRouter>());
  loading->open();
  Json params = orderParams(plan, devices, codes);
  const PayOutcome out = co_await planCatalogue().pay(view_, method, std::move(params));
  // Each outcome closes the loading dialog if it still exists. A busy or rejected payment shows no
  // message from here; a failed one is reported, but only while the page lives.
  switch (out.outcome) {
    case PayOutcome::Outcome::ordered:
      if (loading) loading->close();
      try {
        if (self) self->handleOrderResult(method, out.order);
      } catch (const std::exception& e) {
        // The order exists; a fault in showing it is not a failed order.
        qCWarning(lcPlans) << "the order's pages could not open:" << e.what();
      }
      break;
    case PayOutcome::Outcome::failed:
      if (self)
        self->onOrderFailed(loading, out.error);
      else if (loading)
        loading->close();
      break;
    case PayOutcome::Outcome::busy:
    case PayOutcome::Outcome::rejected:
      if (loading) loading->close();
      break;
  }
}

// Does nothing for an order without a "payurl". The link opens even if the page has closed
// meanwhile, because the order already exists; only the pending page needs a mounted view to
// navigate from.
void presentOrder(const QString& method, Json order, QObject* view, bool mounted,
                  const std::optional<QString>& fromOid, const QVariantMap& more) {
  if (!order.is_object() || !order.contains("payurl")) return;
  // The pending page receives the order itself, so the chosen method is added when the answer does
  // not name one. A method already in the order is kept.
  if (!order.contains("method")) order["method"] = toStd(method);
  const QString url = textForm(order["payurl"]);
  const Json& mode = memberOf(order, "mode");
  // Case does not matter, so "QRCode" counts too. A missing or null mode means an ordinary link.
  const bool qr = !mode.is_null() && textForm(mode).toLower() == QLatin1String("qrcode");
  if (qr) {
    if (auto a = analytics())
      a->logEvent(QStringLiteral("payment_link"), Json{{"url", toStd(loggedUrlForm(url))}});
  } else {
    openPaymentLink(url, QStringLiteral("launch_url_payment_link"));
  }
  if (!mounted || !view) return;
  NavigateOptions nav;
  QVariantMap extra = more;
  extra.insert(QStringLiteral("payment"), jsonToVariant(order));
  extra.insert(QStringLiteral("qrcode"), qr);
  // With an earlier order id the pending page replaces the present route instead of being put on
  // top of it, so going back does not return to the earlier order's page.
  if (fromOid) {
    extra.insert(QStringLiteral("fromOid"), *fromOid);
    nav.replace = true;
  }
  nav.extra = extra;
  navigate(QStringLiteral("paymentPending"), view, nav);
}

void StorePageState::handleOrderResult(const QString& method, Json order) {
  presentOrder(method, std::move(order), view_.data(), isMounted());
}

void StorePageState::onOrderFailed(LoadingDialog* loading, std::exception_ptr error) {
  // Closed before the mounted check, so that the dialog does not stay over the app when the page
  // is no longer shown.
  if (loading) loading->close();
  if (!isMounted()) return;
  showCheckoutFailure(error);
}

// --- PlanTileState ----------------------------------------------------------------------------

PlanTileState::PlanTileState(QObject* parent) : ScreenState(parent) {}

void PlanTileState::setPage(StorePageState* page) {
  if (page_ == page) return;
  // Without this, a former page would go on triggering checks of this list's selection.
  if (page_) disconnect(page_, nullptr, this, nullptr);
  page_ = page;
  if (page_) connect(page_, &StorePageState::changed, this, &PlanTileState::scheduleReconcile);
  Q_EMIT changed();
  scheduleReconcile();
}

void PlanTileState::setActive(bool active) {
  if (active_ == active) return;
  active_ = active;
  scheduleReconcile();
}

void PlanTileState::init() {
  connect(&storeModel(), &StoreModel::changed, this, &PlanTileState::scheduleReconcile);
  connect(&service<LocaleModel>(), &LocaleModel::changed, this, &PlanTileState::scheduleReconcile);
  scheduleReconcile();
}

const QList<Plan>& PlanTileState::plans() const {
  return kind_ == QLatin1String("vip") ? storeModel().vipPlans() : storeModel().regularPlans();
}

bool PlanTileState::tivaraStyle() const { return AppTheme::current().isTivaraFamily(); }

// Redraws at once, but merges the selection checks: several signals before the queued call runs
// lead to a single `reconcileSelection`.
void PlanTileState::scheduleReconcile() {
  Q_EMIT changed();
  if (reconcileQueued_ || !isMounted()) return;
  reconcileQueued_ = true;
  // After this frame, as the views have been rebuilt.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared first, because `reconcileSelection` may change the page's choice, whose signal
        // comes straight back to `scheduleReconcile`. That call must be able to queue another
        // pass.
        reconcileQueued_ = false;
        reconcileSelection();
      },
      Qt::QueuedConnection);
}

// Each pass takes at most one step. If the chosen plan has left the catalogue, this pass clears
// it; the page's signal queues the next pass, which finds no choice and takes the recommended
// plan. The chain ends once the choice is in the catalogue or there is nothing to choose.
void PlanTileState::reconcileSelection() {
  if (!page_ || !isMounted() || !active_) return;
  StorePageState& page = *page_;
  const StoreModel& store = storeModel();
  auto holdsPid = [](const QList<Plan>& list, const std::optional<QString>& pid) {
    return std::any_of(list.begin(), list.end(), [&](const Plan& p) { return p.pid == pid; });
  };
  if (const auto& selected = page.selectedPlan()) {
    // Both lists are searched, because the chosen plan may belong to the tab that is not shown.
    if (!holdsPid(store.vipPlans(), selected->pid) &&
        !holdsPid(store.regularPlans(), selected->pid))
      page.selectPlan(std::nullopt);
    return;
  }
  if (page.preselectionPending()) {
    // Copied before `selectPlan` resets them. Either may be empty, and an empty one must not match
    // a plan.
    const QString id = page.planId(), pid = page.planPid();
    for (const QList<Plan>* list : {&store.vipPlans(), &store.regularPlans()}) {
      for (const Plan& p : *list) {
        if ((!id.isEmpty() && p.id == id) || (!pid.isEmpty() && p.pid == pid)) {
          const int tab = p.isVip() ? 1 : 0;
          page.selectPlan(p);
          QPointer<StorePageState> target(&page);
          // The tab changes in a later event loop pass, after this selection has finished, and the
          // guarded pointer covers a page that closes before then.
          QMetaObject::invokeMethod(
              &page,
              [target, tab] {
                if (target) target->setTabIndex(tab);
              },
              Qt::QueuedConnection);
          return;
        }
      }
    }
  }
  const QList<Plan>& list = plans();
  // Reached also when the preselected plan is not in the lists. If no plan is recommended either,
  // as with lists still empty before the first load, the preselection stays pending and is tried
  // again at the next change.
  auto recommended =
      std::find_if(list.begin(), list.end(), [](const Plan& p) { return p.recommended; });
  if (recommended != list.end()) page.selectPlan(*recommended);
}

void PlanTileState::tap(int index) {
  const QList<Plan>& list = plans();
  // An index from a card that no longer exists after a catalogue change is ignored.
  if (page_ && index >= 0 && index < list.size()) page_->selectPlan(list.at(index));
}

void PlanTileState::refresh() {
  // A second pull during a refresh is ignored. Every outcome in `runRefresh` resets the flag, or
  // no further pull would work.
  if (refreshing_) return;
  refreshing_ = true;
  refreshHeader_.clear();
  Q_EMIT refreshChanged();
  runRefresh();
}

QCoro::Task<> PlanTileState::runRefresh() {
  QPointer<PlanTileState> self(this);
  const PlansLoad load =
      co_await storeModel().loadPlans(QStringLiteral("buy"), loginToken(), std::nullopt);
  if (!self) co_return;
  switch (load.outcome) {
    case PlansLoad::Outcome::loaded:
      if (page_ && page_->selectedPlan()) {
        // A reference into the page's chosen plan, which `selectPlan` overwrites, so it must not
        // be used after that call.
        const auto& pid = page_->selectedPlan()->pid;
        if (std::none_of(load.plans.begin(), load.plans.end(),
                         [&](const Plan& p) { return p.pid == pid; }))
          page_->selectPlan(std::nullopt);
      }
      showRefreshResult(QStringLiteral("plan_update_success"));
      break;
    case PlansLoad::Outcome::failed:
      showRefreshResult(QStringLiteral("plan_update_failed"));
      break;
    case PlansLoad::Outcome::skipped:
    case PlansLoad::Outcome::rejected:
      // Nothing was fetched or reported here, so the header stays empty and only the spinner state
      // ends.
      refreshing_ = false;
      Q_EMIT refreshChanged();
      break;
  }
}

void PlanTileState::showRefreshResult(const QString& key) {
  refreshing_ = false;
  refreshHeader_ = trKey(key);
  Q_EMIT refreshChanged();
  // The timer clears only the text it was started for. If a new pull has emptied the header in the
  // meantime, it leaves things alone.
  singleShot(Milliseconds(1000), this, [this, shown = refreshHeader_] {
    if (refreshHeader_ != shown) return;
    refreshHeader_.clear();
    Q_EMIT refreshChanged();
  });
}

QVariantList PlanTileState::cards() const {
  QVariantList out;
  for (int i = 0; i < plans().size(); ++i) out << buildCard(i);
  return out;
}

// `index` must be valid for `plans()`, as `at` does not accept one outside the list; `cards`
// passes only such values.
QVariantMap PlanTileState::buildCard(int index) const {
  const Plan& plan = plans().at(index);
  const QString language = service<LocaleModel>().language();
  const bool vip = kind_ == QLatin1String("vip");
  const QString theme = AppTheme::current().word();
  QColor accent = AppTheme::current().mainColour();
  // VIP cards replace the theme's main colour with a fixed one, which depends only on the theme's
  // word.
  if (vip) accent = QColor(theme == QLatin1String("plenvik") ? 0xFFC9A227 : 0xFFF6814C);
  const qint64 days = planDays(plan);
  const qint64 off = percentOff(plan);
  const bool bonus = plan.bonusTime > 0;

  QVariantMap m;
  m.insert(QStringLiteral("index"), index);
  m.insert(QStringLiteral("selected"),
           page_ && page_->selectedPlan() && *page_->selectedPlan() == plan);
  m.insert(QStringLiteral("vip"), vip);
  m.insert(QStringLiteral("accent"), accent);
  m.insert(QStringLiteral("name"), plan.localizedName(language));
  // A negative `flow` stands for unlimited data and must not reach the size formatter.
  m.insert(QStringLiteral("dataLine"),
           trKey(QStringLiteral("plan_data"),
                 {{QStringLiteral("data"), plan.flow < 0 ? trKey(QStringLiteral("unlimited"))
                                                         : formatByteSize(plan.flow)}}));
  m.insert(
      QStringLiteral("devicesLine"),
      trKey(plan.link == 1 ? QStringLiteral("plan_device") : QStringLiteral("plan_device_plural"),
            {{QStringLiteral("count"), QString::number(plan.link)}}));
  m.insert(QStringLiteral("daysText"),
           trKey(QStringLiteral("days_display"),
                 {{QStringLiteral("days"), QString::number(days)},
                  {QStringLiteral("day_unit"), trKey(QStringLiteral("day_unit"))}}));
  m.insert(QStringLiteral("hasBonus"), bonus);
  m.insert(QStringLiteral("baseDays"), bonus ? QString::number(planDays(plan, true)) : QString());
  m.insert(QStringLiteral("bonusLine"),
           bonus ? trKey(QStringLiteral("plan_time_bonus"),
                         {{QStringLiteral("days"), QString::number(planDays(plan, true))},
                          {QStringLiteral("days_bonus"), QString::number(bonusDays(plan))}})
                 : QString());
  // A plan shorter than a day has no price per day.
  m.insert(QStringLiteral("unitPriceLine"),
           plan.showUnitPrice && days >= 1
               ? trKey(QStringLiteral("plan_unit_price"),
                       {{QStringLiteral("plan_unit_price"), unitPriceText(plan, days)},
                        {QStringLiteral("plan_unit"),
                         service<LocaleModel>().translateFirst(
                             {QStringLiteral("plan_day_unit"), QStringLiteral("day_unit")})}})
               : QString());
  m.insert(QStringLiteral("discountLine"),
           plan.showDiscountRate ? trKey(QStringLiteral("plan_discount_rate"),
                                         {{QStringLiteral("percentage_off"), QString::number(off)},
                                          {QStringLiteral("remaining_price"), formatDiscount(off)}})
                                 : QString());
  m.insert(QStringLiteral("price"), formatPlanPrice(plan));
  m.insert(QStringLiteral("listPrice"), showsListPrice(plan) ? listPriceText(plan) : QString());
  // A plan that is both popular and recommended gets the recommended text and colour.
  const bool ribbon = plan.popular || plan.recommended;
  m.insert(QStringLiteral("ribbon"),
           ribbon ? trKey(plan.recommended ? QStringLiteral("plan_recommended")
                                           : QStringLiteral("plan_special"))
                  : QString());
  m.insert(QStringLiteral("ribbonColour"), QColor(plan.recommended ? 0xFFF76525 : 0xFFA21327));
  m.insert(QStringLiteral("bandColour"),
           QColor(theme == QLatin1String("plenvik") ? 0xFFC9A227 : 0xFFEB363A));
  m.insert(QStringLiteral("background"),
           vip ? QStringLiteral("assets/images/themes/quorvane/plan_bg_vip.png")
               : QStringLiteral("assets/images/themes/quorvane/plan_bg.png"));
  return m;
}

}  // namespace app
