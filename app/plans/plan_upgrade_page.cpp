/*
 * Runs the plan upgrade page and the card that leads to it. The page loads the user's order and
 * any pending upgrade, then the plans on sale, picks a plan and a device count, and has that
 * choice quoted before an order can be made. The getters build maps for the view from this state,
 * and changed() tells the view to read them again. The flag busy_ keeps loading, quoting and new
 * choices apart, and the coroutines check that the page still exists after they wait. The card
 * only decides whether to show itself and opens the page, with or without a proposed choice.
 */
#include "plan_upgrade_page.h"

#include "owned_plans.h"
#include "payment_pages.h"
#include "payments.h"
#include "plan_catalogue.h"
#include "plan_texts.h"
#include "plans_logging.h"
#include "route_values.h"

#include "app/account_centre/account_prompts.h"
#include "app/account_centre/user_model.h"
#include "app/backend/remote_config.h"
#include "app/core/app_config.h"
#include "app/core/models/prices.h"
#include "app/core/models/record_text.h"
#include "app/core/service_locator.h"
#include "app/shell/dialogs.h"
#include "app/shell/navigate.h"
#include "app/shell/router.h"
#include "app/shell/state_providers.h"

#include <algorithm>
#include <cmath>

namespace app {

namespace {

QString loginToken() {
  const UserRecord* user = userModel().currentUser();
  return user ? user->token : QString();
}

QString currentOrderId() {
  const UserRecord* user = userModel().currentUser();
  return user && user->oid ? *user->oid : QString();
}

// The fallback serves twice: for a key that is absent and for a value that is no whole number.
qint64 remoteInteger(const QString& key, qint64 fallback) {
  bool ok = false;
  const qint64 v = service<RemoteConfig>().value(key, QString::number(fallback)).toLongLong(&ok);
  return ok ? v : fallback;
}

}  // namespace

// Sorts the caller's list in place: VIP plans first, then the longer, then the dearer. The plan
// proposed is the current one's neighbour towards the front of that order. Returns nothing only
// for an empty list.
std::optional<Plan> defaultUpgradePlan(QList<Plan>& options,
                                       const std::optional<QString>& currentPid) {
  if (options.isEmpty()) return std::nullopt;
  std::stable_sort(options.begin(), options.end(), [](const Plan& a, const Plan& b) {
    if (a.isVip() != b.isVip()) return a.isVip();
    if (a.timeDisplay != b.timeDisplay) return a.timeDisplay > b.timeDisplay;
    return a.rmb > b.rmb;
  });
  qsizetype at = 0;
  if (currentPid) {
    for (qsizetype i = 0; i < options.size(); ++i)
      if (options.at(i).pid == currentPid) {
        at = i;
        break;
      }
  }
  // Position 0 means that the current plan already leads the order or that it was not found; both
  // get the first plan.
  if (at == 0) return options.first();
  const Plan& current = options.at(at);
  // In VIP plans of 365, 90 and 30 days, a current plan of 90 days gets the one of 365. The index
  // cannot fall below 0, because position 0 has returned above.
  if (current.isVip()) return options.at(at - 1);
  // A regular plan: the VIP plan of the same length, else the shortest VIP plan that is longer.
  const qint64 t = current.time;
  // With VIP lengths 365 and 30 and t = 90, the walk stops at 30 and steps back to 365. With t =
  // 30 it returns the equal plan. With t = 400 it stops at once and stays on the first. A regular
  // plan ends the VIP part, so the last VIP plan before it, the shortest, is taken.
  for (qsizetype i = 0; i < options.size(); ++i) {
    const Plan& p = options.at(i);
    if (p.timeDisplay < t || !p.isVip()) return options.at(i == 0 ? 0 : i - 1);
    if (p.timeDisplay == t) return p;
  }
  return options.first();
}

// The amount is in hundredths, rounded to a whole number: "1500.6" gives 1501. Text that is no
// number, infinite values and sizes above 9e15 fall back to 1000; the bound also keeps llround
// within the range of qint64.
qint64 minUpgradeAmount() {
  const QString text = service<RemoteConfig>().value(QStringLiteral("plan_upgrade_min_amount"),
                                                     QStringLiteral("1000"));
  bool ok = false;
  const double v = text.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(v) || std::abs(v) > 9e15) return 1000;
  return static_cast<qint64>(std::llround(v));
}

// For example, 1000 becomes "10.00" and then "10.0", 1050 becomes "10.5", and 1234 stays "12.34".
QString minUpgradeAmountText(qint64 hundredths) {
  QString text = QString::number(double(hundredths) / 100.0, 'f', 2);
  // A real number's plain text: trailing zeros go, one fraction digit stays.
  while (text.endsWith(QLatin1Char('0')) && !text.endsWith(QLatin1String(".0"))) text.chop(1);
  return text;
}

// --- PlanUpgradePageState -------------------------------------------------------------------

PlanUpgradePageState::PlanUpgradePageState(QObject* parent) : ScreenState(parent) {
  maxExtraDevices_ = remoteInteger(QStringLiteral("max_extra_devices"), 20);
  minAmount_ = minUpgradeAmount();
}

PlanUpgradePageState::~PlanUpgradePageState() { dispose(); }

void PlanUpgradePageState::setView(QObject* view) {
  if (view_ == view) return;
  view_ = view;
  Q_EMIT changed();
}

// The pid is kept until the first plan choice, by loadOrders or by the user, and is then dropped
// so that it cannot override a later one.
void PlanUpgradePageState::setPid(const QString& pid) {
  routePid_ = routeText(pid);
  Q_EMIT changed();
}

QVariant PlanUpgradePageState::routeDevicesValue() const { return routeCountValue(routeDevices_); }

void PlanUpgradePageState::setRouteDevices(const QVariant& devices) {
  routeDevices_ = routeCount(devices);
  Q_EMIT changed();
}

void PlanUpgradePageState::init() {
  connect(&userModel(), &UserModel::changed, this, &PlanUpgradePageState::dependenciesChanged);
  connect(&storeModel(), &StoreModel::loadingChanged, this, &PlanUpgradePageState::changed);
  connect(&service<LocaleModel>(), &LocaleModel::changed, this, &PlanUpgradePageState::changed);
  // After this frame: the page's route exists once the view is placed.
  QMetaObject::invokeMethod(this, &PlanUpgradePageState::dependenciesChanged, Qt::QueuedConnection);
}

// Runs once after init and again at each change of the user. Orders are loaded only while there is
// no current order and nothing is running, so repeated changes do not start a second load.
void PlanUpgradePageState::dependenciesChanged() {
  if (!isMounted()) return;
  Q_EMIT changed();
  if (!userModel().isSignedIn()) {
    // The view is captured as a QPointer because it may be gone by the time the queued call runs.
    QPointer<QObject> view = view_;
    QMetaObject::invokeMethod(
        this, [view] { showAccountRequired(view, true); }, Qt::QueuedConnection);
    return;
  }
  if (!currentOrder_ && !busy_) loadOrders();
}

// Holds busy_ across all its waits, so the page takes no choice before the first quote is in.
// After each wait it stops if the page was destroyed or unmounted.
QCoro::Task<> PlanUpgradePageState::loadOrders() {
  QPointer<PlanUpgradePageState> self(this);
  busy_ = true;
  const QString token = loginToken();
  const QMap<QString, Access> pair =
      co_await ownedPlans().fetchOrderPair(currentOrderId(), token, true);
  if (!self || !self->isMounted()) co_return;
  if (pair.contains(QStringLiteral("order"))) currentOrder_ = pair.value(QStringLiteral("order"));
  if (pair.contains(QStringLiteral("upgrade")))
    upgradeOrder_ = pair.value(QStringLiteral("upgrade"));
  if (upgradeOrder_ && upgradeOrder_->state == QLatin1String("paying")) {
    // The pending upgrade is followed on the pending page, which takes this page's place.
    NavigateOptions nav;
    nav.replace = true;
    const QString from = currentOrder_ ? currentOrder_->oidText() : currentOrderId();
    // The orders already fetched travel with the route, and fromOid falls back to the user's order
    // id when the current order did not arrive.
    QVariantMap extra{{QStringLiteral("oid"), upgradeOrder_->oidText()},
                      {QStringLiteral("fromOid"), from},
                      {QStringLiteral("upgradeOrder"), QVariant::fromValue(*upgradeOrder_)}};
    if (currentOrder_)
      extra.insert(QStringLiteral("currentOrder"), QVariant::fromValue(*currentOrder_));
    nav.extra = extra;
    navigate(QStringLiteral("paymentPending"), view_.data(), nav);
    co_return;
  }
  if (!currentOrder_ || currentOrder_->state == QLatin1String("disable")) {
    upgradeable_ = false;
    busy_ = false;
    Q_EMIT changed();
    co_return;
  }
  Milliseconds tenSeconds(10000);
  // The outcome is not looked at: a failed load leaves the store's lists as they were, and the
  // options are built from those.
  co_await storeModel().loadPlans(QStringLiteral("buy"), token, tenSeconds);
  if (!self || !self->isMounted()) co_return;
  options_.clear();
  options_ << storeModel().vipPlans() << storeModel().regularPlans();
  const QString brand = service<AppConfigService>().brand();
  const bool sameBrand = !currentOrder_->app.is_null() && textForm(currentOrder_->app) == brand;
  // A null pid stays empty here instead of becoming text, so that it matches no plan below.
  const std::optional<QString> currentPid =
      currentOrder_->pid.is_null() ? std::nullopt
                                   : std::optional<QString>(textForm(currentOrder_->pid));
  const bool listed = std::any_of(options_.begin(), options_.end(),
                                  [&](const Plan& p) { return currentPid && p.pid == currentPid; });
  // The current plan must belong to this brand and still be on sale. Otherwise no plan is
  // selected, no quote is asked for, and the view has the texts of blocked() to show.
  if (!sameBrand || !listed) upgradeable_ = false;
  if (upgradeable_) {
    if (!routePid_) {
      selected_ = defaultUpgradePlan(options_, currentPid);
    } else {
      // A plan named by the route wins over the default. If it is not among the options, the
      // default is proposed as if no pid had been given.
      auto named = std::find_if(options_.begin(), options_.end(),
                                [&](const Plan& p) { return p.pid == routePid_; });
      selected_ = named != options_.end() ? std::optional<Plan>(*named)
                                          : defaultUpgradePlan(options_, currentPid);
      routePid_.reset();
    }
    devices_ = selected_ ? selected_->link : 0;
    if (routeDevices_ && selected_) {
      // With 3 devices included and 20 extra allowed the range is 3 to 23, so a route value of 30
      // becomes 23 and 1 becomes 3. The max with 0 is needed because std::clamp requires an upper
      // bound that is not below the lower one.
      devices_ = std::clamp(*routeDevices_, selected_->link,
                            selected_->link + std::max<qint64>(maxExtraDevices_, 0));
    }
    routeDevices_.reset();
    co_await refreshQuote(true);
    if (!self || !self->isMounted()) co_return;
  }
  loaded_ = true;
  busy_ = false;
  Q_EMIT changed();
}

// Quotes are filed under the plan's pid and the device count, so changing either one looks for
// another quote.
PlanUpgradePageState::QuoteKey PlanUpgradePageState::key() const {
  return {selected_ ? selected_->pid.value_or(QString()) : QString(), devices_};
}

// The first quote runs inside loadOrders, which already holds busy_ and releases it itself;
// initial therefore skips both the check and the release. Other calls end at once while something
// is running.
QCoro::Task<> PlanUpgradePageState::refreshQuote(bool initial) {
  QPointer<PlanUpgradePageState> self(this);
  if (!initial) {
    if (busy_) co_return;
    busy_ = true;
  }
  quoteError_.reset();
  Q_EMIT changed();
  // The choice is noted before the wait, so the answer is filed under the choice it was asked for,
  // whatever is selected when it arrives.
  const QuoteKey asked = key();
  const std::optional<QString> pid = selected_ ? selected_->pid : std::nullopt;
  const QString from = currentOrder_ ? currentOrder_->oidText() : QString();
  std::optional<Json> answer;
  std::exception_ptr failure;
  // The two callbacks write into locals of this coroutine, which stay alive while it is suspended
  // here. The results are applied only after the check that the page still exists.
  co_await ownedPlans().fetchUpgradeQuote(
      from, devices_, pid, loginToken(), [&answer](const Json& quote) { answer = quote; },
      [&failure](std::exception_ptr error) { failure = error; });
  if (!self) co_return;
  // A failure leaves the previous quote in place and only sets the error text; an answer is
  // applied even when a failure was reported too.
  if (answer)
    applyQuote(*answer, asked.first, asked.second);
  else if (failure)
    quoteError_ = failureMessage(failure).value_or(planText(QStringLiteral("unexpected_error")));
  if (!initial) busy_ = false;
  Q_EMIT changed();
}

// Handles two forms of quote. One with a "price" gives the amount to pay for exactly this choice.
// One with only a "discount" gives the trade-in value, and amountToPay subtracts it from the new
// plan's total.
void PlanUpgradePageState::applyQuote(const Json& quote, const QString& pid, qint64 devices) {
  Quote q;
  q.tradeIn = priceInCurrency(memberOf(quote, "discount"));
  q.price = priceInCurrency(memberOf(quote, "price"));
  const Json& dynamic = memberOf(quote, "dynamic");
  // Without a "dynamic" member, a quote with a price counts as dynamic and one without a price as
  // fixed.
  dynamic_ =
      quote.is_object() && quote.contains("dynamic") ? isTruthy(dynamic) : q.price.has_value();
  pricedQuotes_ = q.price.has_value();
  lastQuote_ = q;
  // Dynamic prices may change between requests, so earlier ones are dropped and only the quote
  // just received remains.
  if (dynamic_) quotes_.clear();
  if (q.price) quotes_[{pid, devices}] = q;
  Q_EMIT changed();
}

qint64 PlanUpgradePageState::newTotal() const {
  return selected_ ? priceForDevices(*selected_, devices_) : 0;
}

// A priced quote of the present choice comes first. Without one, the last quote's trade-in is
// shown, so the line keeps a value while a new choice is being quoted.
std::optional<qint64> PlanUpgradePageState::tradeInAmount() const {
  if (auto it = quotes_.find(key()); pricedQuotes_ && it != quotes_.end())
    return it->second.tradeIn;
  return lastQuote_ ? lastQuote_->tradeIn : std::nullopt;
}

// Empty means not known yet, which is different from zero. A priced quote counts only for its own
// choice, so after a change the amount is empty until the new quote arrives. Otherwise it is
// computed here: a total of 5000 with a trade-in of 1200 leaves 3800, and a missing trade-in
// counts as 0.
std::optional<qint64> PlanUpgradePageState::amountToPay() const {
  if (!lastQuote_ || !selected_) return std::nullopt;
  if (pricedQuotes_) {
    auto it = quotes_.find(key());
    if (it == quotes_.end()) return std::nullopt;
    return it->second.price;
  }
  return newTotal() - lastQuote_->tradeIn.value_or(0);
}

// An unknown amount is not enough, so an upgrade cannot be started without a quote.
bool PlanUpgradePageState::amountEnough() const {
  const auto amount = amountToPay();
  return amount && *amount >= minAmount_;
}

// Requests for a dynamic quote are left out, as they follow every choice; checkout() reports them
// as "quoting".
bool PlanUpgradePageState::progress() const {
  return storeModel().loading() || (busy_ && !dynamic_);
}

// The index refers to options_ in the order in which options() lists it to the view.
void PlanUpgradePageState::selectOption(int index) {
  if (index >= 0 && index < options_.size()) selectPlan(options_.at(index));
}

void PlanUpgradePageState::selectPlan(const Plan& plan) {
  if (busy_) return;
  routePid_.reset();
  qint64 count = devices_;
  // Choosing the same plan again keeps the device count; another plan starts with the devices it
  // includes.
  if (!selected_ || selected_->id != plan.id) count = plan.link;
  // The route's device count applies only to the first selection and is dropped in either case.
  if (routeDevices_) {
    if (!selected_)
      count =
          std::clamp(*routeDevices_, plan.link, plan.link + std::max<qint64>(maxExtraDevices_, 0));
    routeDevices_.reset();
  }
  selected_ = plan;
  devices_ = count;
  Q_EMIT changed();
  afterChoice();
}

// Only the sign of delta counts: +5 also adds a single device. The count stays between the plan's
// included devices and that number plus maxExtraDevices_; a step beyond either end changes nothing
// and asks for no quote.
void PlanUpgradePageState::changeDevices(int delta) {
  if (busy_ || !selected_) return;
  if (delta < 0 && devices_ > selected_->link)
    --devices_;
  else if (delta > 0 && devices_ < selected_->link + maxExtraDevices_)
    ++devices_;
  else
    return;
  Q_EMIT changed();
  afterChoice();
}

void PlanUpgradePageState::afterChoice() {
  // A priced quote belongs to its choice: another choice is quoted again (a fixed quote only
  // when that choice has none yet).
  const bool quoted = quotes_.count(key()) > 0;
  // A fixed quote without a price is not repeated, because its trade-in holds for other choices
  // too and the total is computed locally. After an error, a choice without a stored quote is
  // tried again.
  if (dynamic_ || (pricedQuotes_ && !quoted) || (quoteError_ && !quoted)) refreshQuote();
}

void PlanUpgradePageState::retryQuote() {
  if (!busy_ && upgradeable_ && currentOrder_) refreshQuote();
}

void PlanUpgradePageState::onUpgradePressed() {
  if (!amountEnough() || busy_) return;
  pickMethod(this);
}

// Takes the page as a QPointer because the dialog can stay open longer than the page lives. A
// result that is not a string, or an empty one, means that no method was picked.
QCoro::Task<> PlanUpgradePageState::pickMethod(QPointer<PlanUpgradePageState> self) {
  const QVariant method = co_await service<AppRouter>().showDialogAndWait(kMethodPickerUrl);
  if (!self || method.typeId() != QMetaType::QString || method.toString().isEmpty()) co_return;
  co_await self->payWithMethod(method.toString());
}

// Signing in, busy_ and the selection are checked again here, since each can have changed while
// the method dialog was open.
QCoro::Task<> PlanUpgradePageState::payWithMethod(QString method) {
  if (!userModel().isSignedIn()) {
    co_await showAccountRequired(view_);
    co_return;
  }
  if (busy_ || !selected_) co_return;
  busy_ = true;
  Q_EMIT changed();
  std::optional<QString> from;
  if (currentOrder_ && !currentOrder_->oid.is_null()) from = currentOrder_->oidText();
  // Not awaited: the loading dialog covers the wait.
  createUpgradeOrder(devices_, from, method, *selected_);
  // Reached as soon as createUpgradeOrder first suspends, not when the order is finished. From
  // then on a second order is held back by pay(), which answers busy while one is under way.
  busy_ = false;
  Q_EMIT changed();
}

// Takes its arguments by value, so a choice made during the wait does not alter the order. It may
// finish after the page is gone, which is why self is tested at every use after pay.
QCoro::Task<> PlanUpgradePageState::createUpgradeOrder(qint64 devices,
                                                       std::optional<QString> fromOid,
                                                       QString method, Plan plan) {
  QPointer<PlanUpgradePageState> self(this);
  QPointer<LoadingDialog> loading = new LoadingDialog(&service<AppRouter>());
  loading->open();
  // Orders name plans by their pid, as the store's do.
  Json params = Json::object();
  params["pid"] = toStd(plan.pid.value_or(QString()));
  params["currency"] = nullptr;
  // A plan that includes 3 devices, ordered for 5, sends "2": the extra devices, not the total.
  params["link"] = toStd(extraDevicesParam(plan, devices));
  if (fromOid) params["upgrading_from_oid"] = toStd(*fromOid);
  const PayOutcome out = co_await planCatalogue().pay(view_, method, std::move(params));
  // Closed before the outcome is handled, so that it does not cover the order's pages or the
  // failure message.
  if (loading) loading->close();
  switch (out.outcome) {
    case PayOutcome::Outcome::ordered:
      // The order already exists on the server at this point, so a failure to open its pages is
      // logged and not reported as a failed order. Without the page, presentOrder gets a null view
      // and false for mounted.
      try {
        QVariantMap extra;
        if (self && self->currentOrder_)
          extra.insert(QStringLiteral("currentOrder"), QVariant::fromValue(*self->currentOrder_));
        presentOrder(method, out.order, self ? self->view_.data() : nullptr,
                     self && self->isMounted(), fromOid, extra);
      } catch (const std::exception& e) {
        qCWarning(lcPlans) << "the order's pages could not open:" << e.what();
      }
      break;
    case PayOutcome::Outcome::failed:
      if (self) self->showCheckoutFailed(nullptr, out.error);
      break;
    case PayOutcome::Outcome::busy:
    case PayOutcome::Outcome::rejected:
      break;
  }
}

void PlanUpgradePageState::showCheckoutFailed(LoadingDialog* loading, std::exception_ptr error) {
  if (loading) loading->close();
  if (!isMounted()) return;
  showCheckoutFailure(error);
}

void PlanUpgradePageState::openStore() {
  NavigateOptions nav;
  nav.go = true;
  navigate(QStringLiteral("store"), service<AppRouter>().rootContext(), nav);
}

// The texts shown instead of the choice, in two cases: the order has ended (state "disable"), or
// its plan cannot be upgraded. The title for an expired plan stays empty in the second case.
QVariantMap PlanUpgradePageState::blocked() const {
  const bool ended = currentOrder_ && currentOrder_->state == QLatin1String("disable");
  QVariantMap m;
  m.insert(QStringLiteral("heading"), planText(QStringLiteral("plan_not_upgradeable")));
  m.insert(QStringLiteral("expiredTitle"),
           ended ? planText(QStringLiteral("plan_expired_title")) : QString());
  m.insert(QStringLiteral("message"), planText(ended ? QStringLiteral("plan_expired_msg")
                                                     : QStringLiteral("plan_not_upgradeable_msg")));
  QStringList keys;
  // The label for a plan that cannot be upgraded is tried first; if it has no translation, the one
  // for an expired plan serves both cases.
  if (!ended) keys << QStringLiteral("plan_not_upgradeable_button");
  keys << QStringLiteral("plan_expired_button");
  m.insert(QStringLiteral("button"), service<LocaleModel>().translateFirst(keys));
  return m;
}

QVariantMap PlanUpgradePageState::current() const {
  QVariantMap m;
  m.insert(QStringLiteral("shown"), upgradeable_ && currentOrder_.has_value());
  // Without an order the map holds only "shown", which is then false; the view must not count on
  // the other keys.
  if (!currentOrder_) return m;
  const Access& order = *currentOrder_;
  m.insert(QStringLiteral("heading"), planText(QStringLiteral("plan_current")));
  m.insert(QStringLiteral("name"), localizedValue(order.name));
  m.insert(QStringLiteral("line"),
           devicesText(order.link) + QStringLiteral(",  ") + allowanceText(order.flow));
  const auto tradeIn = tradeInAmount();
  m.insert(
      QStringLiteral("tradeIn"),
      planText(QStringLiteral("plan_trade_in_amount"),
               {{QStringLiteral("amount"), tradeIn ? formatPrice(*tradeIn, QStringLiteral("rmb"))
                                                   : planText(QStringLiteral("not_applicable"))}}));
  m.insert(QStringLiteral("tradeInNote"), planText(QStringLiteral("plan_trade_in_amount_msg")));
  m.insert(QStringLiteral("newHeading"), planText(QStringLiteral("plan_new")));
  return m;
}

QVariantList PlanUpgradePageState::options() const {
  QVariantList out;
  const QString language = service<LocaleModel>().language();
  for (const Plan& p : options_) {
    QVariantMap m;
    m.insert(QStringLiteral("label"), planSummaryLine(p.localizedName(language), p.link, p.flow));
    m.insert(QStringLiteral("vip"), p.isVip());
    m.insert(QStringLiteral("selected"), selected_ && *selected_ == p);
    m.insert(QStringLiteral("pid"), p.pid.value_or(QString()));
    out << m;
  }
  return out;
}

// Without a selected plan only "shown" is filled in. The limits for the two device buttons have to
// match those in changeDevices, or a button would be enabled and do nothing.
QVariantMap PlanUpgradePageState::checkout() const {
  QVariantMap m;
  m.insert(QStringLiteral("shown"), upgradeable_ && currentOrder_ && selected_.has_value());
  if (!selected_) return m;
  const Plan& plan = *selected_;
  m.insert(QStringLiteral("deviceLabel"),
           planText(devices_ == 1 ? QStringLiteral("checkout_device")
                                  : QStringLiteral("checkout_device_plural")));
  m.insert(QStringLiteral("devices"), devices_);
  m.insert(QStringLiteral("canDecrease"), !busy_ && devices_ > plan.link);
  m.insert(QStringLiteral("canIncrease"), !busy_ && devices_ < plan.link + maxExtraDevices_);
  m.insert(QStringLiteral("total"),
           planText(QStringLiteral("plan_upgrade_total"),
                    {{QStringLiteral("amount"), formatPlanPrice(plan, newTotal())}}));
  const auto amount = amountToPay();
  QStringList keys;
  // The label for a quoted price is preferred when the quote had one; the label for a difference
  // is also the fallback when the first has no translation.
  if (pricedQuotes_) keys << QStringLiteral("plan_upgrade_price_total");
  keys << QStringLiteral("plan_upgrade_difference");
  LocaleModel::Lookup lookup;
  lookup.params = {{QStringLiteral("amount"), amount ? formatPlanPrice(plan, *amount) : QString()}};
  m.insert(QStringLiteral("toPay"), service<LocaleModel>().translateFirst(keys, lookup));
  m.insert(QStringLiteral("quoting"), busy_);
  m.insert(QStringLiteral("checkoutMsg"), planText(QStringLiteral("plan_upgrade_checkout_msg")));
  // The hint needs a known amount below the minimum. While the amount is unknown there is no hint,
  // although "canUpgrade" is false then as well.
  m.insert(QStringLiteral("minMsg"),
           amount && *amount < minAmount_
               ? planText(QStringLiteral("plan_upgrade_min_amount_msg"),
                          {{QStringLiteral("amount"), minUpgradeAmountText(minAmount_)}})
               : QString());
  m.insert(QStringLiteral("quoteError"), quoteError_.value_or(QString()));
  m.insert(QStringLiteral("retry"), planText(QStringLiteral("retry")));
  m.insert(QStringLiteral("canUpgrade"), !busy_ && amountEnough());
  m.insert(QStringLiteral("upgrade"), planText(QStringLiteral("upgrade")));
  return m;
}

// --- PlanUpgradeCardState -------------------------------------------------------------------

PlanUpgradeCardState::PlanUpgradeCardState(QObject* parent) : ScreenState(parent) {}

void PlanUpgradeCardState::setView(QObject* view) {
  if (view_ == view) return;
  view_ = view;
  Q_EMIT changed();
}

// The map is kept as given, while the card's decisions and its navigation read the parsed access_;
// both must be set together.
void PlanUpgradeCardState::setOrder(const QVariantMap& order) {
  order_ = order;
  access_ = Access::fromJson(variantToJson(order));
  Q_EMIT changed();
}

void PlanUpgradeCardState::init() {
  connect(&userModel(), &UserModel::changed, this, &PlanUpgradeCardState::changed);
  connect(&service<LocaleModel>(), &LocaleModel::changed, this, &PlanUpgradeCardState::changed);
}

bool PlanUpgradeCardState::shown() const { return upgradeOfferedFor(access_); }
QString PlanUpgradeCardState::addDeviceLabel() const {
  return planText(QStringLiteral("add_device_btn"));
}
QString PlanUpgradeCardState::upgradeLabel() const { return upgradeEntryLabel(); }

// Opens the upgrade page with the order's own plan and one device more, so an order for 3 devices
// proposes 4. The page still limits that number to the plan's range.
void PlanUpgradeCardState::addDevice() {
  NavigateOptions nav;
  nav.extra = QVariantMap{
      {QStringLiteral("pid"), access_.pid.is_null() ? QString() : textForm(access_.pid)},
      {QStringLiteral("devices"), access_.link + 1}};
  navigate(QStringLiteral("planUpgrade"), service<AppRouter>().rootContext(), nav);
}

// Passes neither a plan nor a device count, which leaves the proposal to defaultUpgradePlan.
void PlanUpgradeCardState::upgrade() {
  navigate(QStringLiteral("planUpgrade"), service<AppRouter>().rootContext());
}

}  // namespace app
