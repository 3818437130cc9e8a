/*
 * Runs the forms that change an account's e-mail address, phone number or password. A contact
 * change takes two requests: sendCode asks for a code and starts the resend countdown, then submit
 * sends that code with the contact, and a returned record resets the form and updates the saved
 * sign-in name. The password form needs one request and then saves the new password. Within a
 * form, busy_ keeps a second request from starting, and each request coroutine checks after its
 * wait that the page still exists and is mounted. The e-mail and phone forms plug in their title
 * keys, and the phone form also its number handling, through hooks that the shared code calls.
 */
#include "contact_change_forms.h"

#include "account_maintenance.h"
#include "account_validators.h"
#include "code_request_page_state.h"
#include "login_page_state.h"
#include "sign_in_requests.h"

#include "app/core/locale_model.h"
#include "app/core/models/user_record.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/dialogs.h"
#include "app/shell/state_providers.h"

namespace app {

namespace {

LocaleModel& locale() { return service<LocaleModel>(); }

// The message of a failed form request: the failure's text (the user state's handling made
// "unexpected_error" of one without).
QString messageOf(std::exception_ptr failure) {
  return failureMessage(failure).value_or(QString());
}

void showFormError(const QStringList& titleKeys, const QString& message) {
  // The keys and the message are captured by value, since the dialog can still be open after this
  // function has returned.
  runGuarded([titleKeys, message]() -> QCoro::Task<> {
    co_await showAppDialog(errorDialog(locale().translateFirst(titleKeys), message));
  });
}

// Sets one field of a form and tells its views.
template <typename Form, typename T>
void setAndNotify(Form* form, T& field, T value, void (Form::*notify)()) {
  // The field is written before the signal, so a view that reads it in response gets the new
  // value. There is no comparison with the old value: setting the same text again still notifies.
  field = std::move(value);
  (form->*notify)();
}

void showSuccess(const QStringList& titleKeys, const QStringList& messageKeys) {
  LocaleModel::Lookup empty;
  empty.defaultText = QString();
  AppDialogOptions dialog;
  dialog.topWidget = kSuccessIconUrl;
  dialog.title = locale().translateFirst(titleKeys);
  dialog.message = locale().translateFirst(messageKeys, empty);
  runGuarded([dialog]() -> QCoro::Task<> { co_await showAppDialog(dialog); });
}

}  // namespace

// --- the contact forms ----------------------------------------------------------------------

ContactChangePageState::ContactChangePageState(QObject* parent) : ScreenState(parent) {
  // Without this, a running countdown would go on ticking and emitting after the page is disposed.
  onDispose([this] { stopCountdown(); });
}

void ContactChangePageState::init() {
  // The current value follows the record; the texts follow the language.
  const auto user =
      connect(&userModel(), &UserModel::changed, this, &ContactChangePageState::stateChanged);
  // Both signals are needed, because translated text appears in the field errors as well as in the
  // current value and the resend label.
  const auto language = connect(&locale(), &LocaleModel::changed, this, [this] {
    Q_EMIT stateChanged();
    Q_EMIT fieldsChanged();
  });
  // Qt would drop these connections only when the object is destroyed; this cuts them as soon as
  // the page is disposed.
  onDispose([user, language] {
    QObject::disconnect(user);
    QObject::disconnect(language);
  });
}

void ContactChangePageState::setNewContact(const QString& v) {
  // From the first edit on, contactError may report; an untouched field shows no error.
  checkContact_ = true;
  setAndNotify(this, newContact_, v, &ContactChangePageState::fieldsChanged);
}
void ContactChangePageState::setConfirmation(const QString& v) {
  checkConfirmation_ = true;
  setAndNotify(this, confirmation_, v, &ContactChangePageState::fieldsChanged);
}
void ContactChangePageState::setPassword(const QString& v) {
  setAndNotify(this, password_, v, &ContactChangePageState::fieldsChanged);
}
void ContactChangePageState::setCode(const QString& v) {
  // Only ASCII digits are kept, so a pasted "12 3-4b" becomes "1234". QChar::isDigit would also
  // let through digits of other scripts.
  QString digits;
  for (const QChar c : v)
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) digits.append(c);
  setAndNotify(this, code_, std::move(digits), &ContactChangePageState::fieldsChanged);
}
void ContactChangePageState::setPasswordVisible(bool v) {
  setAndNotify(this, passwordVisible_, v, &ContactChangePageState::stateChanged);
}

QString ContactChangePageState::currentValue() const {
  const UserRecord* user = userModel().currentUser();
  // Any type other than "phone" reads the e-mail address. No signed-in user, a missing value and
  // an empty value all end in the "not_applicable" text.
  const std::optional<QString> value =
      user ? (type() == QLatin1String("phone") ? user->phone : user->email) : std::nullopt;
  if (!value || value->isEmpty()) return locale().translate(QStringLiteral("not_applicable"));
  return *value;
}

QString ContactChangePageState::resendLabel() const {
  if (canResend()) return locale().translate(QStringLiteral("code_resend"));
  // The number and the unit are joined without a space, so any gap has to come from the
  // translation.
  return QString::number(countdown_) + locale().translate(QStringLiteral("second_unit"));
}

QString ContactChangePageState::contactError() const {
  if (type() != QLatin1String("email") || !checkContact_ || isValidEmail(newContact_)) return {};
  return locale().translate(QStringLiteral("email_invalid"));
}

QString ContactChangePageState::confirmationError() const {
  // The comparison is exact, without trimming: a trailing space in one field counts as a mismatch.
  // Editing either field can raise or clear this error.
  if (type() != QLatin1String("email") || !checkConfirmation_ || confirmation_ == newContact_)
    return {};
  return locale().translate(QStringLiteral("email_mismatch"));
}

void ContactChangePageState::toggleEditor() {
  if (editing_) {
    // Closing the editor discards everything entered, including a code already requested.
    resetForm();
    return;
  }
  // The flag and stateChanged come before editorOpened, so views already see the editor as open
  // when they handle that signal.
  editing_ = true;
  Q_EMIT stateChanged();
  Q_EMIT editorOpened();
}

void ContactChangePageState::startCountdown() {
  // The old timer must go first; two timers would both count down the same number and halve the
  // wait.
  stopCountdown();
  countdown_ = kResendCountdownSeconds;
  Q_EMIT stateChanged();
  countdownTimer_ = repeating(Milliseconds(1000), this, [this] {
    if (countdown_ > 0) --countdown_;
    // At 1 the tick lowers the number to 0 and stops the timer in the same pass; the signal
    // afterwards lets the label switch.
    if (countdown_ == 0) stopCountdown();
    Q_EMIT stateChanged();
  });
}

// Leaves countdown_ as it is; callers that want the wait gone, such as showError and resetForm,
// set it to 0 themselves.
void ContactChangePageState::stopCountdown() {
  if (!countdownTimer_) return;
  countdownTimer_->stop();
  // Deletion is deferred because this can run inside the timer's own tick.
  countdownTimer_->deleteLater();
  countdownTimer_.clear();
}

void ContactChangePageState::sendCode() {
  if (busy_) return;
  // The countdown starts before anything is sent.
  startCountdown();
  busy_ = true;
  Q_EMIT stateChanged();
  runGuarded(runSend());
}

QCoro::Task<> ContactChangePageState::runSend() {
  // The page can be destroyed during the wait, so after it the code goes through this guarded
  // pointer, not through this. The request is filled in before the wait, so later typing does not
  // change what is sent.
  QPointer<ContactChangePageState> self(this);
  ContactChange change;
  change.type = type();
  change.contact = contactToSend();
  change.password = password_.trimmed();
  change.confirmation = confirmationToSend();
  std::exception_ptr failure;
  bool sessionEnded = false;
  try {
    co_await sendContactCode(userModel(), std::move(change));
  } catch (const SessionEnded&) {
    // An ended session is not treated as a failure: no dialog appears, and codeSent_ stays unset.
    sessionEnded = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || !self->isMounted()) co_return;
  self->busy_ = false;
  if (!failure && !sessionEnded) self->codeSent_ = true;
  // State goes out before the focus request, so views know the code was sent when they are asked
  // to focus its field.
  Q_EMIT self->stateChanged();
  if (failure) {
    self->showError(failure, self->sendFailedTitleKeys());
  } else if (!sessionEnded) {
    Q_EMIT self->codeFieldFocusRequested();
  }
}

void ContactChangePageState::submit() {
  if (busy_) return;
  busy_ = true;
  Q_EMIT stateChanged();
  runGuarded(runSubmit());
}

QCoro::Task<> ContactChangePageState::runSubmit() {
  QPointer<ContactChangePageState> self(this);
  ContactChange change;
  change.type = type();
  change.contact = contactToSend();
  change.password = password_.trimmed();
  change.code = code_.trimmed();
  std::optional<UserRecord> record;
  std::exception_ptr failure;
  try {
    record = co_await confirmContactChange(userModel(), std::move(change));
  } catch (const SessionEnded&) {
    // The user state ends the session itself.
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || !self->isMounted()) co_return;
  self->busy_ = false;
  Q_EMIT self->stateChanged();
  if (failure) {
    self->showError(failure, self->submitFailedTitleKeys());
    co_return;
  }
  // The record is empty after an ended session; then only busy_ is cleared and the entries stay.
  if (record) co_await self->changeConfirmed(*record);
}

void ContactChangePageState::showError(std::exception_ptr failure, const QStringList& titleKeys) {
  if (!isMounted()) return;
  QString message = messageOf(failure);
  const bool overLimit = message == QLatin1String("over limit");
  if (overLimit) message = locale().translate(QStringLiteral("code_over_limit"));
  showFormError(titleKeys, message);
  // A failed send may be tried again at once; after "over limit" the countdown keeps running.
  if (titleKeys.contains(QStringLiteral("code_send_failed")) && !overLimit) {
    stopCountdown();
    countdown_ = 0;
    Q_EMIT stateChanged();
  }
}

QCoro::Task<> ContactChangePageState::changeConfirmed(UserRecord record) {
  // The type picks the specific key first, such as "email_update_success_title", with the shared
  // key as fallback.
  const QString t = type();
  resetForm();
  showSuccess({t + QStringLiteral("_update_success_title"), QStringLiteral("update_success_title")},
              {t + QStringLiteral("_update_success_msg"), QStringLiteral("update_success_msg")});
  // The saved sign-in name follows the account's name.
  if (record.name && !record.name->isEmpty()) {
    const QString name =
        isValidPhoneNumber(*record.name) ? normalizePhoneNumber(*record.name) : *record.name;
    const QString key = QStringLiteral("username");
    // Nothing touches the page after this wait, so no further check that it still exists is
    // needed.
    co_await secureStoreWrite(key, name);
  }
}

void ContactChangePageState::resetForm() {
  stopCountdown();
  busy_ = false;
  codeSent_ = false;
  countdown_ = 0;
  editing_ = false;
  passwordVisible_ = false;
  checkContact_ = false;
  checkConfirmation_ = false;
  newContact_.clear();
  confirmation_.clear();
  password_.clear();
  code_.clear();
  // The hook runs after the fields are cleared and before the signals, so views see one finished
  // reset. An override must not go through setNewContact, which would set checkContact_ again and
  // notify halfway.
  onReset();
  Q_EMIT fieldsChanged();
  Q_EMIT stateChanged();
}

QStringList EmailChangePageState::sendFailedTitleKeys() const {
  return {QStringLiteral("edit_email_code_send_failed"), QStringLiteral("edit_code_send_failed"),
          QStringLiteral("email_code_send_failed"), QStringLiteral("code_send_failed")};
}
QStringList EmailChangePageState::submitFailedTitleKeys() const {
  return {QStringLiteral("email_update_failed_title"), QStringLiteral("update_failed_title")};
}

QStringList EmailChangePageState::emailSuggestions(const QString& text) const {
  return emailSuggestionsFor(text);
}
QString EmailChangePageState::completedEmail(const QString& text, const QString& suggestion) const {
  // The namespace is required: unqualified, the name would find this method and recurse without
  // end.
  return app::completedEmail(text, suggestion);
}

PhoneChangePageState::PhoneChangePageState(QObject* parent)
    : ContactChangePageState(parent), phone_(makePhoneField(std::nullopt)) {
  // A start country that is not offered gives way to the first offered one.
  phone_.refreshAllowed();
}

int PhoneChangePageState::editPhone(const QString& text, int caret) {
  const int newCaret = phone_.edit(text, caret);
  // Must follow the edit, since it copies the number the phone field now holds into the form.
  takeNumber();
  return newCaret;
}

void PhoneChangePageState::choosePhoneCountry(const QString& isoCode) {
  // Picking the current country again, in either letter case, changes nothing and does not notify.
  if (isoCode.toUpper() == phoneIsoCode()) return;
  phone_.chooseCountry(isoCode);
  takeNumber();
}

QVariantList PhoneChangePageState::phoneCountryRows(const QString& filter) const {
  return app::phoneCountryRows(phoneCountries(phone_.allowed(), locale().language()), filter);
}

void PhoneChangePageState::onReset() {
  // The number goes; its country stays.
  phone_.clearText();
  phone_.chooseCountry(phone_.isoCode());
}

void PhoneChangePageState::takeNumber() {
  // The form sends the number as the phone input holds it, with its "+".
  setNewContact(phone_.number().number.value_or(QString()));
}

QString PhoneChangePageState::contactToSend() const {
  const QString number = newContact().trimmed();
  // The form keeps the plus sign but the request goes without it: "+49123" is sent as "49123", and
  // a number without a plus is unchanged.
  return number.startsWith(QLatin1Char('+')) ? number.mid(1) : number;
}
QStringList PhoneChangePageState::sendFailedTitleKeys() const {
  return {QStringLiteral("edit_phone_code_send_failed"), QStringLiteral("edit_code_send_failed"),
          QStringLiteral("phone_code_send_failed"), QStringLiteral("code_send_failed")};
}
QStringList PhoneChangePageState::submitFailedTitleKeys() const {
  return {QStringLiteral("phone_update_failed_title"), QStringLiteral("update_failed_title")};
}

// --- the password form ----------------------------------------------------------------------

void PasswordChangePageState::setCurrentPassword(const QString& v) {
  setAndNotify(this, currentPassword_, v, &PasswordChangePageState::fieldsChanged);
}
void PasswordChangePageState::setNewPassword(const QString& v) {
  setAndNotify(this, newPassword_, v, &PasswordChangePageState::fieldsChanged);
}
void PasswordChangePageState::setPasswordVisible(bool v) {
  setAndNotify(this, passwordVisible_, v, &PasswordChangePageState::stateChanged);
}

void PasswordChangePageState::toggleEditor() {
  if (editing_) {
    resetForm();
    return;
  }
  editing_ = true;
  Q_EMIT stateChanged();
  Q_EMIT editorOpened();
}

void PasswordChangePageState::submit() {
  if (busy_) return;
  busy_ = true;
  Q_EMIT stateChanged();
  runGuarded(runSubmit());
}

QCoro::Task<> PasswordChangePageState::runSubmit() {
  QPointer<PasswordChangePageState> self(this);
  // Copied before the wait, so the password saved later is the one that was sent, even if the
  // field has been edited meanwhile.
  const QString newPassword = newPassword_;
  std::exception_ptr failure;
  bool sessionEnded = false;
  try {
    // Both passwords go out exactly as typed; the contact forms trim theirs.
    co_await changePassword(userModel(), currentPassword_, newPassword);
  } catch (const SessionEnded&) {
    sessionEnded = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || !self->isMounted()) co_return;
  self->busy_ = false;
  Q_EMIT self->stateChanged();
  if (sessionEnded) co_return;
  if (failure) {
    showFormError(
        {QStringLiteral("password_update_failed_title"), QStringLiteral("update_failed_title")},
        messageOf(failure));
    co_return;
  }
  showSuccess(
      {QStringLiteral("password_update_success_title"), QStringLiteral("update_success_title")},
      {QStringLiteral("password_update_success_msg"), QStringLiteral("update_success_msg")});
  // The account-password check compares against the saved sign-in password from now on.
  const QString key = QStringLiteral("password");
  co_await secureStoreWrite(key, newPassword);
  // The write was a second wait, so the page may have gone since the first check. The reset clears
  // both passwords and closes the editor.
  if (self) self->resetForm();
}

void PasswordChangePageState::resetForm() {
  busy_ = false;
  passwordVisible_ = false;
  editing_ = false;
  currentPassword_.clear();
  newPassword_.clear();
  Q_EMIT fieldsChanged();
  Q_EMIT stateChanged();
}

}  // namespace app
