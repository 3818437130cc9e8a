/*
 * Fills, edits and saves the two fields of the agent page, with changed() as the notification for
 * its properties that can change. Filling is tried from init() and again on user-model changes
 * until filled_ is set; after that, just the late answer of a status load may still write fields
 * the user has not touched. Saving works on copies of both fields, so typing during the password
 * check or the request does not alter what is sent. The coroutines hold the page and the user
 * model through QPointer, because either can be destroyed while they are suspended.
 */
#include "agent_page.h"

#include "rewards_common.h"
#include "share_page.h"
#include "user_model.h"

#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/dialogs.h"
#include "app/shell/navigate.h"
#include "app/shell/parental_lock_service.h"
#include "app/shell/route_args.h"
#include "app/shell/router.h"

namespace app {

namespace {

inline constexpr Milliseconds kAgentMaxAge{60000};

LocaleModel& locale() { return service<LocaleModel>(); }

}  // namespace

AgentPageState::AgentPageState(QObject* parent) : ScreenState(parent) {}

AgentPageState::~AgentPageState() { dispose(); }

void AgentPageState::setOnBack(const QVariant& callback) {
  // A value that is not a callback is kept as an invalid QVariant, which sends withdraw() down its
  // navigation path.
  onBack_ = isCallback(callback) ? callback : QVariant();
  Q_EMIT changed();
}

void AgentPageState::setView(QObject* view) {
  view_ = view;
  Q_EMIT changed();
}

void AgentPageState::init() {
  // Read once, because the property is declared CONSTANT and QML is not told of later changes.
  withdrawShown_ = withdrawalFeatureEnabled();
  auto c =
      connect(&appUserModel(), &UserModel::changed, this, &AgentPageState::dependenciesChanged);
  onDispose([c] { QObject::disconnect(c); });
  // The model may already hold a status or a user, and then no signal needs to come, so the first
  // attempt is made by hand.
  dependenciesChanged();
}

void AgentPageState::dependenciesChanged() {
  // Without this latch a later user change would overwrite what was typed.
  if (filled_) return;
  AppUserModel& users = appUserModel();
  if (const std::optional<AgentStatus>& agent = users.agentStatus()) {
    wallet_ = agent->walletAddress;
    email_ = agent->email;
    filled_ = true;
    Q_EMIT changed();
    return;
  }
  // Signed out leaves filled_ unset, so the change signal of a later sign-in gets another attempt.
  if (!users.isSignedIn()) return;
  const UserRecord* user = users.currentUser();
  email_ = user ? user->email.value_or(QString()) : QString();
  // Set before the load starts: a user change signalled during the load then returns at the top
  // instead of starting a second one.
  filled_ = true;
  Q_EMIT changed();
  runGuarded(loadAgentThenFill());
}

QCoro::Task<> AgentPageState::loadAgentThenFill() {
  QPointer<AgentPageState> self(this);
  QPointer<AppUserModel> users(&appUserModel());
  co_await users->loadAgentStatus(kAgentMaxAge);
  if (!self || !self->isMounted() || !users) co_return;
  const std::optional<AgentStatus>& agent = users->agentStatus();
  if (!agent) co_return;
  // What the user typed while the status was on its way stays.
  if (!self->walletEdited_) self->wallet_ = agent->walletAddress;
  if (!self->emailEdited_) self->email_ = agent->email;
  Q_EMIT self->changed();
}

void AgentPageState::editWallet(const QString& text) {
  // A field that echoes the value it was just given is not an edit; counting it as one would block
  // the late fill.
  if (text == wallet_) return;
  wallet_ = text;
  walletEdited_ = true;
  Q_EMIT changed();
}

void AgentPageState::editEmail(const QString& text) {
  if (text == email_) return;
  email_ = text;
  emailEdited_ = true;
  Q_EMIT changed();
}

void AgentPageState::save() {
  if (busy_) return;
  // Covers the password check as well as the request. Each path on which the page survives has to
  // clear it, or saving stays blocked.
  busy_ = true;
  Q_EMIT changed();
  runGuarded(runSave(email_, wallet_));
}

QCoro::Task<> AgentPageState::runSave(QString email, QString wallet) {
  QPointer<AgentPageState> self(this);
  QPointer<AppUserModel> users(&appUserModel());
  const std::optional<AgentStatus>& known = users->agentStatus();
  // With no known status the known wallet is the empty text: an empty field is then sent without a
  // password, and any typed one asks. With "A" known, "A" passes directly while "B" or "A" with a
  // trailing space asks, since the comparison is exact.
  const QString knownWallet = known ? known->walletAddress : QString();
  if (wallet != knownWallet) {
    // Where the earnings go changes only with the account's password.
    QString title = QStringLiteral("agent_wallet_password_title");
    QString message = QStringLiteral("agent_wallet_password_msg");
    QString confirm = QStringLiteral("agent_wallet_password_confirm");
    QCoro::Task<bool> asking =
        showAccountPasswordCheck(view_, std::move(title), std::move(message), std::move(confirm));
    const bool confirmed = co_await std::move(asking);
    if (!self) co_return;
    // A declined check sends neither field, not even a changed e-mail, and frees the button for
    // another try.
    if (!confirmed || !users) {
      self->busy_ = false;
      Q_EMIT self->changed();
      co_return;
    }
  }
  // The handle outlives the page: its view closes itself through it.
  QPointer<LoadingDialog> loading = new LoadingDialog(&service<AppRouter>());
  loading->open();
  const RewardOutcome out = co_await users->updateAgentProfile(email, wallet);
  // Closed before the page is tested, so the dialog also goes away when the page is already gone.
  if (loading) loading->close();
  if (!self) co_return;
  self->busy_ = false;
  Q_EMIT self->changed();
  AppDialogOptions dialog;
  if (out.outcome == RewardOutcome::Outcome::done) {
    LocaleModel::Lookup lookup;
    lookup.defaultText = QString();
    dialog = successDialog(locale().translate(QStringLiteral("agent_save_success_title")),
                           locale().translate(QStringLiteral("agent_save_success_msg"), lookup));
  } else if (out.outcome == RewardOutcome::Outcome::failed) {
    const QStringList titles{QStringLiteral("agent_update_failed_title"),
                             QStringLiteral("agent_apply_failed_title")};
    dialog = errorDialog(locale().translateFirst(titles), failureText(out.error));
  } else {
    // Outcomes other than done and failed end here without a dialog of this page.
    co_return;
  }
  co_await showAppDialog(std::move(dialog));
}

void AgentPageState::withdraw() {
  if (isCallback(onBack_)) {
    // A local copy keeps the callback alive even if onBack_ is changed while it runs.
    const QVariant back = onBack_;
    invokeCallback(back, {QStringLiteral("withdraw")});
    closePage();
    return;
  }
  NavigateOptions nav;
  nav.extra = QVariantMap{{QStringLiteral("scrollTo"), QStringLiteral("withdraw")}};
  navigate(QStringLiteral("share"), view_ ? view_.data() : this, nav);
}

void AgentPageState::goToShare() {
  NavigateOptions nav;
  nav.replace = true;
  navigate(QStringLiteral("sharePoster"), view_ ? view_.data() : this, nav);
}

void AgentPageState::closePage() { closePageOf(view_); }

}  // namespace app
