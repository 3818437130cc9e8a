/*
 * Drives the page that asks for a verification code, either to register or to set a password.
 * init() sorts the given name into the e-mail or user-name field and picks a method;
 * applyRemoteSettings() repeats the choice once the remote configuration has been refreshed.
 * submit() then requests a code for the current account, or goes straight on to the register page
 * when that account already has one. The results are kept per account in codeSent_, and
 * accountEdited_ forces a new request after an edit. Coroutines here outlive the call that starts
 * them, so they check that the page still exists before touching it again.
 */
#include "code_request_page_state.h"

#include "account_operations.h"
#include "account_validators.h"
#include "login_page_state.h"
#include "request_support.h"
#include "sign_in_requests.h"

#include "app/backend/remote_config.h"
#include "app/core/app_config.h"
#include "app/core/brand_assets.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/countries.h"
#include "app/shell/dialogs.h"
#include "app/shell/navigate.h"
#include "app/shell/router.h"
#include "app/shell/snack_bar.h"
#include "app/shell/state_providers.h"

#include <QLocale>
#include <QPointer>

namespace app {

namespace {

bool remoteFlag(const char* key) {
  return isTruthy(service<RemoteConfig>().value(QString::fromLatin1(key)));
}
QString remoteText(const char* key) {
  return service<RemoteConfig>().value(QString::fromLatin1(key)).value_or(QString());
}

}  // namespace

PhoneField makePhoneField(const std::optional<PhoneNumber>& given) {
  return PhoneField(given, registeredOrDefault<SystemLocale>()->territoryCode());
}

CodeRequestPageState::CodeRequestPageState(QObject* parent) : ScreenState(parent) {
  logo_ = resolveAssetOrIcon(QStringLiteral("assets/images/alias/{{source}}/logo{{lang}}.png"));
}

// Disposes here, while the members still exist; by the time the base destructor runs they are
// gone.
CodeRequestPageState::~CodeRequestPageState() { dispose(); }

// Set the mode before init(), which reads it to sort the name and to decide which methods are
// allowed.
void CodeRequestPageState::setMode(const QString& v) { mode_ = normalizedPageKind(v); }

QVariant CodeRequestPageState::phoneArgument() const {
  return phoneArgument_ ? QVariant::fromValue(*phoneArgument_) : QVariant();
}

void CodeRequestPageState::setPhoneArgument(const QVariant& v) {
  phoneArgument_ = phoneNumberFromValue(v);
}

// Needs mode_, name_ and the phone argument in place. The order inside matters too: the texts and
// the phone field feed phoneChosen_, which computeMethod() reads first.
void CodeRequestPageState::init() {
  const bool registering = mode_ == QLatin1String("register");
  const bool nameIsEmail = isValidEmail(name_);
  emailText_ = !registering || nameIsEmail ? name_ : QString();
  usernameText_ = registering && !nameIsEmail ? name_ : QString();
  phone_ = makePhoneField(phoneArgument_);
  phoneAllowed_ = registering && remoteFlag("phone_register_status");
  usernameAllowed_ = registering && remoteFlag("username_register_status");
  suggestionsEnabled_ = registering && remoteFlag("username_suggestion_status");
  // A name that was passed in outranks the phone: the phone is preselected only when both text
  // fields are empty and either the configuration prefers it or a number was given.
  phoneChosen_ = phoneAllowed_ && emailText_.isEmpty() && usernameText_.isEmpty() &&
                 (remoteText("default_register_method") == QLatin1String("phone") ||
                  phone_->number().number.has_value());
  computeMethod();
  const auto c =
      connect(&service<LocaleModel>(), &LocaleModel::changed, this, &CodeRequestPageState::changed);
  onDispose([c] { QObject::disconnect(c); });
  runGuarded(applyRemoteSettings());
}

// The first matching rule wins: a chosen phone, then e-mail if user names are not allowed, then
// whichever field is filled, then the configured default. With user names allowed and only the
// e-mail field filled, the result is "email" even if the default is "username".
void CodeRequestPageState::computeMethod() {
  if (phoneChosen_)
    method_ = QStringLiteral("phone");
  else if (!usernameAllowed_)
    method_ = QStringLiteral("email");
  else if (!usernameText_.isEmpty())
    method_ = QStringLiteral("username");
  else if (!emailText_.isEmpty())
    method_ = QStringLiteral("email");
  else if (remoteText("default_register_method") == QLatin1String("username"))
    method_ = QStringLiteral("username");
  else
    method_ = QStringLiteral("email");
}

QCoro::Task<> CodeRequestPageState::applyRemoteSettings() {
  // The page can be destroyed while the refresh is pending; the QPointer then turns null, and the
  // check after the wait stops before any member is used.
  QPointer<CodeRequestPageState> self(this);
  RefreshOptions refresh;
  refresh.maxAge = Milliseconds(60000);
  try {
    co_await BackendRemoteConfig::refresh(refresh);
  } catch (...) {
    // The page goes on with the settings in hand.
  }
  if (!self || !isMounted()) co_return;
  const bool registering = mode_ == QLatin1String("register");
  phoneAllowed_ = registering && remoteFlag("phone_register_status");
  // The refresh can take the phone choice away but never makes it, so the page does not jump to
  // the phone field by itself.
  phoneChosen_ = phoneAllowed_ && phoneChosen_;
  usernameAllowed_ = registering && remoteFlag("username_register_status");
  suggestionsEnabled_ = registering && remoteFlag("username_suggestion_status");
  computeMethod();
  // If user names turn out not to be allowed, a name already typed moves to the e-mail field
  // instead of vanishing from view. An e-mail text that is already there is not overwritten.
  if (!usernameText_.isEmpty() && method_ == QLatin1String("email") && emailText_.isEmpty())
    emailText_ = usernameText_;
  // Setting a password offers no phone method, so a number that was passed in is shown in the text
  // field instead.
  if (!registering && emailText_.isEmpty() && !phone_->text().isEmpty())
    emailText_ = phone_->text();
  phone_->refreshAllowed();
  // Rebuilt from scratch with e-mail always first. With both flags on, the list is e-mail, phone,
  // user name; with both off it has one entry and showMethodButtons() gives false.
  methods_ = {QStringLiteral("email")};
  if (phoneAllowed_) methods_ << QStringLiteral("phone");
  if (usernameAllowed_) methods_ << QStringLiteral("username");
  Q_EMIT changed();
}

QString CodeRequestPageState::phoneIsoCode() const {
  return phone_ ? phone_->isoCode() : QString();
}
QString CodeRequestPageState::phoneDialCode() const {
  return phone_ ? phone_->dialCode() : QString();
}
const PhoneNumber& CodeRequestPageState::phoneNumber() const {
  // A static empty number, because the function returns a reference and needs an object that
  // outlives the call before init() has made the phone field.
  static const PhoneNumber none;
  return phone_ ? phone_->number() : none;
}

QStringList CodeRequestPageState::otherMethods() const {
  QStringList out;
  for (const QString& m : methods_)
    if (m != method_) out << m;
  return out;
}

// Three answers: none when no request for this account has finished with a recorded result, true
// when a code was sent, false when the last attempt failed.
std::optional<bool> CodeRequestPageState::codeSent(const QString& account) const {
  auto it = codeSent_.constFind(account);
  if (it == codeSent_.constEnd()) return std::nullopt;
  return *it;
}

// The text that is sent and also the key into codeSent_, so submit() and requestCode() must both
// take it from here. A chosen suggestion outranks the typed user name. The phone method may give
// none, which callers turn into an empty text.
std::optional<QString> CodeRequestPageState::currentAccount() const {
  if (method_ == QLatin1String("phone")) {
    return phone_ ? phone_->account() : std::nullopt;
  }
  if (method_ == QLatin1String("username"))
    return chosenSuggestion_ ? *chosenSuggestion_ : usernameText_.trimmed();
  return emailText_.trimmed();
}

// The flag makes submit() ask for a new code even if one was sent for the same account;
// onCodeSent() clears it.
void CodeRequestPageState::markEdited() {
  accountEdited_ = true;
  Q_EMIT changed();
}

void CodeRequestPageState::setEmailText(const QString& text) {
  // A field that writes back the same text is not an edit; without this check it would cost the
  // user the code already sent.
  if (text == emailText_) return;
  emailText_ = text;
  markEdited();
}

void CodeRequestPageState::setUsernameText(const QString& text) {
  // Lower-cased before comparing, so typing "Anna" over "anna" changes nothing and does not count
  // as an edit.
  const QString lower = text.toLower();
  if (lower == usernameText_) return;
  usernameText_ = lower;
  markEdited();
}

// Returns the caret position for the reformatted text, or -1 while there is no phone field.
int CodeRequestPageState::editPhone(const QString& text, int caret) {
  if (!phone_) return -1;
  const int newCaret = phone_->edit(text, caret);
  markEdited();
  return newCaret;
}

void CodeRequestPageState::choosePhoneCountry(const QString& isoCode) {
  if (!phone_ || isoCode.toUpper() == phoneIsoCode()) return;
  phone_->chooseCountry(isoCode);
  markEdited();
}

QVariantList CodeRequestPageState::phoneCountryRows(const QString& filter) const {
  const QStringList allowed = phone_ ? phone_->allowed() : allowedPhoneCountries();
  // The app:: prefix is needed: inside the class, the plain name finds this method and hides the
  // free function.
  return app::phoneCountryRows(phoneCountries(allowed, service<LocaleModel>().language()), filter);
}

QString CodeRequestPageState::trFirst(const QStringList& keys) const {
  return service<LocaleModel>().translateFirst(keys);
}

// Keys run from most to least specific, with the page's own "code_" keys first. For e-mail
// registration they are code_email_register_title, code_register_title, email_register_title and
// register_title.
QString CodeRequestPageState::title() const {
  const QString& k = method_;
  const QString& m = mode_;
  return trFirst({QStringLiteral("code_") + k + QLatin1Char('_') + m + QStringLiteral("_title"),
                  QStringLiteral("code_") + m + QStringLiteral("_title"),
                  k + QLatin1Char('_') + m + QStringLiteral("_title"),
                  m + QStringLiteral("_title")});
}

// Builds the key list step by step, and the bare method name is the last resort. For setting a
// password by e-mail it is code_user_account_pass_set, user_account_pass_set, email_or_phone,
// email. A user name is labelled as one to create until suggestions have been loaded.
QString CodeRequestPageState::accountLabel() const {
  QStringList keys = {QStringLiteral("code_user_account_") + mode_,
                      QStringLiteral("user_account_") + mode_};
  if (mode_ == QLatin1String("pass_set")) keys << method_ + QStringLiteral("_or_phone");
  if (method_ == QLatin1String("username"))
    keys << (suggestions_.isEmpty() ? QStringLiteral("create_username_option")
                                    : QStringLiteral("username_title"));
  if (phoneChosen_) keys << QStringLiteral("phone_number");
  keys << method_;
  return trFirst(keys);
}

QString accountFieldHint(const QString& kind, const QString& mode) {
  LocaleModel::Lookup lookup;
  // An empty default is asked for, since a hint is optional and a missing one should not show as a
  // key.
  lookup.defaultText = QString();
  QStringList keys;
  if (kind == QLatin1String("phone")) {
    keys = {QStringLiteral("placeholder_phone_") + mode, QStringLiteral("placeholder_phone")};
  } else if (kind == QLatin1String("username")) {
    keys = {QStringLiteral("placeholder_username_") + mode, QStringLiteral("placeholder_username")};
  } else {
    // Setting a password accepts a phone number in the same field, so the "_or_phone" keys are
    // tried there. In other modes the addition is empty and the second and third keys are the
    // same.
    const QString x = mode == QLatin1String("pass_set") ? QStringLiteral("_or_phone") : QString();
    keys = {QStringLiteral("placeholder_user_account_") + mode,
            QStringLiteral("placeholder_email_") + mode,
            QStringLiteral("placeholder_email") + x + QLatin1Char('_') + mode,
            QStringLiteral("placeholder_email") + x, QStringLiteral("placeholder_email")};
  }
  return service<LocaleModel>().translateFirst(keys, lookup);
}

// Builds the dialog texts for a sent code from the server's answer. An empty message is a valid
// result: onCodeSent() takes it to mean that no dialog is needed.
CodeSentTexts codeSentTexts(const Json& data, const QString& kind, const QString& mode,
                            bool codePageKeys) {
  const QString contact = account_wire::textOf(data, "contact").value_or(QString());
  QString c = account_wire::textOf(data, "contact_type").value_or(QString());
  // Without a contact type in the answer, it is derived from the contact itself, and without a
  // contact the method used on the page stands in.
  if (c.isEmpty()) c = contact.isEmpty() ? kind : derivedAccountKind(contact);
  LocaleModel& locale = service<LocaleModel>();
  LocaleModel::Lookup quiet;
  quiet.defaultText = QString();
  QStringList labelKeys = {QStringLiteral("code_send_") + c + QStringLiteral("_label")};
  if (c == QLatin1String("phone")) labelKeys << QStringLiteral("phone_number");
  labelKeys << c;
  LocaleModel::Lookup filled = quiet;
  filled.params.insert(QStringLiteral("contact"), contact);
  // The parameter is itself a translated label. For a phone the keys are code_send_phone_label,
  // phone_number and phone.
  filled.params.insert(QStringLiteral("contact_type"), locale.translateFirst(labelKeys, quiet));
  // [code_K_P_X,] K_P_X, P_X, K_X, then X without its leading "_".
  auto keysFor = [&](const QString& suffix) {
    QStringList keys;
    if (codePageKeys) keys << QStringLiteral("code_") + kind + QLatin1Char('_') + mode + suffix;
    // For e-mail registration and "_code_send_success" this gives
    // email_register_code_send_success, register_code_send_success, email_code_send_success and
    // code_send_success.
    keys << kind + QLatin1Char('_') + mode + suffix << mode + suffix << kind + suffix
         << suffix.mid(1);
    return keys;
  };
  CodeSentTexts out;
  out.message = locale.translateFirst(keysFor(QStringLiteral("_code_send_success_msg")), filled);
  out.title = locale.translateFirst(keysFor(QStringLiteral("_code_send_success")), quiet);
  return out;
}

// Here the mode comes before the method, the reverse of codeSentTexts():
// register_email_code_send_failed, not email_register_code_send_failed.
QString codeFailedTitle(const QString& kind, const QString& mode) {
  return service<LocaleModel>().translateFirst(
      {mode + QLatin1Char('_') + kind + QStringLiteral("_code_send_failed"),
       mode + QStringLiteral("_code_send_failed"), kind + QStringLiteral("_code_send_failed"),
       QStringLiteral("code_send_failed")});
}

QString CodeRequestPageState::accountHint() const { return accountFieldHint(method_, mode_); }

QString CodeRequestPageState::mainButtonLabel() const {
  const bool sent = codeSent(currentAccount().value_or(QString())).value_or(false);
  return service<LocaleModel>().translate(sent || method_ == QLatin1String("username")
                                              ? QStringLiteral("next_step")
                                              : QStringLiteral("code_send"));
}

QString CodeRequestPageState::methodButtonLabel(const QString& method) const {
  return trFirst(
      {QStringLiteral("code_") + method + QLatin1Char('_') + mode_ + QStringLiteral("_button"),
       method + QLatin1Char('_') + mode_ + QStringLiteral("_button")});
}

// A single method leaves nothing to switch to, and setting a password has no choice of method.
bool CodeRequestPageState::showMethodButtons() const {
  return mode_ == QLatin1String("register") && methods_.size() >= 2;
}

// The button name tells the view which button is waiting: "main" for the code request, "username"
// for loading suggestions.
void CodeRequestPageState::setBusy(const QString& button) {
  if (!isMounted()) return;
  busy_ = true;
  busyButton_ = button;
  Q_EMIT changed();
}

void CodeRequestPageState::clearBusy() {
  if (!isMounted()) return;
  busy_ = false;
  busyButton_.clear();
  Q_EMIT changed();
}

// Both "never asked" and "failed" differ from true, so either leads to a new request. Moving on
// with a code already sent is not held up by busy_.
void CodeRequestPageState::submit() {
  const QString account = currentAccount().value_or(QString());
  if (codeSent(account) == true && !accountEdited_) {
    openRegister();
    return;
  }
  if (busy_) return;
  runGuarded(requestCode());
}

QCoro::Task<> CodeRequestPageState::requestCode() {
  QPointer<CodeRequestPageState> self(this);
  setBusy(QStringLiteral("main"));
  // Taken before the wait, so the result is recorded for the account that was asked for. If the
  // user has typed another one meanwhile, codeSent() has no entry for it and submit() asks again.
  const QString account = currentAccount().value_or(QString());
  VerificationCodeRequest request;
  // The kind is sent only when registering; when setting a password the request carries the page
  // and the account without it.
  if (mode_ == QLatin1String("register")) request.kind = method_;
  request.page = mode_;
  request.account = account;
  std::optional<Json> data;
  std::exception_ptr failure;
  bool sessionEnded = false;
  try {
    QCoro::Task<Json> sending = sendVerificationCode(userModel(), std::move(request));
    data = co_await std::move(sending);
  } catch (const SessionEnded&) {
    // Kept apart from failures because the user model already tells the user; the page just stops
    // waiting and shows no error of its own.
    sessionEnded = true;
  } catch (...) {
    failure = std::current_exception();
  }
  // self is tested first, as isMounted() may not be called on a destroyed page. Nothing above this
  // point after the wait touches a member.
  if (!self || !isMounted()) co_return;
  if (sessionEnded) {
    clearBusy();
    co_return;
  }
  if (data)
    onCodeSent(account, *data);
  else
    onCodeFailed(account, failure);
}

void CodeRequestPageState::onCodeSent(const QString& account, const Json& data) {
  clearBusy();
  // Recorded before the dialog opens, so the page already treats the code as sent while the dialog
  // is up.
  codeSent_.insert(account, true);
  accountEdited_ = false;
  Q_EMIT changed();
  const CodeSentTexts texts = codeSentTexts(data, method_, mode_, true);
  const QString title = texts.title;
  const QString message = texts.message;
  if (message.isEmpty()) {
    openRegister();
    return;
  }
  QPointer<CodeRequestPageState> self(this);
  // The register page opens once the dialog is closed. The page may be gone by then, so the lambda
  // holds a QPointer and checks it again.
  runGuarded([self, title, message]() -> QCoro::Task<> {
    AppDialogOptions dialog;
    dialog.title = title;
    dialog.message = message;
    co_await showAppDialog(std::move(dialog));
    if (self && self->isMounted()) self->openRegister();
  });
}

void CodeRequestPageState::onCodeFailed(const QString& account, std::exception_ptr failure) {
  clearBusy();
  const QString message = failureMessage(failure).value_or(QString());
  // This refusal leads on to the register page without an error dialog. codeSent_ stays as it was,
  // so it does not count as a sent code.
  if (message == QLatin1String("over limit")) {
    openRegister();
    return;
  }
  const QString title = codeFailedTitle(method_, mode_);
  // Captures the two texts and not the page, so the dialog does not depend on the page's lifetime.
  // It is not awaited: the lines below do not wait for it to close.
  runGuarded(
      [title, message]() -> QCoro::Task<> { co_await showAppDialog(errorDialog(title, message)); });
  // Replaces an earlier true for the same account, so after a failed repeat submit() requests
  // again instead of moving on.
  codeSent_.insert(account, false);
  Q_EMIT changed();
}

void CodeRequestPageState::chooseMethod(const QString& method) {
  // The first switch to user names loads suggestions, and loadSuggestions() changes the method
  // when the answer is in. If it brought none, the next switch tries again.
  if (method == QLatin1String("username") && suggestions_.isEmpty() && suggestionsEnabled_) {
    runGuarded(loadSuggestions());
    return;
  }
  method_ = method;
  // Keep this in step with method_: computeMethod() and registerArguments() rely on the flag, not
  // on the method name.
  phoneChosen_ = method == QLatin1String("phone");
  Q_EMIT changed();
}

QCoro::Task<> CodeRequestPageState::loadSuggestions() {
  QPointer<CodeRequestPageState> self(this);
  setBusy(QStringLiteral("username"));
  std::optional<QStringList> names;
  try {
    QCoro::Task<QStringList> loading = loadUsernameSuggestions(userModel());
    names = co_await std::move(loading);
  } catch (...) {
    // The user-name field lets the user type a name.
  }
  if (!self || !isMounted()) co_return;
  clearBusy();
  // The switch happens after a failed load too, so the user can type a name instead.
  method_ = QStringLiteral("username");
  phoneChosen_ = false;
  if (names) {
    suggestions_ = *names;
    // The first suggestion is preselected, and from then on currentAccount() gives it instead of
    // the typed text.
    chosenSuggestion_ =
        suggestions_.isEmpty() ? std::nullopt : std::optional<QString>(suggestions_.first());
  } else {
    chosenSuggestion_.reset();
  }
  Q_EMIT changed();
}

void CodeRequestPageState::chooseSuggestion(const QString& suggestion) {
  // An empty suggestion clears the choice, which puts the typed user name back in force.
  if (suggestion.isEmpty())
    chosenSuggestion_.reset();
  else
    chosenSuggestion_ = suggestion;
  markEdited();
}

// Hands over both the name and the user name whatever the method is; "accType" tells which method
// was in use. The name is left empty for a chosen phone, which travels as its own argument.
QVariantMap CodeRequestPageState::registerArguments() const {
  QVariantMap args;
  args.insert(QStringLiteral("type"), mode_);
  QString name;
  if (!phoneChosen_) {
    name = emailText_.trimmed();
    // A phone number typed into the text field is sent in normalised form: with the default
    // patterns "+86 123 456" becomes "123456".
    if (isValidPhoneNumber(name)) name = normalizePhoneNumber(name);
  }
  args.insert(QStringLiteral("name"), name);
  args.insert(QStringLiteral("username"),
              chosenSuggestion_ ? *chosenSuggestion_ : usernameText_.trimmed());
  args.insert(QStringLiteral("prev"), prev_);
  if (phoneChosen_) args.insert(QStringLiteral("phone"), QVariant::fromValue(phoneNumber()));
  args.insert(QStringLiteral("accType"), method_);
  return args;
}

void CodeRequestPageState::openRegister() {
  NavigateOptions options;
  // Passed as an extra map because the register route ignores "prev" from a link's query.
  options.extra = registerArguments();
  navigate(QStringLiteral("register"), this, options);
}

void CodeRequestPageState::openLogin() {
  // When the login page opened this one, going back returns to it; opening it anew would stack a
  // second login page on top.
  if (prev_ == QLatin1String("login")) {
    service<AppRouter>().popFrom(this);
    return;
  }
  NavigateOptions options;
  options.extra = QVariantMap{{QStringLiteral("prev"), QStringLiteral("code")}};
  navigate(QStringLiteral("login"), this, options);
}

QStringList CodeRequestPageState::emailSuggestions(const QString& text) const {
  return emailSuggestionsFor(text);
}

QString CodeRequestPageState::completedEmail(const QString& text, const QString& suggestion) const {
  return app::completedEmail(text, suggestion);
}

void CodeRequestPageState::copyUsername() { runGuarded(copyToClipboard(this, usernameText_)); }

}  // namespace app
