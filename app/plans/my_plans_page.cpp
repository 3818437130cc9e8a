/*
 * Holds the state of the plans page and carries out a plan switch. A tap passes through tapRow,
 * confirmSwitch and switchPlan to switchUserPlan, which turns failures into an outcome value, so
 * the page has one path for clearing its busy state. The rows are built anew at each read from the
 * owned-plans lists and the page's own current order, selection and busy flag. An object can be
 * destroyed while its coroutine is suspended, so a QPointer to it is tested before its members are
 * used again.
 */
#include "my_plans_page.h"

#include "owned_plans.h"
#include "plan_texts.h"

#include "app/account_centre/user_model.h"
#include "app/backend/api_client.h"
#include "app/core/analytics.h"
#include "app/core/clock.h"
#include "app/core/connection_state.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/dialogs.h"
#include "app/shell/state_providers.h"

namespace app {

namespace {

QString loginToken() {
  const UserRecord* user = userModel().currentUser();
  return user ? user->token : QString();
}

qint64 tokenCount(const UserRecord& record) {
  return record.tokens.is_array() ? qint64(record.tokens.size()) : 0;
}

}  // namespace

QCoro::Task<UserRecord> requestPlanSwitch(QString token, QString oid) {
  Json params = Json::object();
  params["token"] = toStd(token);
  params["oid"] = toStd(oid);
  RequestOptions options;
  options.params = std::move(params);
  auto client = backendApi();
  const QString path = pickApiPath(QStringLiteral("/api/v3/user/plan/switch"),
                                   QStringLiteral("/api/app/user_plan/switch"));
  const ApiResult result = co_await client->request(path, options);
  // A refusal ("not found") is the switch's own failure, never a session rejection.
  co_return readUserRecordAnswer(result, token, false);
}

// The new record is adopted only after the request has succeeded. The catch block just keeps the
// exception; it is sorted into failed or sessionEnded further down, once the user model is known
// to exist still.
QCoro::Task<PlanSwitchOutcome> switchUserPlan(QString oid) {
  AppUserModel& users = appUserModel();
  QPointer<AppUserModel> self(&users);
  const QString token = users.user() ? users.user()->token : QString();
  PlanSwitchOutcome out;
  std::exception_ptr failure;
  try {
    UserRecord record = co_await requestPlanSwitch(token, oid);
    if (!self) throw UserCallError(QStringLiteral("invalid user"));
    self->setUser(std::move(record));
    co_await self->storeUser();
    if (!self) throw UserCallError(QStringLiteral("invalid user"));
    if (auto client = backendApi()) client->markFetched(kUserStatusKey);
    const QString reason = self->user() ? self->user()->dataReason() : QString();
    // These two reasons still count as a successful switch, but to a plan with no time or data
    // left, so the tunnel is taken down. The disconnect is not awaited, so the outcome does not
    // depend on it.
    if (reason == QLatin1String("not time") || reason == QLatin1String("not flow")) {
      if (auto conn = ServiceLocator::instance().find<ConnectionService>())
        runGuarded(conn->disconnect());
    }
    out.outcome = PlanSwitchOutcome::Outcome::switched;
    out.record = self->user();
    Q_EMIT self->changed();
    co_return out;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) {
    out.error = failure;
    co_return out;
  }
  ApiErrorOptions o;
  o.notify = false;
  out.error = self->handleApiError(failure, o);
  try {
    // An exception_ptr shows its type only when rethrown. The error that handleApiError returned,
    // not the one caught, decides the outcome.
    std::rethrow_exception(out.error);
  } catch (const SessionEnded&) {
    out.outcome = PlanSwitchOutcome::Outcome::sessionEnded;
  } catch (...) {
    out.outcome = PlanSwitchOutcome::Outcome::failed;
  }
  co_return out;
}

// 190000 seconds give 2 days and "+", because 17200 seconds are left over; 3600 give 0 and "+"; a
// negative value becomes 0 without "+".
QString planDaysText(qint64 seconds) {
  seconds = std::max<qint64>(seconds, 0);
  LocaleModel::Lookup lookup;
  lookup.params = {
      {QStringLiteral("days"), QString::number(seconds / 86400)},
      {QStringLiteral("day_unit"), planText(QStringLiteral("day_unit"))},
      {QStringLiteral("day_plus"), seconds % 86400 != 0 ? QStringLiteral("+") : QString()}};
  return service<LocaleModel>().translateFirst(
      {QStringLiteral("plan_switch_days_remain_plus"), QStringLiteral("plan_switch_days_remain")},
      lookup);
}

// --- MyPlansPageState -----------------------------------------------------------------------

MyPlansPageState::MyPlansPageState(QObject* parent) : ScreenState(parent) {}
// dispose() runs here, while the members of this class still exist; in a base destructor they
// would be gone.
MyPlansPageState::~MyPlansPageState() { dispose(); }

void MyPlansPageState::setView(QObject* view) {
  if (view_ == view) return;
  view_ = view;
  Q_EMIT changed();
}

bool MyPlansPageState::loading() const { return ownedPlans().loading(); }

// A language change alters only texts, so it goes straight to changed(). The direct call at the
// end takes in the state from before the connections, such as a user already signed in.
void MyPlansPageState::init() {
  connect(&userModel(), &UserModel::changed, this, &MyPlansPageState::dependenciesChanged);
  connect(&accessModel(), &AccessModel::changed, this, &MyPlansPageState::dependenciesChanged);
  connect(&service<LocaleModel>(), &LocaleModel::changed, this, &MyPlansPageState::changed);
  dependenciesChanged();
}

void MyPlansPageState::dependenciesChanged() {
  if (!isMounted()) return;
  AppUserModel& users = appUserModel();
  const bool signedIn = users.isSignedIn();
  // Latches the step from signed out to signed in, so a refresh that cannot start yet is not lost:
  // a later change of the user or access model comes back here and tries again.
  pendingLoad_ = pendingLoad_ || (!wasSignedIn_ && signedIn);
  wasSignedIn_ = signedIn;
  currentOid_ = users.user() ? users.user()->oid : std::nullopt;
  Q_EMIT changed();
  // The refresh waits while the status request or the owned plans are loading.
  if (!pendingLoad_ || users.statusInFlight() || ownedPlans().loading()) return;
  // Cleared before the two loads start, because a change signal from either leads back here and
  // would otherwise start them again.
  pendingLoad_ = false;
  refreshStatus();
  ownedPlans().loadAccesses(loginToken());
}

QCoro::Task<> MyPlansPageState::refreshStatus() {
  QPointer<MyPlansPageState> self(this);
  StatusRefreshOptions o;
  o.devices = true;
  try {
    const UserRecord record = co_await appUserModel().refreshStatus(o);
    if (!self) co_return;
    deviceCount_ = tokenCount(record);
    currentOid_ = record.oid;
    Q_EMIT changed();
  } catch (...) {
    // Reported by the user state.
  }
}

QVariantList MyPlansPageState::rows() const {
  QVariantList out;
  const OwnedPlansModel& plans = ownedPlans();
  const QString language = service<LocaleModel>().language();
  const QDateTime now = clock().now();
  // A confirmed selection is marked while its switch runs; otherwise the current order is.
  const QString chosen = selectedOid_ ? *selectedOid_ : currentOid_.value_or(QString());
  auto row = [&](const Access& a, bool enabled) {
    const QString oid = a.oidText();
    const bool current = enabled && currentOid_ && oid == *currentOid_;
    // The current order and the ended ones are measured against the clock; another enabled order
    // shows its stored time, which does not shrink as `now` moves.
    const qint64 seconds = current || !enabled ? a.remainingSeconds(now) : a.time;
    QVariantMap m;
    m.insert(QStringLiteral("oid"), oid);
    m.insert(QStringLiteral("name"), a.displayName(language));
    m.insert(QStringLiteral("days"), planDaysText(seconds));
    m.insert(QStringLiteral("devices"), devicesText(a.link));
    m.insert(QStringLiteral("payTime"),
             a.paytime ? a.paytime->toLocalTime().toString(enabled ? QStringLiteral("yyyy/MM/dd")
                                                                   : QStringLiteral("yyyy-MM-dd"))
                       : planText(QStringLiteral("not_applicable")));
    m.insert(QStringLiteral("current"), current);
    m.insert(QStringLiteral("enabled"), enabled);
    m.insert(QStringLiteral("selected"), enabled && oid == chosen);
    m.insert(QStringLiteral("tappable"), enabled && !current && !busy_);
    m.insert(QStringLiteral("order"), jsonToVariant(a.toJson()));
    return m;
  };
  for (const Access& a : plans.enabled()) out << row(a, true);
  for (const Access& a : plans.disabled()) out << row(a, false);
  return out;
}

void MyPlansPageState::tapRow(const QString& oid) {
  if (busy_ || (currentOid_ && oid == *currentOid_)) return;
  confirmSwitch(oid);
}

QCoro::Task<> MyPlansPageState::confirmSwitch(QString oid) {
  QPointer<MyPlansPageState> self(this);
  std::optional<Access> target;
  for (const Access& a : ownedPlans().enabled())
    if (a.oidText() == oid) target = a;
  if (!target) co_return;
  ConfirmListOptions o;
  o.title = planText(QStringLiteral("plan_switch_title"));
  o.showCancel = true;
  // A plan for 3 devices with 5 signed in gets the warning; with 3 signed in it does not.
  if (target->link < deviceCount_) {
    ConfirmTextItem item;
    item.text = planText(QStringLiteral("switch_plan_confirm_body"));
    item.fontSize = 12;
    o.items << item;
  }
  const QVariant result = co_await showConfirmList(std::move(o));
  if (!self || result.typeId() != QMetaType::Bool || !result.toBool()) co_return;
  selectedOid_ = oid;
  co_await switchPlan();
}

QCoro::Task<> MyPlansPageState::switchPlan() {
  QPointer<MyPlansPageState> self(this);
  if (busy_ || !selectedOid_) co_return;
  busy_ = true;
  // The router is the dialog's parent, so the dialog can outlive the page. It is closed before
  // `self` is tested, or a page destroyed during the switch would leave it open.
  QPointer<LoadingDialog> loading = new LoadingDialog(&service<AppRouter>());
  loading->open();
  const PlanSwitchOutcome out = co_await switchUserPlan(*selectedOid_);
  if (loading) loading->close();
  if (auto a = ServiceLocator::instance().find<AnalyticsService>())
    a->logEvent(QStringLiteral("switch_plan"));
  if (!self) co_return;
  // Every outcome clears the page's busy state, a rejected session's too.
  busy_ = false;
  selectedOid_.reset();
  if (out.outcome == PlanSwitchOutcome::Outcome::switched && out.record) {
    deviceCount_ = tokenCount(*out.record);
    currentOid_ = out.record->oid;
  }
  // Sent before the result dialogs, so the rows already show the new current order behind them.
  Q_EMIT changed();
  switch (out.outcome) {
    case PlanSwitchOutcome::Outcome::switched: {
      // The orders' times and ends follow the new current order.
      ownedPlans().loadAccesses(loginToken());
      AppDialogOptions d;
      d.topWidget = kSuccessIconUrl;
      d.title = planText(QStringLiteral("plan_switch_success_title"));
      openAppDialog(d);
      break;
    }
    case PlanSwitchOutcome::Outcome::failed:
      openAppDialog(errorDialog(planText(QStringLiteral("plan_switch_failed_title")),
                                failureMessage(out.error).value_or(QString())));
      break;
    case PlanSwitchOutcome::Outcome::sessionEnded:
      break;
  }
}

}  // namespace app
