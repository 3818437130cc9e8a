#include "login_page_state.h"
#include "account_logging.h"

#include "account_operations.h"
#include "account_validators.h"
#include "sign_in_requests.h"

#include "app/backend/remote_config.h"
#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/brand_assets.h"
#include "app/core/locale_model.h"
#include "app/core/models/enums.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/dialogs.h"
#include "app/shell/navigate.h"
#include "app/shell/route_args.h"
#include "app/shell/router.h"
#include "app/shell/shell_services.h"
#include "app/shell/state_providers.h"

namespace app {

namespace {
QString translated(const QString& key) { return service<LocaleModel>().translate(key); }
}  // namespace

QStringList builtInEmailDomains() {
  return {QStringLiteral("@gmail.com"), QStringLiteral("@outlook.com"),
          QStringLiteral("@yahoo.com"), QStringLiteral("@icloud.com"), QStringLiteral("@qq.com")};
}

QStringList emailDomainSuggestions() {
  const std::optional<QString> whitelist =
      service<RemoteConfig>().value(QStringLiteral("email_whitelist"));
  if (!whitelist) return builtInEmailDomains();
  QString text = whitelist->toLower();
  text.remove(QStringLiteral("@("));
  text.remove(QLatin1Char(')'));
  QStringList out;
  for (const QString& part : text.split(QLatin1Char('|'))) {
    const QString domain = QLatin1Char('@') + part;
    if (!out.contains(domain)) out << domain;
  }
  return out;
}

LoginPageState::LoginPageState(QObject* parent) : ScreenState(parent) {
  logo_ = resolveAssetOrIcon(QStringLiteral("assets/images/alias/{{source}}/logo{{lang}}.png"));
}

LoginPageState::~LoginPageState() { dispose(); }

bool LoginPageState::regionMasking() const { return service<RemoteConfig>().regionMasking; }

void LoginPageState::init() {
  runGuarded(prefillCredentials());
  RefreshOptions refresh;
  refresh.maxAge = Milliseconds(60000);
  runGuarded([refresh]() -> QCoro::Task<> { co_await BackendRemoteConfig::refresh(refresh); });
  if (!mode_.isEmpty()) qCInfo(lcAccount).noquote() << QStringLiteral("lmode ") + mode_;
  onDispose([this] {
    if (loading_) loading_->close();
  });
}

void LoginPageState::setAccountText(const QString& text) {
  if (text == accountText_) return;
  accountText_ = text;
  Q_EMIT accountTextChanged();
}

void LoginPageState::setPasswordText(const QString& text) {
  if (text == passwordText_) return;
  if (prefilled_ && text != initialPassword_) {
    // The prefilled password is replaced, never edited: what is new in the text is what the
    // user typed (after the remembered text, or in place of its selection); a deletion
    // empties the field.
    prefilled_ = false;
    QString typed = text;
    if (text.startsWith(initialPassword_))
      typed = text.mid(initialPassword_.size());
    else if (initialPassword_.startsWith(text) && text.size() == initialPassword_.size() - 1)
      typed.clear();
    passwordText_ = typed;
    Q_EMIT passwordTextChanged();
    Q_EMIT stateChanged();
    return;
  }
  passwordText_ = text;
  Q_EMIT passwordTextChanged();
}

void LoginPageState::setFocusTarget(const QString& target) {
  focusTarget_ = target;
  Q_EMIT focusTargetChanged();
}

QCoro::Task<> LoginPageState::prefillCredentials(std::optional<QString> name,
                                                 std::optional<QString> password) {
  QPointer<LoginPageState> self(this);
  try {
    QString line = QStringLiteral("lcs");
    qCInfo(lcAccount).noquote() << line;
    const SavedCredentials saved = co_await readSavedCredentials();
    line = QStringLiteral("lcc");
    qCInfo(lcAccount).noquote() << line;
    if (!self) co_return;
    // A password comes from the application (route argument) or the secure store, never from
    // a link: the route table reads it only from an argument map.
    initialPassword_ =
        !routePassword_.isEmpty() ? routePassword_ : saved.password.value_or(QString());
    if ((!accountText_.isEmpty() || !passwordText_.isEmpty()) && !name && !password) co_return;
    if (!isMounted()) co_return;
    accountText_ = name ? *name : !name_.isEmpty() ? name_ : saved.username.value_or(QString());
    passwordText_ = password ? *password : initialPassword_;
    if (!initialPassword_.isEmpty() && passwordText_ == initialPassword_) {
      prefilled_ = true;
      passwordVisible_ = false;
    } else {
      prefilled_ = false;
    }
    Q_EMIT accountTextChanged();
    Q_EMIT passwordTextChanged();
    Q_EMIT stateChanged();
    setFocusTarget(accountText_.isEmpty()     ? QStringLiteral("account")
                   : !passwordText_.isEmpty() ? QStringLiteral("signIn")
                                              : QStringLiteral("password"));
  } catch (...) {
    // A failed read leaves the fields as they are.
  }
}

void LoginPageState::togglePasswordVisible() {
  if (prefilled_) return;  // a remembered password is never shown
  passwordVisible_ = !passwordVisible_;
  Q_EMIT stateChanged();
}

void LoginPageState::startBusy() {
  if (!isMounted()) return;
  busy_ = true;
  Q_EMIT stateChanged();
}

void LoginPageState::stopBusy() {
  if (!isMounted()) return;
  busy_ = false;
  Q_EMIT stateChanged();
}

void LoginPageState::signIn() {
  if (busy_) return;
  startBusy();
  runGuarded(runSignIn());
}

QCoro::Task<> LoginPageState::runSignIn() {
  QPointer<LoginPageState> self(this);
  const QString account = accountText_.trimmed();
  const QString password = passwordText_;
  std::optional<Json> tokens;
  std::exception_ptr failure;
  bool sessionEnded = false;
  try {
    tokens = co_await checkDeviceLimit(userModel(), password, account);
  } catch (const SessionEnded&) {
    // The user model shows the logged-out dialog.
    sessionEnded = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (sessionEnded) {
    stopBusy();
    co_return;
  }
  if (!tokens) {
    showLoginError(failure);
    co_return;
  }
  if (!tokens->empty()) {
    stopBusy();
    NavigateOptions options;
    RouteCallback login;
    login.call = [self](const QVariantList& args) -> QVariant {
      if (!self) return {};
      QVariant id = args.value(0);
      if (id.typeId() == QMetaType::QVariantMap) id = id.toMap().value(QStringLiteral("tokenId"));
      runGuarded(self->completePasswordSignIn(argumentText(id)));
      return {};
    };
    options.extra = QVariantMap{{QStringLiteral("tokens"), jsonToVariant(*tokens)},
                                {QStringLiteral("login"), QVariant::fromValue(login)}};
    navigate(QStringLiteral("unbind"), this, options);
    co_return;
  }
  co_await completePasswordSignIn();
}

void LoginPageState::completePasswordSignInFromView(const QString& tokenId) {
  runGuarded(
      completePasswordSignIn(tokenId.isEmpty() ? std::nullopt : std::optional<QString>(tokenId)));
}

QCoro::Task<> LoginPageState::completePasswordSignIn(std::optional<QString> tokenId) {
  QPointer<LoginPageState> self(this);
  QPointer<LoadingDialog> loading = new LoadingDialog(this);
  loading_ = loading;
  if (tokenId && !tokenId->isEmpty()) loading->open();
  const QString account = accountText_.trimmed();
  const QString password = passwordText_;
  std::optional<UserRecord> record;
  std::exception_ptr failure;
  try {
    record = co_await signInWithPassword(userModel(), password, tokenId, account);
  } catch (const SessionEnded&) {
    // The user model shows the logged-out dialog.
  } catch (...) {
    failure = std::current_exception();
  }
  if (!record) {
    if (loading) loading->close();
    if (self && isMounted() && failure) showLoginError(failure);
    co_return;
  }
  if (!self) {
    if (loading) loading->close();
    co_return;
  }
  co_await signedInFollowUp(*record, account, password, loading);
}

QCoro::Task<> LoginPageState::signedInFollowUp(UserRecord record, QString account, QString password,
                                               QPointer<LoadingDialog> loading) {
  QPointer<LoginPageState> self(this);
  std::exception_ptr failure;
  try {
    // The credentials are remembered only now that they signed in; a different user sees the
    // home notice again.
    const SavedCredentials saved = co_await readSavedCredentials();
    if (saved.username != savedUsernameFor(account)) resetPopupCount(PopupId::homeNotice);
    co_await saveCredentials(account, password);

    RefreshOptions refresh;
    refresh.maxAge = Milliseconds(60000);
    QCoro::Task<RefreshOutcome> config = BackendRemoteConfig::refresh(refresh);
    QCoro::Task<> accesses = accessModel().loadAccesses(record.token, std::nullopt);
    if (auto analytics = ServiceLocator::instance().find<AnalyticsService>()) {
      Json params = Json::object();
      params["method"] = toStd(analyticsAccountKind(record.name));
      analytics->logEvent(QStringLiteral("login"), params);
    }
    co_await std::move(config);
    co_await std::move(accesses);
  } catch (...) {
    failure = std::current_exception();
  }
  if (loading) loading->close();
  if (!self) co_return;
  stopBusy();
  offerPopupAd(QStringLiteral("login"));
  if (!isMounted()) co_return;
  runGuarded([]() -> QCoro::Task<> {
    const NodeState::LoadOptions options;
    co_await nodeState().loadNodes(options);
  });
  returnToAskingPage();
}

void LoginPageState::returnToAskingPage() { closePagesDownTo(this, prev_); }

void closePagesDownTo(QObject* context, const QString& prev) {
  Navigator* navigator = service<AppRouter>().navigatorOf(context);
  if (!navigator) return;
  // Close from the top until the first route or the route named by "prev" is on top, then
  // once more (the first route refuses).
  while (navigator->canPop()) {
    RouteEntry* top = navigator->top();
    if (top && top->name() == prev) break;
    navigator->pop();
  }
  navigator->pop();
}

void LoginPageState::showLoginError(std::exception_ptr failure) {
  stopBusy();
  if (!isMounted()) return;
  QString message = failureMessage(failure).value_or(QString());
  runGuarded([message]() -> QCoro::Task<> {
    const auto dialog = errorDialog(translated(QStringLiteral("login_failed")), message);
    co_await showAppDialog(dialog);
  });
}

void LoginPageState::openPasswordRecovery() {
  const QString account = accountText_.trimmed();
  if (isValidEmail(account) || isValidPhoneNumber(account)) {
    NavigateOptions options;
    options.extra = QVariantMap{{QStringLiteral("type"), QStringLiteral("pass_set")},
                                {QStringLiteral("name"), account},
                                {QStringLiteral("prev"), QStringLiteral("login")}};
    navigate(QStringLiteral("code"), this, options);
    return;
  }
  QPointer<LoginPageState> self(this);
  runGuarded([self]() -> QCoro::Task<> {
    AppDialogOptions dialog =
        errorDialog(translated(QStringLiteral("pass_recovery")),
                    translated(QStringLiteral("pass_recovery_custom_username_msg")));
    dialog.dismissLabel = translated(QStringLiteral("continue_btn"));
    const QVariant result = co_await showAppDialog(std::move(dialog));
    if (!self || result != QVariant(true)) co_return;
    NavigateOptions options;
    options.extra = QVariantMap{{QStringLiteral("type"), QStringLiteral("pass_set")},
                                {QStringLiteral("name"), QString()},
                                {QStringLiteral("prev"), QStringLiteral("login")}};
    navigate(QStringLiteral("code"), self, options);
  });
}

void LoginPageState::openRegister() {
  if (prev_ == QLatin1String("code")) {
    service<AppRouter>().popFrom(this);
    return;
  }
  NavigateOptions options;
  options.extra = QVariantMap{{QStringLiteral("type"), QStringLiteral("register")},
                              {QStringLiteral("prev"), QStringLiteral("login")}};
  navigate(QStringLiteral("code"), this, options);
}

void LoginPageState::openUsernameRecovery() {
  QPointer<LoginPageState> self(this);
  RouteCallback recovered;
  recovered.call = [self](const QVariantList& args) -> QVariant {
    if (self) runGuarded(self->prefillCredentials(args.value(0).toString(), QString()));
    return {};
  };
  NavigateOptions options;
  options.extra = QVariantMap{{QStringLiteral("setRecoveredCred"), QVariant::fromValue(recovered)}};
  navigate(QStringLiteral("recoverUsername"), this, options);
}

QStringList LoginPageState::emailSuggestions(const QString& text) const {
  return emailSuggestionsFor(text);
}

QString LoginPageState::completedAccount(const QString& text, const QString& suggestion) const {
  return completedEmail(text, suggestion);
}

QStringList emailSuggestionsFor(const QString& text) {
  const qsizetype at = text.indexOf(QLatin1Char('@'));
  if (at < 0) return {};
  const QString typed = text.mid(at).toLower();
  QStringList out;
  for (const QString& s : emailDomainSuggestions())
    if (s.toLower().contains(typed) && s.toLower() != typed) out << s;
  return out;
}

QString completedEmail(const QString& text, const QString& suggestion) {
  const qsizetype at = text.indexOf(QLatin1Char('@'));
  return (at < 0 ? text : text.left(at)) + suggestion;
}

}  // namespace app
