/*
 * Holds the state behind the account page, the account-manage page and the summary card. Each init
 * connects to the user model, registers the disconnect with onDispose and then calls onUserChanged
 * by hand, so the first display and later changes take the same path. The handlers read the user
 * model afresh instead of receiving data with the signal. For a visitor who is not signed in, the
 * two pages start a deferred coroutine that checks the state again before it shows the prompt,
 * since page and user may change while it waits.
 */
#include "account_page.h"

#include "account_prompts.h"

#include "app/account/account_validators.h"
#include "app/backend/remote_config.h"
#include "app/core/locale_model.h"
#include "app/core/models/user_record.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/router.h"
#include "app/shell/shell_services.h"
#include "app/shell/state_providers.h"

namespace app {

// --- the page -------------------------------------------------------------------------------

AccountPageState::AccountPageState(QObject* parent) : ScreenState(parent) {
  deletionOffered_ = isRemoteFlagOn(QStringLiteral("acc_deletion_status"));
}

void AccountPageState::init() {
  const auto user =
      connect(&userModel(), &UserModel::changed, this, &AccountPageState::onUserChanged);
  // A language change runs the full handler, so for a signed-out visitor it also asks for the
  // prompt again; showAccountRequired ignores that while one is open.
  const auto language = connect(&service<LocaleModel>(), &LocaleModel::changed, this,
                                &AccountPageState::onUserChanged);
  onDispose([user, language] {
    QObject::disconnect(user);
    QObject::disconnect(language);
  });
  onUserChanged();
}

// An unlisted type such as "trial" gives the badge "free", while userType still reports "trial".
QString AccountPageState::badgeKind() const {
  if (userType_ == QLatin1String("vip") || userType_ == QLatin1String("regular")) return userType_;
  return QStringLiteral("free");
}

void AccountPageState::onUserChanged() {
  UserModel& model = userModel();
  const UserRecord* user = model.currentUser();
  // An empty type in the record counts the same as no record.
  userType_ = user && !user->type.isEmpty() ? user->type : QStringLiteral("free");
  userName_ = user && user->name ? *user->name : QString();
  if (isValidPhoneNumber(userName_)) userName_ = normalizePhoneNumber(userName_);
  Q_EMIT changed();
  // The tour is requested on every change while signed in, not just the first, and is skipped when
  // no tour service is registered.
  if (model.isSignedIn()) {
    if (auto tours = ServiceLocator::instance().find<FeatureTourService>())
      tours->requestTour(QStringLiteral("account"));
    return;
  }
  runGuarded(promptAfterFrame());
}

// The zero-length wait returns to the event loop first, so the prompt is not opened from inside
// init or the model's signal.
QCoro::Task<> AccountPageState::promptAfterFrame() {
  QPointer<AccountPageState> self(this);
  co_await sleepFor(Milliseconds(0));
  // The guarded pointer is tested first because the page may have been destroyed during the wait
  // and the next tests use it.
  if (!self || !self->isMounted() || self->deletionConfirmed_ || userModel().isSignedIn())
    co_return;
  const QPointer<QObject> context(self.data());
  co_await showAccountRequired(context, true);
}

void AccountPageState::editAccount() {
  AppRouter& router = service<AppRouter>();
  router.navigate(QStringLiteral("accountManage"), router.rootContext());
}

void AccountPageState::deleteAccount() { runGuarded(runDeletion()); }

// Does nothing without a registered deletion service. The dialog may outlive the page, so the
// guarded pointer is tested before the members are touched.
QCoro::Task<> AccountPageState::runDeletion() {
  QPointer<AccountPageState> self(this);
  std::shared_ptr<AccountDeletionService> deletion =
      ServiceLocator::instance().find<AccountDeletionService>();
  if (!deletion) co_return;
  const QPointer<QObject> context(this);
  const bool confirmed = co_await deletion->confirmAccountDeletion(context);
  if (confirmed && self) {
    // promptAfterFrame reads this flag after its wait, so it has to be set before that check runs
    // for the sign-out.
    self->deletionConfirmed_ = true;
    Q_EMIT self->changed();
  }
}

// --- the account-manage page ----------------------------------------------------------------

void AccountManagePageState::init() {
  const auto user =
      connect(&userModel(), &UserModel::changed, this, &AccountManagePageState::onUserChanged);
  onDispose([user] { QObject::disconnect(user); });
  onUserChanged();
}

void AccountManagePageState::onUserChanged() {
  // The page keeps no user data here, so a signed-in user needs no update.
  if (userModel().isSignedIn()) return;
  QPointer<AccountManagePageState> self(this);
  runGuarded([self]() -> QCoro::Task<> {
    co_await sleepFor(Milliseconds(0));
    if (!self || !self->isMounted() || userModel().isSignedIn()) co_return;
    const QPointer<QObject> context(self.data());
    co_await showAccountRequired(context, true);
  });
}

// --- the summary card -----------------------------------------------------------------------

AccountSummaryCardState::AccountSummaryCardState(QObject* parent) : ScreenState(parent) {}

void AccountSummaryCardState::init() {
  const auto user =
      connect(&userModel(), &UserModel::changed, this, &AccountSummaryCardState::onUserChanged);
  // Connected straight to the signal: bindings read their values again, but the cached ones are
  // not recomputed.
  const auto language = connect(&service<LocaleModel>(), &LocaleModel::changed, this,
                                &AccountSummaryCardState::changed);
  onDispose([this, user, language] {
    QObject::disconnect(user);
    QObject::disconnect(language);
    // Without this the repeating timer could still call tick on a disposed state.
    stopTimer();
  });
  onUserChanged();
}

QString AccountSummaryCardState::endDate() const {
  const UserRecord* user = userModel().currentUser();
  if (!user || !user->endTime) return {};
  // The trailing space separates the date from the time that endTime gives.
  return user->endTime->toLocalTime().toString(QStringLiteral("yyyy-MM-dd "));
}

QString AccountSummaryCardState::endTime() const {
  const UserRecord* user = userModel().currentUser();
  if (!user || !user->endTime) return {};
  return user->endTime->toLocalTime().toString(QStringLiteral("HH:mm"));
}

void AccountSummaryCardState::onUserChanged() {
  UserModel& model = userModel();
  dataLeft_ = model.remainingTrafficText();
  noData_ = dataLeft_ == QLatin1String("0 B");
  const UserRecord* user = model.currentUser();
  points_ = user ? static_cast<int>(user->point) : 0;
  remaining_ = model.remainingPlanTime();
  const Milliseconds second(1000), hour(3600 * 1000);
  // Less than one second counts as ended. With 30 minutes left the minute timer starts, or keeps
  // running if it already does; with two hours left it is stopped.
  if (remaining_ < second) {
    expired_ = true;
    stopTimer();
  } else {
    // Plan time again (a renewal while the card is shown): no longer marked as ended.
    expired_ = false;
    if (remaining_ < hour) {
      if (!minuteTimer_) minuteTimer_ = repeating(Milliseconds(60000), this, [this] { tick(); });
    } else {
      stopTimer();
    }
  }
  // Time left but no data turns the card to the data, and an ended plan with data left turns it to
  // the end date. When both or neither have run out, the side chosen by toggle stays.
  if (!expired_ && noData_)
    showDataLeft_ = true;
  else if (expired_ && !noData_)
    showDataLeft_ = false;
  Q_EMIT changed();
}

// The limit is tested before the minute is taken off. From 120000 ms the first step leaves 60000,
// and the second finds that below 61000 and marks the plan ended. An ordinary step emits nothing,
// as no property exposes the remaining time.
void AccountSummaryCardState::tick() {
  if (remaining_ < Milliseconds(61000)) {
    stopTimer();
    expired_ = true;
    Q_EMIT changed();
    return;
  }
  remaining_ -= Milliseconds(60000);
}

void AccountSummaryCardState::stopTimer() {
  if (!minuteTimer_) return;
  minuteTimer_->stop();
  // tick calls this from the timer's own callback, so the timer must not be deleted on the spot.
  // Clearing the pointer at once lets onUserChanged start a new one.
  minuteTimer_->deleteLater();
  minuteTimer_.clear();
}

void AccountSummaryCardState::toggle() {
  showDataLeft_ = !showDataLeft_;
  Q_EMIT changed();
}

void AccountSummaryCardState::openShare() {
  AppRouter& router = service<AppRouter>();
  router.navigate(QStringLiteral("share"), router.rootContext(),
                  QVariantMap{{QStringLiteral("replace"), true}});
}

}  // namespace app
