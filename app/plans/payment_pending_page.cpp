/*
 * Waits for a payment to arrive and then hands over to a result page. init() fixes the deadline
 * and starts a one-second timer; a tick() past the deadline ends the wait, and the others start
 * query() when one is due, whose answer goes to handleOrderState(). An order that is paid, refused
 * or expired leads to stop(), which also invalidates an answer still on its way, and then to
 * showResult(), whose route arguments select the texts and link of the result page. The route
 * arguments must be set before init(), since the deadline and the inquiry link are computed there
 * once.
 */
#include "payment_pending_page.h"

#include "owned_plans.h"
#include "payment_method_picker.h"
#include "payment_pages.h"
#include "payments.h"
#include "plan_texts.h"

#include "app/account_centre/user_model.h"
#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/shell/dialogs.h"
#include "app/shell/link_policy.h"
#include "app/shell/navigate.h"
#include "app/shell/qr_image.h"
#include "app/shell/route_args.h"
#include "app/shell/shell_support.h"
#include "app/shell/snack_bar.h"
#include "app/shell/state_providers.h"
#include "app/shell/theme.h"

namespace app {

namespace {

// The QR code's width in points.
constexpr int kQrSize = 200;

QString trKey(const QString& key, const Placeholders& params = {}) {
  LocaleModel::Lookup lookup;
  lookup.params = params;
  return service<LocaleModel>().translate(key, lookup);
}

QString firstOf(const QStringList& keys, std::optional<QString> defaultText = std::nullopt) {
  LocaleModel::Lookup lookup;
  lookup.defaultText = std::move(defaultText);
  return service<LocaleModel>().translateFirst(keys, lookup);
}

// Without a current user the token is empty, and the calls that take it still go out.
QString loginToken() {
  const UserRecord* user = userModel().currentUser();
  return user ? user->token : QString();
}

void logEvent(const QString& name) {
  // With no analytics service found the event is dropped and the payment flow goes on.
  if (auto a = ServiceLocator::instance().find<AnalyticsService>()) a->logEvent(name);
}

std::optional<Access> accessOf(const QVariant& v) {
  // The type must match exactly: a null, a map or a text counts as no order.
  if (v.metaType() == QMetaType::fromType<Access>()) return v.value<Access>();
  return std::nullopt;
}

// The user's plan end and the owned plans, once an order was paid.
QCoro::Task<> refreshAfterPayment(QString token) {
  const StatusRefreshOptions options;
  try {
    // A failure here is swallowed so that the owned plans below are loaded all the same.
    co_await userModel().refreshStatus(options);
  } catch (...) {
    // The user model has reported it.
  }
  co_await accessModel().loadAccesses(std::move(token), std::nullopt);
}

}  // namespace

QString usdtAmountText(qint64 millionths) {
  const bool negative = millionths < 0;
  const qint64 whole = (negative ? -millionths : millionths) / 1000000;
  // The padding to six digits keeps the leading zeros of the fraction: 1050000 gives "050000",
  // trimmed to "05", hence 1.05. Unpadded it would read 1.5. The loop below leaves at least one
  // digit, so 10000000 ends as 10.0.
  QString fraction = QStringLiteral("%1").arg((negative ? -millionths : millionths) % 1000000, 6,
                                              10, QLatin1Char('0'));
  while (fraction.size() > 1 && fraction.endsWith(QLatin1Char('0'))) fraction.chop(1);
  return (negative ? QStringLiteral("-") : QString()) + QString::number(whole) + QLatin1Char('.') +
         fraction;
}

QString countdownText(Milliseconds remaining) {
  // Part seconds are cut off, so the last 999 ms already read 0:00:00. 3725 seconds give 1:02:05.
  const qint64 seconds = std::max<qint64>(0, remaining.count() / 1000);
  return QStringLiteral("%1:%2:%3")
      .arg(seconds / 3600)
      .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// --- PaymentPendingPageState ------------------------------------------------------------------

PaymentPendingPageState::PaymentPendingPageState(QObject* parent) : ScreenState(parent) {}

// Disposed here rather than left to the base destructor, because the stop() registered in init()
// uses the timer and generation of this class, which are gone by then.
PaymentPendingPageState::~PaymentPendingPageState() { dispose(); }

void PaymentPendingPageState::setView(QObject* view) {
  if (view_ == view) return;
  view_ = view;
  Q_EMIT changed();
}

QVariant PaymentPendingPageState::currentOrder() const {
  return currentOrder_ ? QVariant::fromValue(*currentOrder_) : QVariant();
}
void PaymentPendingPageState::setCurrentOrder(const QVariant& order) {
  currentOrder_ = accessOf(order);
  Q_EMIT changed();
}
QVariant PaymentPendingPageState::upgradeOrder() const {
  return upgradeOrder_ ? QVariant::fromValue(*upgradeOrder_) : QVariant();
}
void PaymentPendingPageState::setUpgradeOrder(const QVariant& order) {
  upgradeOrder_ = accessOf(order);
  Q_EMIT changed();
}
QVariant PaymentPendingPageState::expireArgument() const {
  return expire_ ? QVariant(*expire_) : QVariant();
}
void PaymentPendingPageState::setExpireArgument(const QVariant& expire) {
  bool ok = false;
  const qint64 minutes = expire.toLongLong(&ok);
  // A missing, null or non-numeric value leaves expire_ unset. That hides the countdown, yet
  // init() still applies the default deadline.
  expire_ =
      expire.isValid() && !expire.isNull() && ok ? std::optional<qint64>(minutes) : std::nullopt;
  Q_EMIT changed();
}

QString PaymentPendingPageState::orderId() const {
  // An upgrade may come without an "oid" of its own; the new order then supplies it.
  if (!oid_.isEmpty()) return oid_;
  return upgradeOrder_ ? upgradeOrder_->oidText() : QString();
}

void PaymentPendingPageState::init() {
  const qint64 now = clock().monotonicMs();
  // Minutes to milliseconds: an "expire" of 15 puts the deadline 900000 ms after the opening.
  deadlineMono_ = now + expire_.value_or(kDefaultExpireMinutes) * 60 * 1000;
  // Counting from the opening delays the first query by a full poll interval instead of sending it
  // on the first tick.
  lastQueryMono_ = now;
  const std::optional<QString> link =
      service<RemoteConfig>().value(QStringLiteral("payment_inquiry_link"));
  // The user's token goes into the link only when it leads to the service's own hosts.
  inquiryLink_ =
      link ? fillLinkPlaceholders(*link, {{QStringLiteral("oid"), orderId()}}) : QString();
  // Judged on the filled link, so the control is offered just when openInquiry() would accept the
  // address.
  inquiryOpenable_ = isPaymentLink(inquiryLink_);
  timer_ = repeating(Milliseconds(1000), this, [this] { tick(); });
  onDispose([this] { stop(); });
  // Without an order there is nothing to wait for: the page leaves after its first frame.
  QPointer<PaymentPendingPageState> self(this);
  // Queued because the page cannot be popped while it is still being set up. The page may be gone
  // when the call runs, hence the guarded pointer and the mounted check.
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (self && self->isMounted() && self->orderId().isEmpty())
          service<AppRouter>().popFrom(self->view_.data());
      },
      Qt::QueuedConnection);
  Q_EMIT changed();
}

Milliseconds PaymentPendingPageState::remaining() const {
  // Clamped at zero, since the deadline can lie up to a tick in the past before tick() notices it.
  return Milliseconds(std::max<qint64>(0, deadlineMono_ - clock().monotonicMs()));
}

void PaymentPendingPageState::stop() {
  if (timer_) timer_->stop();
  // Stopping the timer does not recall a query already sent. The new number makes query() discard
  // its answer, so a second result page cannot follow the first.
  ++generation_;
}

void PaymentPendingPageState::tick() {
  if (!polling()) return;
  const qint64 now = clock().monotonicMs();
  // The comparison is strict: a tick exactly on the deadline still counts as waiting. This test
  // comes before the query check, so a slow answer cannot hold the page open.
  if (deadlineMono_ < now) {
    stop();
    QVariantMap args{{QStringLiteral("link"), inquiryLink_}};
    // An expired upgrade is reported as "pending"; for a plain order the status is left out and
    // the result page keeps its initial "not_receive".
    if (!fromOid_.isEmpty()) args.insert(QStringLiteral("status"), QStringLiteral("pending"));
    showResult(args);
    logEvent(QStringLiteral("payment_not_receive"));
    return;
  }
  if (showCountdown()) Q_EMIT ticked();
  // Both conditions must clear. If an answer takes 7 seconds, the interval has already passed and
  // the next query starts at the first tick after it; if it takes 1 second, the next still waits
  // for the fifth.
  if (queryInFlight_ || now - lastQueryMono_ < kPollInterval.count()) return;
  lastQueryMono_ = now;
  query(generation_);
}

QCoro::Task<> PaymentPendingPageState::query(quint64 generation) {
  // The page can be destroyed while the request is out, so no member may be touched after the wait
  // until this pointer has been tested.
  QPointer<PaymentPendingPageState> self(this);
  queryInFlight_ = true;
  const QMap<QString, Access> pair =
      co_await ownedPlans().fetchOrderPair(orderId(), loginToken(), false);
  if (!self) co_return;
  // Cleared before the generation test, so the flag falls even for an answer that is then dropped.
  queryInFlight_ = false;
  if (generation != generation_ || !isMounted()) co_return;
  const auto order = pair.constFind(QStringLiteral("order"));
  // An answer without an "order" entry becomes no order, which changes nothing and lets polling
  // continue.
  handleOrderState(order == pair.constEnd() ? std::nullopt : std::optional<Access>(*order));
}

void PaymentPendingPageState::handleOrderState(const std::optional<Access>& order) {
  if (!order) return;
  if (order->state == QLatin1String("enable")) {
    stop();
    // Not awaited: the result page appears at once while the user's status and plans load behind
    // it. The task uses no member of this page, so it may outlive it.
    refreshAfterPayment(loginToken());
    showResult({{QStringLiteral("status"), QStringLiteral("success")}});
    logEvent(QStringLiteral("payment_success"));
  } else if (order->state == QLatin1String("disable") || order->state == QLatin1String("timeout")) {
    // States other than these and "enable" fall through, and the timer keeps asking.
    stop();
    showResult({{QStringLiteral("link"), inquiryLink_}});
    logEvent(QStringLiteral("payment_not_receive"));
  }
}

void PaymentPendingPageState::showResult(QVariantMap arguments) {
  if (!isMounted() || !view_) return;
  NavigateOptions nav;
  // Replacing the pending page keeps the way back from leading to a wait that has ended.
  nav.replace = true;
  nav.extra = std::move(arguments);
  navigate(QStringLiteral("paymentStatus"), view_.data(), nav);
}

QString PaymentPendingPageState::title() const {
  // The wording for the method wins over the general one: "wechat" with a QR code tries
  // "payment_wechat_qr_code_title", then "payment_qr_code_title".
  return firstOf(
      {QStringLiteral("payment_") + method_ + QLatin1Char('_') + kind() + QStringLiteral("_title"),
       QStringLiteral("payment_") + kind() + QStringLiteral("_title")});
}

QVariantMap PaymentPendingPageState::instructions() const {
  QVariantMap out;
  const QString specific = QStringLiteral("payment_") + method_ + QLatin1Char('_') + kind();
  const QString general = QStringLiteral("payment_") + method_;
  for (const char* part : {"alert", "headnote", "desc", "footnote"}) {
    const QString suffix = QStringLiteral("_inst_") + QLatin1String(part);
    // The empty default makes a part without a translation come out as empty text. For "usdt"
    // without a QR code, "payment_usdt_pending_inst_desc" is tried before
    // "payment_usdt_inst_desc".
    const QString text = firstOf({specific + suffix, general + suffix}, QString());
    const bool html = looksLikeHtml(text);
    out.insert(QLatin1String(part),
               QVariantMap{{QStringLiteral("text"), text},
                           {QStringLiteral("html"), html},
                           {QStringLiteral("startAligned"), !html && isNumberedText(text)}});
  }
  return out;
}

QString PaymentPendingPageState::usdtAmount() const {
  return method_ == QLatin1String("usdt") && amount_ > 0 ? usdtAmountText(amount_) : QString();
}

QString PaymentPendingPageState::qrSource() const {
  return qrMode_ && !payurl_.isEmpty() ? qrImageSource(payurl_, kQrSize) : QString();
}

QString PaymentPendingPageState::watermark() const {
  if (method_ != QLatin1String("wechat") && method_ != QLatin1String("alipay")) return {};
  LocaleModel::Lookup lookup;
  lookup.defaultText = QStringLiteral("加速器专用");
  return service<LocaleModel>().translate(QStringLiteral("payment_qr_watermark"), lookup);
}

QString PaymentPendingPageState::planLine(const Access& order) const {
  return planSummaryLine(order.displayName(service<LocaleModel>().language()), order.link,
                         order.flow);
}

QVariantMap PaymentPendingPageState::planBlock() const {
  // Depends on the current order alone; a new order by itself leaves the block hidden.
  QVariantMap m{{QStringLiteral("shown"), currentOrder_.has_value()}};
  if (currentOrder_) m.insert(QStringLiteral("current"), planLine(*currentOrder_));
  m.insert(QStringLiteral("upgrade"), upgradeOrder_ ? planLine(*upgradeOrder_) : QString());
  return m;
}

void PaymentPendingPageState::copyAddress() {
  if (!payurl_.isEmpty()) copyToClipboard(QPointer<QObject>(this), payurl_);
}

void PaymentPendingPageState::openInquiry() {
  // Filled once, when the page opened.
  openPaymentLink(inquiryLink_, QStringLiteral("launch_url_payment_inquiry"));
}

void PaymentPendingPageState::cancelUpgrade() { runCancelUpgrade(); }

QCoro::Task<> PaymentPendingPageState::runCancelUpgrade() {
  QPointer<PaymentPendingPageState> self(this);
  // The upgraded order: the one the page was given, else the route's "fromOid".
  const QString from = currentOrder_ ? currentOrder_->oidText() : fromOid_;
  // Polling goes on during this request. If it throws, the lines below are skipped and the page
  // keeps waiting for the payment.
  co_await ownedPlans().cancelUpgrade(from, loginToken());
  if (!self) co_return;
  stop();
  AppDialogOptions o;
  o.title = trKey(QStringLiteral("plan_upgrade_cancel"));
  o.message = trKey(QStringLiteral("plan_upgrade_cancel_msg"));
  co_await showAppDialog(std::move(o));
  // Tested again because the page may have been closed or destroyed while the dialog was open.
  if (self && self->isMounted()) service<AppRouter>().popFrom(self->view_.data());
}

// --- PaymentResultPageState -------------------------------------------------------------------

PaymentResultPageState::PaymentResultPageState(QObject* parent) : ScreenState(parent) {}

void PaymentResultPageState::setView(QObject* view) {
  if (view_ == view) return;
  view_ = view;
  Q_EMIT changed();
}

void PaymentResultPageState::init() {
  linkOpenable_ = isPaymentLink(fillLinkPlaceholders(link_));
  Q_EMIT changed();
}

bool PaymentResultPageState::successful() const {
  // An explicit "success" argument outranks the status: false together with the status "success"
  // counts as unsuccessful, though the texts still follow the status.
  if (success_.isValid() && !success_.isNull()) return isTruthy(success_);
  return status_ == QLatin1String("success");
}

QString PaymentResultPageState::text(const QString& suffix) const {
  // A status without texts of its own falls back to those of a payment not received.
  return firstOf({QStringLiteral("payment_") + status_ + suffix,
                  QStringLiteral("payment_not_receive") + suffix});
}

QString PaymentResultPageState::title() const { return text(QStringLiteral("_title")); }
QString PaymentResultPageState::message() const { return text(QStringLiteral("_msg")); }
QString PaymentResultPageState::description() const { return text(QStringLiteral("_desc")); }

void PaymentResultPageState::openAccount() {
  NavigateOptions nav;
  nav.go = true;
  // Starts from the router's root context, so it works without view_ being set.
  navigate(
      AppTheme::current().isTivaraFamily() ? QStringLiteral("myPlans") : QStringLiteral("account"),
      service<AppRouter>().rootContext(), nav);
}

void PaymentResultPageState::openInquiry() {
  openPaymentLink(fillLinkPlaceholders(link_), QStringLiteral("launch_url_payment_inquiry"));
}

void PaymentResultPageState::goHome() {
  NavigateOptions nav;
  nav.go = true;
  navigate(QStringLiteral("home"), service<AppRouter>().rootContext(), nav);
}

// --- the pages --------------------------------------------------------------------------------

void showCheckoutFailure(std::exception_ptr error) {
  openAppDialog(errorDialog(trKey(QStringLiteral("checkout_failed")),
                            failureMessage(error).value_or(QString())));
}

}  // namespace app
