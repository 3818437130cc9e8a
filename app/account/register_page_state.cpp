/*
 * Runs the page that registers an account or sets a new password, from its route arguments to the
 * signed-in user. init() copies the arguments into editable fields and picks the account method,
 * which the remote settings may later withdraw. submit() sends the fields, and on success the
 * credentials are saved, settings and accesses are loaded, a dialog is shown and the pages are
 * closed; resending a code runs beside this with its own countdown. The mode decides which request
 * is sent and which texts appear. The page can close during any wait, so the coroutines check that
 * it still exists before touching it again.
 */
#include "register_page_state.h"

#include "account_operations.h"
#include "account_validators.h"
#include "code_request_page_state.h"
#include "login_page_state.h"
#include "sign_in_requests.h"

#include "app/backend/remote_config.h"
#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/brand_assets.h"
#include "app/core/clock.h"
#include "app/core/connection_state.h"
#include "app/core/launch_parameters.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/countries.h"
#include "app/shell/dialogs.h"
#include "app/shell/shell_services.h"
#include "app/shell/snack_bar.h"
#include "app/shell/state_providers.h"

#include <QRegularExpression>

namespace app {

namespace {

bool remoteFlag(const char* key) {
  return isTruthy(service<RemoteConfig>().value(QString::fromLatin1(key)));
}
QString translated(const QString& key) { return service<LocaleModel>().translate(key); }
// Works on a copy, since remove() edits in place: "12-34 5" gives "12345".
QString digitsOnly(const QString& text) {
  static const QRegularExpression nonDigit(QStringLiteral("\\D"));
  return QString(text).remove(nonDigit);
}

// "sign_up" with the account kind, or "login" with "email - new pass", "phone - new pass" or
// "unknown - new pass" by the signed-in name.
void logSignedInEvent(const UserRecord& record, bool registering, const QString& method) {
  // Analytics is optional: without the service the event is dropped and the sign-in goes on.
  auto analytics = ServiceLocator::instance().find<AnalyticsService>();
  if (!analytics) return;
  Json params = Json::object();
  if (registering) {
    params["method"] = toStd(method);
    analytics->logEvent(QStringLiteral("sign_up"), params);
    return;
  }
  params["method"] = toStd(analyticsAccountKind(record.name) + QStringLiteral(" - new pass"));
  analytics->logEvent(QStringLiteral("login"), params);
}

}  // namespace

RegisterPageState::RegisterPageState(QObject* parent) : ScreenState(parent) {
  logo_ = resolveAssetOrIcon(QStringLiteral("assets/images/alias/{{source}}/logo{{lang}}.png"));
}

RegisterPageState::~RegisterPageState() { dispose(); }

void RegisterPageState::setMode(const QString& v) { mode_ = normalizedPageKind(v); }

QVariant RegisterPageState::phoneArgument() const {
  return phoneArgument_ ? QVariant::fromValue(*phoneArgument_) : QVariant();
}

void RegisterPageState::setPhoneArgument(const QVariant& v) {
  phoneArgument_ = phoneNumberFromValue(v);
}

void RegisterPageState::setCode(const QString& v) { codeArgument_ = digitsOnly(v); }

// Keeps "not given" apart from "false": a null resets the value, and init() then turns the
// newsletter on by default, while an explicit false keeps it off.
void RegisterPageState::setSub(const QVariant& v) {
  if (!v.isValid() || v.isNull())
    sub_.reset();
  else
    sub_ = isTruthy(v);
}

// The route arguments must be set before this runs: they are copied once, and later edits change
// the copies.
void RegisterPageState::init() {
  const bool registering = mode_ == QLatin1String("register");
  if (!registering)
    method_ = QStringLiteral("email");
  else if (accType_ == QLatin1String("email") || accType_ == QLatin1String("phone") ||
           accType_ == QLatin1String("username"))
    method_ = accType_;
  else if (phoneArgument_)
    method_ = QStringLiteral("phone");
  else if (!username_.isEmpty())
    method_ = QStringLiteral("username");
  else
    method_ = QStringLiteral("email");
  usernameText_ = username_;
  emailText_ = name_;
  // Must exist before applyRemoteSettings() is started below, which uses the field without a null
  // check.
  phone_ = makePhoneField(phoneArgument_);
  code_ = codeArgument_;
  referral_ = !referralArgument_.isEmpty()
                  ? referralArgument_
                  : signUpLaunchValue(QStringLiteral("u")).value_or(QString());
  newsletter_ = sub_.value_or(true);
  channel_ = signUpLaunchValue(QStringLiteral("channel"));

  // The texts are translated each time they are read, so a language change needs no more than the
  // signal to make the page read them again. The connection is cut on disposal.
  const auto c =
      connect(&service<LocaleModel>(), &LocaleModel::changed, this, &RegisterPageState::changed);
  onDispose([c] { QObject::disconnect(c); });
  onDispose([this] { stopCountdown(); });
  runGuarded(readLaunchParameters());
  runGuarded(applyRemoteSettings());
  if (registering) {
    auto connection = ServiceLocator::instance().find<ConnectionService>();
    // Looks the address up just when the detected country or the public IP is still missing.
    if (connection && (service<LocaleModel>().detectedCountry().isEmpty() ||
                       connection->publicIpFacts().ip.isEmpty()))
      runGuarded(connection->lookupPublicIp());
  }
  QPointer<RegisterPageState> self(this);
  // The captcha placeholder is lifted after one second, whether or not anything else on the page
  // has finished loading.
  singleShot(Milliseconds(1000), this, [self] {
    if (!self || !self->isMounted()) return;
    self->captchaLoading_ = false;
    Q_EMIT self->changed();
  });
}

QCoro::Task<> RegisterPageState::readLaunchParameters() {
  QPointer<RegisterPageState> self(this);
  co_await readClipboardLaunchParameters();
  if (!self || !isMounted() || mode_ != QLatin1String("register")) co_return;
  // The values from before the clipboard was read take precedence. The channel is filled only if
  // still unset and the referral only if still empty, so a code typed during the wait is not
  // overwritten.
  if (!channel_) channel_ = signUpLaunchValue(QStringLiteral("channel"));
  const std::optional<QString> u = signUpLaunchValue(QStringLiteral("u"));
  if (u && referral_.isEmpty()) {
    referral_ = *u;
    Q_EMIT changed();
  }
}

QCoro::Task<> RegisterPageState::applyRemoteSettings() {
  QPointer<RegisterPageState> self(this);
  RefreshOptions refresh;
  // Settings up to 60 seconds old are acceptable, which spares a request when the page is opened
  // again shortly after.
  refresh.maxAge = Milliseconds(60000);
  try {
    co_await BackendRemoteConfig::refresh(refresh);
  } catch (...) {
    // The page goes on with the settings in hand.
  }
  if (!self || !isMounted()) co_return;
  const bool registering = mode_ == QLatin1String("register");
  const bool phoneAllowed = registering && remoteFlag("phone_register_status");
  const bool usernameAllowed = registering && remoteFlag("username_register_status");
  // A withdrawn phone method moves to the user name if that is allowed and one was passed in, else
  // to email. The user-name test follows so that a method chosen either way is checked against its
  // own setting.
  if (method_ == QLatin1String("phone") && !phoneAllowed)
    method_ = usernameAllowed && !username_.isEmpty() ? QStringLiteral("username")
                                                      : QStringLiteral("email");
  if (method_ == QLatin1String("username") && !usernameAllowed) method_ = QStringLiteral("email");
  // A new password is submitted with the email field as its account, whatever form the account
  // has. An empty field is therefore filled from the phone text, or failing that from the user
  // name.
  if (!registering && emailText_.isEmpty())
    emailText_ = !phone_->text().isEmpty() ? phone_->text() : usernameText_;
  phone_->refreshAllowed();
  Q_EMIT changed();
}

QString RegisterPageState::phoneIsoCode() const { return phone_ ? phone_->isoCode() : QString(); }
QString RegisterPageState::phoneDialCode() const { return phone_ ? phone_->dialCode() : QString(); }
const PhoneNumber& RegisterPageState::phoneNumber() const {
  // The static value gives the returned reference something lasting to point at before init() has
  // created the phone field.
  static const PhoneNumber none;
  return phone_ ? phone_->number() : none;
}

void RegisterPageState::setPasswordText(const QString& v) {
  if (v == password_) return;
  password_ = v;
  Q_EMIT changed();
}
void RegisterPageState::setCodeText(const QString& v) {
  const QString digits = digitsOnly(v);
  // Compares the cleaned digits, so input differing only in separators raises no signal.
  if (digits == code_) return;
  code_ = digits;
  Q_EMIT changed();
}
void RegisterPageState::setReferralText(const QString& v) {
  if (v == referral_) return;
  referral_ = v;
  Q_EMIT changed();
}
void RegisterPageState::setNewsletter(bool v) {
  if (v == newsletter_) return;
  newsletter_ = v;
  Q_EMIT changed();
}
void RegisterPageState::togglePasswordVisible() {
  passwordVisible_ = !passwordVisible_;
  Q_EMIT changed();
}
void RegisterPageState::copyUsername() { runGuarded(copyToClipboard(this, usernameText_)); }

QString RegisterPageState::captchaData() const {
  return service<CaptchaImages>().viewData(username_);
}

// None comes from the phone method alone, when there is no field or it yields no account. The
// other methods return trimmed text that may be empty, so a caller has to test for both.
std::optional<QString> RegisterPageState::currentAccount() const {
  if (method_ == QLatin1String("phone")) {
    return phone_ ? phone_->account() : std::nullopt;
  }
  if (method_ == QLatin1String("username")) return usernameText_.trimmed();
  return emailText_.trimmed();
}

QString RegisterPageState::resendLabel() const {
  if (countdown_ < 1) return translated(QStringLiteral("code_resend"));
  return QString::number(countdown_) + translated(QStringLiteral("second_unit"));
}

QString RegisterPageState::title() const {
  // The specific key is tried first: a phone registration looks for "phone_register_title" and
  // then "register_title".
  return service<LocaleModel>().translateFirst(
      {method_ + QLatin1Char('_') + mode_ + QStringLiteral("_title"),
       mode_ + QStringLiteral("_title")});
}

QString RegisterPageState::accountLabel() const {
  // Keys run from specific to general. For a new password with the email method they are
  // "user_account_pass_set", "email_or_phone" and "email".
  QStringList keys = {QStringLiteral("user_account_") + mode_};
  if (mode_ == QLatin1String("pass_set")) keys << method_ + QStringLiteral("_or_phone");
  if (method_ == QLatin1String("phone")) keys << QStringLiteral("phone_number");
  keys << method_;
  return service<LocaleModel>().translateFirst(keys);
}

QString RegisterPageState::accountHint() const { return accountFieldHint(method_, mode_); }

void RegisterPageState::setBusy(bool busy) {
  if (!isMounted()) return;
  busy_ = busy;
  Q_EMIT changed();
}

// ---- submit ------------------------------------------------------------------------------

void RegisterPageState::submit() {
  // Blocks a second tap while a request runs. The flag is set before the coroutine starts, so no
  // second submit can slip in between.
  if (busy_) return;
  setBusy(true);
  runGuarded(runSubmit());
}

QCoro::Task<> RegisterPageState::runSubmit() {
  QPointer<RegisterPageState> self(this);
  const bool registering = mode_ == QLatin1String("register");
  // Copied up front because the event is logged after the request, when the page and its method_
  // may no longer exist.
  const QString method = method_;
  std::optional<UserRecord> record;
  std::exception_ptr failure;
  bool sessionEnded = false;
  try {
    if (mode_ == QLatin1String("register")) {
      // A last attempt to learn the channel, as the read started by init() may not have found or
      // finished it. The page can vanish during this wait, hence the check before channel_ is
      // written.
      if (!channel_) {
        co_await readClipboardLaunchParameters();
        if (!self) co_return;
        channel_ = signUpLaunchValue(QStringLiteral("channel"));
      }
      SignUpRequest request;
      request.kind = method_;
      request.channel = channel_;
      request.code = code_.trimmed();
      request.invitationCode = referral_.trimmed();
      request.newsletter = newsletter_;
      request.password = password_;
      // A missing phone account is sent as an empty text, leaving its rejection to the sign-up
      // call.
      request.account = currentAccount().value_or(QString());
      QCoro::Task<UserRecord> signingUp = signUp(userModel(), std::move(request));
      record = co_await std::move(signingUp);
    } else {
      QCoro::Task<UserRecord> setting =
          setPassword(userModel(), code_.trimmed(), password_, emailText_.trimmed());
      record = co_await std::move(setting);
    }
  } catch (const SessionEnded&) {
    sessionEnded = true;
  } catch (...) {
    failure = std::current_exception();
  }
  // Must come before the check of `self`, and uses locals alone, so the event is recorded even
  // when the page is gone.
  if (record) logSignedInEvent(*record, registering, method);
  // Closed meanwhile: the user is signed in all the same; only the event is recorded.
  if (!self) co_return;
  if (sessionEnded) {
    setBusy(false);
    co_return;
  }
  if (!record) {
    showSubmitFailure(failure);
    co_return;
  }
  co_await signedIn(*record);
}

void RegisterPageState::showSubmitFailure(std::exception_ptr failure) {
  // The button is released before the dialog opens. Title and message are then captured by value,
  // so the dialog does not depend on the page staying alive.
  setBusy(false);
  if (!isMounted()) return;
  const QString title =
      translated(mode_ == QLatin1String("register") ? QStringLiteral("register_failed")
                                                    : QStringLiteral("pass_set_failed"));
  const QString message = failureMessage(failure).value_or(QString());
  runGuarded(
      [title, message]() -> QCoro::Task<> { co_await showAppDialog(errorDialog(title, message)); });
}

QCoro::Task<> RegisterPageState::signedIn(UserRecord record) {
  QPointer<RegisterPageState> self(this);
  const bool registering = mode_ == QLatin1String("register");
  if (!isMounted()) co_return;
  // A new account starts without the node selection left from before; setting a password keeps it.
  // The clearing runs on its own and is not waited for.
  if (registering) runGuarded(nodeState().clearSelectionAsync());
  co_await finishSignIn(record);
  if (!self || !isMounted()) co_return;
  AppDialogOptions dialog;
  dialog.topWidget = kSuccessIconUrl;
  if (registering) {
    dialog.title = translated(QStringLiteral("register_success_title"));
    // A non-empty remote message replaces the translated one, so the text can be changed from the
    // server.
    const QString remote =
        service<RemoteConfig>().value(QStringLiteral("register_success_msg")).value_or(QString());
    dialog.message = remote.isEmpty() ? translated(QStringLiteral("register_success_msg")) : remote;
    dialog.dismissLabel = translated(QStringLiteral("register_success_button"));
  } else {
    dialog.title = translated(QStringLiteral("pass_set_succuss_title"));
    dialog.message = translated(QStringLiteral("pass_set_succuss_msg"));
    dialog.dismissLabel = translated(QStringLiteral("pass_set_succuss_button"));
  }
  co_await showAppDialog(std::move(dialog));
  if (!self || !isMounted()) co_return;
  // Comes before the pages are closed, and is reached only if this page is still mounted after the
  // dialog.
  if (registering) offerPopupAd(QStringLiteral("signup"));
  returnToAskingPage();
}

QCoro::Task<> RegisterPageState::finishSignIn(UserRecord record) {
  QPointer<RegisterPageState> self(this);
  QString username;
  // The remembered name follows the method. For a phone it is the national digits, not the value
  // currentAccount() returns for the request.
  if (method_ == QLatin1String("phone"))
    username = nationalDigits(phoneNumber());
  else if (method_ == QLatin1String("username"))
    username = usernameText_.trimmed();
  else
    username = emailText_.trimmed();
  // Only now that the account signed in are its credentials remembered.
  runGuarded(saveCredentials(username, password_));
  try {
    RefreshOptions refresh;
    refresh.maxAge = Milliseconds(60000);
    // Both tasks are created before either is awaited. QCoro tasks start at once, so the two loads
    // overlap and the wait is about as long as the slower one, not the sum.
    QCoro::Task<RefreshOutcome> config = BackendRemoteConfig::refresh(refresh);
    QCoro::Task<> accesses = accessModel().loadAccesses(record.token, std::nullopt);
    co_await std::move(config);
    co_await std::move(accesses);
  } catch (...) {
    // The user is signed in; the loads retry on their own schedules.
  }
  // Reached after a failed load too, so the button is released either way. The busy state set in
  // submit() lasts until here on the success path.
  if (!self) co_return;
  setBusy(false);
  if (!isMounted()) co_return;
  // Started once the access load has been waited for, and captures nothing of the page, so it can
  // outlive it.
  runGuarded([]() -> QCoro::Task<> {
    const NodeState::LoadOptions options;
    co_await nodeState().loadNodes(options);
  });
}

void RegisterPageState::returnToAskingPage() { closePagesDownTo(this, prev_); }

// ---- resend ------------------------------------------------------------------------------

void RegisterPageState::resendCode() {
  // The countdown starts before the request, so the wait applies while the code is still being
  // sent. onCodeFailed() cancels it for failures other than the limit.
  startCountdown();
  captchaLoading_ = true;
  Q_EMIT changed();
  runGuarded(requestResend());
}

QCoro::Task<> RegisterPageState::requestResend() {
  QPointer<RegisterPageState> self(this);
  VerificationCodeRequest request;
  // The kind is set for a registration alone; for a new password the request carries just the page
  // and the account.
  if (mode_ == QLatin1String("register")) request.kind = method_;
  request.page = mode_;
  request.account = currentAccount().value_or(QString());
  request.resend = true;
  std::optional<Json> data;
  std::exception_ptr failure;
  try {
    QCoro::Task<Json> sending = sendVerificationCode(userModel(), std::move(request));
    data = co_await std::move(sending);
  } catch (...) {
    failure = std::current_exception();
  }
  // A late answer to a closed page is dropped here, before it could open a dialog.
  if (!self || !isMounted()) co_return;
  if (data)
    onCodeSent(*data);
  else
    onCodeFailed(failure);
}

void RegisterPageState::startCountdown() {
  // A user name waits 2 seconds and the other methods 60. With 60, the label shows 59 after the
  // first tick and offers a resend at the sixtieth; the next tick stops the timer.
  countdown_ = method_ == QLatin1String("username") ? 2 : 60;
  // Any earlier timer is stopped first, or two would count down together and halve the wait.
  stopCountdown();
  QPointer<RegisterPageState> self(this);
  countdownTimer_ = repeating(Milliseconds(1000), this, [self] {
    if (!self) return;
    if (self->countdown_ > 0) {
      --self->countdown_;
      Q_EMIT self->changed();
    } else {
      self->stopCountdown();
    }
  });
  Q_EMIT changed();
}

void RegisterPageState::stopCountdown() {
  if (countdownTimer_) {
    countdownTimer_->stop();
    // The timer can be stopped from inside its own tick, so it is deleted later and not during its
    // callback. Clearing the pointer makes a repeated call, such as the one on disposal, do
    // nothing.
    countdownTimer_->deleteLater();
  }
  countdownTimer_ = nullptr;
}

void RegisterPageState::onCodeSent(const Json& data) {
  captchaLoading_ = false;
  Q_EMIT changed();
  const CodeSentTexts texts = codeSentTexts(data, method_, mode_, false);
  // Without a message there is nothing to show: the captcha is marked as loaded and no dialog
  // opens.
  if (texts.message.isEmpty()) return;
  AppDialogOptions dialog;
  dialog.title = texts.title;
  dialog.message = texts.message;
  runGuarded([dialog]() -> QCoro::Task<> { co_await showAppDialog(dialog); });
}

void RegisterPageState::onCodeFailed(std::exception_ptr failure) {
  captchaLoading_ = false;
  QString message = failureMessage(failure).value_or(QString());
  // Tested on the raw message, before it is replaced by its translation below.
  const bool overLimit = message == QLatin1String("over limit");
  if (overLimit) message = translated(QStringLiteral("code_over_limit"));
  const QString title = codeFailedTitle(method_, mode_);
  runGuarded(
      [title, message]() -> QCoro::Task<> { co_await showAppDialog(errorDialog(title, message)); });
  // Over the limit, the countdown keeps running and the user has to wait it out. After other
  // failures it drops to 0, so the label offers another try at once.
  if (!overLimit) {
    stopCountdown();
    countdown_ = 0;
  }
  Q_EMIT changed();
}

}  // namespace app
