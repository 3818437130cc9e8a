/*
 * Drives the sign-in page: by password, by a QR code shown here, or by a QR code scanned here.
 * Both ways may pass through the "unbind" page, where a device is chosen whose token id goes into
 * the sign-in, and both end in signedInFollowUp, which saves credentials, loads data and closes
 * the pages. QR attempts share qrGeneration_: a new attempt or a return to the password tab raises
 * it, and an answer that carries an older number is dropped. Coroutines hold the page in a
 * QPointer and test it after a wait, because the page can be destroyed meanwhile.
 */
#include "login_page_state.h"
#include "account_logging.h"

#include "account_operations.h"
#include "account_validators.h"
#include "qr_sign_in.h"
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
#include "app/shell/qr_image.h"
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
  // The built-in domains serve only when there is no whitelist; one that is present replaces them
  // completely.
  if (!whitelist) return builtInEmailDomains();
  // A whitelist "@(gmail.com|QQ.com)" ends as "@gmail.com" and "@qq.com": lower case, wrapping
  // removed, split at the bars, and the "@" put back on each part.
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

// The dispose callback registered in init uses this class's timers and dialog, so disposal has to
// run here, while those members still exist.
LoginPageState::~LoginPageState() { dispose(); }

bool LoginPageState::regionMasking() const { return service<RemoteConfig>().regionMasking; }

void LoginPageState::init() {
  runGuarded(prefillCredentials());
  RefreshOptions refresh;
  refresh.maxAge = Milliseconds(60000);
  QPointer<LoginPageState> self(this);
  // The mode applies once the configuration (which says whether QR sign-in is on) is fresh.
  runGuarded([refresh, self]() -> QCoro::Task<> {
    try {
      co_await BackendRemoteConfig::refresh(refresh);
    } catch (...) {
      // The configuration in hand decides.
    }
    // The refresh may outlast the page, so both its existence and its mounted state are tested
    // before it is used.
    if (!self || !self->isMounted()) co_return;
    // Sent after a failed refresh too; what the page reads from the configuration may have changed
    // either way.
    Q_EMIT self->stateChanged();
    if (!self->mode_.isEmpty()) self->applyLoginMode(self->mode_);
  });
  onDispose([this] {
    stopQrPolling();
    // The dialog can still be open when the page goes away in the middle of a sign-in.
    if (loading_) loading_->close();
  });
}

// --- the QR half --------------------------------------------------------------------------

bool LoginPageState::qrTabsShown() const { return isQrLoginEnabled(); }

QString LoginPageState::passwordTabLabel() const {
  LocaleModel::Lookup lookup;
  lookup.defaultText = QStringLiteral("Password");
  return service<LocaleModel>().translateFirst(
      {QStringLiteral("password_login"), QStringLiteral("password")}, lookup);
}

QString LoginPageState::qrImage() const {
  // In scan mode qrToken_ holds the token read from another screen, so it must not be drawn as
  // this page's own code.
  return qrToken_.isEmpty() || scanMode_ ? QString() : qrImageSource(qrToken_, 200, QrLevel::low);
}

QString LoginPageState::qrMessage() const {
  // The key is stored and translated on reading, so the text follows the current language.
  return qrMessageKey_.isEmpty() ? QString() : translated(qrMessageKey_);
}

void LoginPageState::applyLoginMode(const QString& mode) {
  qCInfo(lcAccount).noquote() << QStringLiteral("lmode ") + mode;
  // With QR sign-in off, the requested mode is ignored and the password form stays. init calls
  // this again after the refresh, when the answer may differ.
  if (!isQrLoginEnabled()) return;
  if (mode == QLatin1String("scan"))
    selectScanTab();
  else if (mode == QLatin1String("qr"))
    showQrTab();
}

void LoginPageState::showPasswordTab() {
  if (!qrTab_) return;
  // Makes a code request or scan still under way drop its result, so it cannot bring QR state back
  // behind the password form.
  ++qrGeneration_;
  stopQrPolling();
  qrTab_ = false;
  scanMode_ = false;
  qrWaiting_ = false;
  qrToken_.clear();
  qrMessageKey_.clear();
  Q_EMIT qrChanged();
}

void LoginPageState::showQrTab() {
  if (!isQrLoginEnabled()) return;
  qrTab_ = true;
  scanMode_ = false;
  qrWaiting_ = false;
  Q_EMIT qrChanged();
  // Comes after the mode flags are set; it raises the generation, clears the old token and
  // requests a new one.
  refreshQr();
}

void LoginPageState::selectScanTab() {
  // A scanned code that still waits for its confirmation blocks a second scan, which would raise
  // the generation and abandon the first.
  if (qrWaiting_ || !isQrLoginEnabled()) return;
  qrTab_ = true;
  scanMode_ = true;
  qrExpired_ = false;
  Q_EMIT qrChanged();
  startQrScan();
}

void LoginPageState::refreshQr() {
  qCInfo(lcAccount).noquote() << QStringLiteral("qrs");
  // Each refresh takes its own number: two quick refreshes after generation 4 run as 5 and 6, and
  // the late answer to 5 is ignored in generateQr.
  const int generation = ++qrGeneration_;
  stopQrPolling();
  qrToken_.clear();
  qrLoading_ = true;
  qrExpired_ = false;
  qrMessageKey_.clear();
  Q_EMIT qrChanged();
  runGuarded(generateQr(generation));
}

QCoro::Task<> LoginPageState::generateQr(int generation) {
  QPointer<LoginPageState> self(this);
  std::optional<QrCode> code = co_await createQrToken(userModel(), false);
  // An outdated attempt must leave before qrLoading_ is touched, because that flag now belongs to
  // the newer one.
  if (!self || !self->isMounted() || self->qrGeneration_ != generation) co_return;
  self->qrLoading_ = false;
  if (code) {
    self->qrToken_ = code->token;
    Q_EMIT self->qrChanged();
    // The lifetime is counted from the arrival of the answer, not from the request.
    self->startQrPolling(code->expiresIn, generation);
  } else {
    // No token (a failure, or an answer without one): the refresh panel, no message.
    self->qrExpired_ = true;
    Q_EMIT self->qrChanged();
  }
}

void LoginPageState::startQrPolling(std::optional<int> expiresIn, int generation) {
  // Ends an earlier pair of timers first, so that one poll timer and at most one expiry timer run.
  stopQrPolling();
  qrPollTimer_ = repeating(kQrPollInterval, this, [this] { pollQrOnce(); });
  // A lifetime of 120 gives a timer of 120000 milliseconds, and a negative one counts as 0 and
  // expires at once. The multiplication is done in 64 bits because a large int of seconds would
  // overflow. Without a lifetime no local expiry is set.
  if (expiresIn)
    qrExpiryTimer_ =
        singleShot(Milliseconds(qint64(std::max(0, *expiresIn)) * 1000), this,
                   [this, generation] { endQrAttempt(QStringLiteral("qr_expired"), generation); });
}

void LoginPageState::stopQrPolling() {
  for (ClockTimer* timer : {qrPollTimer_.data(), qrExpiryTimer_.data()}) {
    if (!timer) continue;
    // deleteLater acts only when control is back in the event loop, so the timer is stopped first
    // to keep it from firing until then.
    timer->stop();
    timer->deleteLater();
  }
  qrPollTimer_.clear();
  qrExpiryTimer_.clear();
}

void LoginPageState::pollQrOnce() {
  // One status request runs at a time: while an answer is slow, the following ticks are skipped
  // instead of piling up.
  if (qrToken_.isEmpty() || !isMounted() || qrPollRunning_) return;
  qrPollRunning_ = true;
  runGuarded(pollQr(qrGeneration_, qrToken_));
}

QCoro::Task<> LoginPageState::pollQr(int generation, QString token) {
  QPointer<LoginPageState> self(this);
  std::optional<QrStatus> status = co_await pollQrStatus(userModel(), std::move(token), false);
  if (!self) co_return;
  // Cleared before the generation test. If an outdated answer returned with the flag still set,
  // pollQrOnce would refuse every later tick, those of the new code included.
  self->qrPollRunning_ = false;
  // No status means nothing is decided; the next tick asks again.
  if (!status || self->qrGeneration_ != generation) co_return;
  switch (status->kind) {
    case QrStatus::Kind::confirmed:
      self->qrConfirmed(status->linkRequired, status->tokens, generation);
      break;
    case QrStatus::Kind::expired:
      self->endQrAttempt(QStringLiteral("qr_expired"), generation);
      break;
    case QrStatus::Kind::declined:
      self->endQrAttempt(QStringLiteral("qr_declined"), generation);
      break;
    case QrStatus::Kind::pending:
    // Neither state ends the attempt, so the timers keep running.
    case QrStatus::Kind::scanned:
      break;
  }
}

void LoginPageState::endQrAttempt(const QString& messageKey, int generation) {
  qCInfo(lcAccount).noquote() << QStringLiteral("qrx ") + messageKey;
  // An expiry or answer of an earlier attempt must not stop the timers of the current one.
  if (generation != qrGeneration_) return;
  stopQrPolling();
  if (!isMounted()) return;
  // A code shown on this page ends in the refresh panel without a message. After a scan there is
  // no own code to refresh, so the wait ends and the reason is shown as text.
  if (!qrWaiting_) {
    qrExpired_ = true;
  } else {
    qrWaiting_ = false;
    qrMessageKey_ = messageKey;
  }
  Q_EMIT qrChanged();
}

void LoginPageState::qrConfirmed(bool linkRequired, const Json& tokens, int generation) {
  if (generation != qrGeneration_) return;
  // Polling stops before the sign-in starts; another tick could report the same confirmation and
  // start a second one.
  stopQrPolling();
  if (!isMounted()) return;
  // With an empty or missing device list there is nothing to choose, and the sign-in goes ahead
  // without a token id.
  if (linkRequired && tokens.is_array() && !tokens.empty()) {
    QPointer<LoginPageState> self(this);
    NavigateOptions options;
    RouteCallback login;
    login.call = [self](const QVariantList& args) -> QVariant {
      // The other page holds this callback and may call it after this page is gone.
      if (!self) return {};
      QVariant id = args.value(0);
      // The argument may be the id itself or a map that carries it under "tokenId".
      if (id.typeId() == QMetaType::QVariantMap) id = id.toMap().value(QStringLiteral("tokenId"));
      runGuarded(self->signInWithQrToken(argumentText(id)));
      return {};
    };
    options.extra = QVariantMap{{QStringLiteral("tokens"), jsonToVariant(tokens)},
                                {QStringLiteral("login"), QVariant::fromValue(login)}};
    navigate(QStringLiteral("unbind"), this, options);
    return;
  }
  runGuarded(signInWithQrToken());
}

void LoginPageState::startQrScan() {
  qCInfo(lcAccount).noquote() << QStringLiteral("qrsc");
  const int generation = ++qrGeneration_;
  stopQrPolling();
  runGuarded(scanQr(generation));
}

QCoro::Task<> LoginPageState::scanQr(int generation) {
  QPointer<LoginPageState> self(this);
  AppRouter& router = service<AppRouter>();
  Navigator* navigator = router.navigatorOf(this);
  if (!navigator) co_return;
  const QVariantMap extra{{QStringLiteral("returnToken"), true}};
  router.pushNamed(QStringLiteral("qrLoginScanner"), extra);
  QPointer<RouteEntry> scanner = navigator->top();
  // The push may leave a different route on top; waiting for that route's result would take a
  // foreign value for a token.
  if (!scanner || scanner->name() != QLatin1String("qrLoginScanner")) co_return;
  const QVariant result = co_await scanner->result();
  // The scanner can stay open for a long time, and a tab change meanwhile has raised the
  // generation.
  if (!self || !self->isMounted() || self->qrGeneration_ != generation) co_return;
  // A scanner closed without a code gives no string, which is treated like an empty token.
  const QString token = result.typeId() == QMetaType::QString ? result.toString() : QString();
  if (token.isEmpty()) {
    self->qrWaiting_ = false;
    Q_EMIT self->qrChanged();
    co_return;
  }
  self->qrToken_ = token;
  // While this is set, selectScanTab refuses another scan and endQrAttempt reports with a message
  // instead of the refresh panel.
  self->qrWaiting_ = true;
  self->qrExpired_ = false;
  self->qrMessageKey_.clear();
  Q_EMIT self->qrChanged();
  std::exception_ptr failure;
  bool sessionEnded = false;
  try {
    co_await sendQrLoginRequest(userModel(), token);
  } catch (const SessionEnded&) {
    // Kept apart from other failures: the wait ends, but no "login_failed" dialog is added.
    sessionEnded = true;
  } catch (...) {
    failure = std::current_exception();
  }
  // Tested a second time because the request was another wait in which the page or the attempt may
  // have changed.
  if (!self || !self->isMounted() || self->qrGeneration_ != generation) co_return;
  if (failure || sessionEnded) {
    self->qrWaiting_ = false;
    Q_EMIT self->qrChanged();
    if (failure) self->showLoginError(failure);
    co_return;
  }
  // The account QR's own lifetime is the issuer's; the server's status ends it.
  self->startQrPolling(std::nullopt, generation);
}

QCoro::Task<> LoginPageState::signInWithQrToken(std::optional<QString> tokenId) {
  qCInfo(lcAccount).noquote() << QStringLiteral("qrok");
  // After a confirmation through the "unbind" page, the token may already have been cleared by a
  // change of tab or a refresh.
  if (qrToken_.isEmpty() || !isMounted()) co_return;
  QPointer<LoginPageState> self(this);
  QPointer<LoadingDialog> loading = new LoadingDialog(this);
  loading_ = loading;
  // An empty id counts as none, so it neither opens the dialog nor reaches the request.
  const bool fromDeviceList = tokenId && !tokenId->isEmpty();
  if (fromDeviceList)
    loading->open();
  else
    startBusy();
  // Copied because qrToken_ can be cleared or replaced while the sign-in is running.
  const QString token = qrToken_;
  std::optional<UserRecord> record;
  std::exception_ptr failure;
  try {
    record = co_await signInWithQr(userModel(), token,
                                   fromDeviceList ? tokenId : std::optional<QString>());
  } catch (const SessionEnded&) {
    // The user model shows the logged-out dialog.
  } catch (...) {
    failure = std::current_exception();
  }
  if (!record) {
    // The dialog is closed before the page is tested, so it does not stay open when the page is
    // already unmounted.
    if (loading) loading->close();
    if (!self || !self->isMounted()) co_return;
    self->stopBusy();
    self->qrWaiting_ = false;
    Q_EMIT self->qrChanged();
    if (failure) self->showLoginError(failure);
    co_return;
  }
  if (!self) {
    if (loading) loading->close();
    co_return;
  }
  // The missing account is what tells signedInFollowUp that this was a QR sign-in.
  co_await self->signedInFollowUp(*record, std::nullopt, std::nullopt, loading);
}

void LoginPageState::setAccountText(const QString& text) {
  // An equal text is not announced, which keeps a two-way binding with the field from echoing.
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
    // With a remembered "secret", the text "secretx" becomes "x", "secre" becomes empty, and "q"
    // typed over the selection stays "q".
    QString typed = text;
    if (text.startsWith(initialPassword_))
      typed = text.mid(initialPassword_.size());
    else if (initialPassword_.startsWith(text) && text.size() == initialPassword_.size() - 1)
      typed.clear();
    passwordText_ = typed;
    // The stored text can differ from what the field holds, so the signal makes the view take the
    // reduced text.
    Q_EMIT passwordTextChanged();
    Q_EMIT stateChanged();
    return;
  }
  passwordText_ = text;
  Q_EMIT passwordTextChanged();
}

void LoginPageState::setFocusTarget(const QString& target) {
  // Announced even when the target is unchanged, so that the same field can be focused again.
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
    // The store is read asynchronously, so text entered meanwhile wins over the saved values. An
    // explicit name or password, as from the username recovery, overrides it.
    if ((!accountText_.isEmpty() || !passwordText_.isEmpty()) && !name && !password) co_return;
    if (!isMounted()) co_return;
    // The order is the given name, then name_, then the saved username. A given password, even an
    // empty one, wins over the remembered one.
    accountText_ = name ? *name : !name_.isEmpty() ? name_ : saved.username.value_or(QString());
    passwordText_ = password ? *password : initialPassword_;
    // The replace-on-edit rule of setPasswordText applies only if the field really holds the
    // remembered password, which is then hidden as well.
    if (!initialPassword_.isEmpty() && passwordText_ == initialPassword_) {
      prefilled_ = true;
      passwordVisible_ = false;
    } else {
      prefilled_ = false;
    }
    Q_EMIT accountTextChanged();
    Q_EMIT passwordTextChanged();
    Q_EMIT stateChanged();
    // Focus goes to the first empty field, or to the sign-in button when both are filled.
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
  // An unmounted page changes no state and sends no signal, so callers may use this after a wait
  // without testing it themselves.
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
  // Busy is set before the coroutine starts, so a second press in the meantime ends here.
  if (busy_) return;
  startBusy();
  runGuarded(runSignIn());
}

QCoro::Task<> LoginPageState::runSignIn() {
  QPointer<LoginPageState> self(this);
  const QString account = accountText_.trimmed();
  // Unlike the account, the password is not trimmed: blanks at its ends belong to it.
  const QString password = passwordText_;
  std::optional<Json> tokens;
  std::exception_ptr failure;
  bool sessionEnded = false;
  try {
    // An empty list lets the sign-in go ahead; entries in it mean that the user picks a device on
    // the "unbind" page first.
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
    // The user may come back from that page without choosing, and the form must then be usable.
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
  // The busy state set by signIn is still on during this step, so the form stays blocked until the
  // outcome.
  co_await completePasswordSignIn();
}

void LoginPageState::completePasswordSignInFromView(const QString& tokenId) {
  // An empty text from the view means that no device was chosen.
  runGuarded(
      completePasswordSignIn(tokenId.isEmpty() ? std::nullopt : std::optional<QString>(tokenId)));
}

QCoro::Task<> LoginPageState::completePasswordSignIn(std::optional<QString> tokenId) {
  QPointer<LoginPageState> self(this);
  QPointer<LoadingDialog> loading = new LoadingDialog(this);
  loading_ = loading;
  if (tokenId && !tokenId->isEmpty()) loading->open();
  // Read again here, because a call from the "unbind" page comes after runSignIn has finished and
  // its copies are gone.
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
    // A null failure means the session ended, for which no error is shown here.
    if (self && isMounted() && failure) showLoginError(failure);
    co_return;
  }
  if (!self) {
    if (loading) loading->close();
    co_return;
  }
  co_await signedInFollowUp(*record, account, password, loading);
}

QCoro::Task<> LoginPageState::signedInFollowUp(UserRecord record, std::optional<QString> account,
                                               std::optional<QString> password,
                                               QPointer<LoadingDialog> loading) {
  QPointer<LoginPageState> self(this);
  std::exception_ptr failure;
  const bool qr = !account;
  try {
    // The credentials are remembered only now that they signed in; a different user sees the
    // home notice again. A QR sign-in has none to remember.
    if (account && password) {
      // Read before saveCredentials replaces it; otherwise the comparison would be with the name
      // just saved. When nothing was saved before, the notice count is normally reset too.
      const SavedCredentials saved = co_await readSavedCredentials();
      if (saved.username != savedUsernameFor(*account)) resetPopupCount(PopupId::homeNotice);
      co_await saveCredentials(*account, *password);
    }

    RefreshOptions refresh;
    refresh.maxAge = Milliseconds(60000);
    // QCoro tasks start when they are created, so the refresh and the access request run side by
    // side and are only awaited below.
    QCoro::Task<RefreshOutcome> config = BackendRemoteConfig::refresh(refresh);
    QCoro::Task<> accesses = accessModel().loadAccesses(record.token, std::nullopt);
    if (auto analytics = ServiceLocator::instance().find<AnalyticsService>()) {
      Json params = Json::object();
      params["method"] = qr ? std::string("qr") : toStd(analyticsAccountKind(record.name));
      analytics->logEvent(QStringLiteral("login"), params);
    }
    co_await std::move(config);
    co_await std::move(accesses);
  } catch (...) {
    // The user is signed in by now, so a failure in these steps does not stop the way out: busy
    // still ends and the pages still close.
    failure = std::current_exception();
  }
  if (loading) loading->close();
  if (!self) co_return;
  stopBusy();
  offerPopupAd(QStringLiteral("login"));
  if (!isMounted()) co_return;
  // Not awaited and without a captured page, because the call after it closes this page while the
  // nodes may still be loading.
  runGuarded([]() -> QCoro::Task<> {
    const NodeState::LoadOptions options;
    co_await nodeState().loadNodes(options);
  });
  returnToAskingPage();
}

void LoginPageState::returnToAskingPage() { closePagesDownTo(this, prev_); }

void closePagesDownTo(QObject* context, const QString& prev) {
  // Without a navigator for the context there is nothing to close.
  Navigator* navigator = service<AppRouter>().navigatorOf(context);
  if (!navigator) return;
  // Close from the top until the first route or the route named by "prev" is on top, then
  // once more (the first route refuses).
  while (navigator->canPop()) {
    // With home, code and login open and "code" as prev, login is closed by the loop and code by
    // the last pop, leaving home. A name that is not in the stack closes everything above the
    // first route.
    RouteEntry* top = navigator->top();
    if (top && top->name() == prev) break;
    navigator->pop();
  }
  navigator->pop();
}

void LoginPageState::showLoginError(std::exception_ptr failure) {
  stopBusy();
  if (!isMounted()) return;
  // The text is taken out now and captured by value, so the dialog does not depend on this page
  // staying alive.
  QString message = failureMessage(failure).value_or(QString());
  runGuarded([message]() -> QCoro::Task<> {
    const auto dialog = errorDialog(translated(QStringLiteral("login_failed")), message);
    co_await showAppDialog(dialog);
  });
}

void LoginPageState::openPasswordRecovery() {
  const QString account = accountText_.trimmed();
  // A valid e-mail or phone number can receive a code and is passed along. For another account
  // name a dialog comes first, and the code page then opens with an empty name.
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
    // Closing the dialog in another way than by its button gives no true, and the user stays on
    // this page.
    if (!self || result != QVariant(true)) co_return;
    NavigateOptions options;
    options.extra = QVariantMap{{QStringLiteral("type"), QStringLiteral("pass_set")},
                                {QStringLiteral("name"), QString()},
                                {QStringLiteral("prev"), QStringLiteral("login")}};
    navigate(QStringLiteral("code"), self, options);
  });
}

void LoginPageState::openRegister() {
  // The code page is already underneath, so going back to it avoids stacking a second one.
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
    // The password is given as empty, not left out, so a remembered one is not filled in beside
    // the recovered name and the focus goes to the password field.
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
