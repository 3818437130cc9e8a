#pragma once
// The state of the login page (route "login"): the password sign-in road from the device-limit
// check through the device-limit page to the sign-in, its follow-up loads and the return to
// the page that asked; and, while "qr_login_status" allows it, the QR half: showing this
// device's QR until a signed-in device approves it, or scanning a signed-in device's QR and
// waiting for its approval.
//
// Every start or end of a QR attempt raises the generation: a late answer of an abandoned
// attempt (token, status, scanner result, login request) changes nothing. One status poll at a
// time (a poll slower than the 3-second tick gets no second one), and polling ends when the
// QR's lifetime is over even if the server never says "expired".

#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/models/user_record.h"
#include "app/shell/dialogs.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class LoadingDialog;

class LoginPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  // Route arguments.
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY argumentsChanged)
  Q_PROPERTY(QString password READ routePassword WRITE setRoutePassword NOTIFY argumentsChanged)
  Q_PROPERTY(QString prev READ prev WRITE setPrev NOTIFY argumentsChanged)
  Q_PROPERTY(QString mode READ mode WRITE setMode NOTIFY argumentsChanged)
  // The fields and the page's flags.
  Q_PROPERTY(QString accountText READ accountText WRITE setAccountText NOTIFY accountTextChanged)
  Q_PROPERTY(
      QString passwordText READ passwordText WRITE setPasswordText NOTIFY passwordTextChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
  Q_PROPERTY(bool passwordVisible READ passwordVisible NOTIFY stateChanged)
  Q_PROPERTY(bool prefilled READ prefilled NOTIFY stateChanged)
  Q_PROPERTY(bool qrTabsShown READ qrTabsShown NOTIFY stateChanged)
  // The QR half.
  Q_PROPERTY(bool qrTab READ qrTab NOTIFY qrChanged)
  Q_PROPERTY(bool scanMode READ scanMode NOTIFY qrChanged)
  Q_PROPERTY(bool qrWaiting READ qrWaiting NOTIFY qrChanged)
  Q_PROPERTY(bool qrLoading READ qrLoading NOTIFY qrChanged)
  Q_PROPERTY(bool qrExpired READ qrExpired NOTIFY qrChanged)
  Q_PROPERTY(QString qrImage READ qrImage NOTIFY qrChanged)
  Q_PROPERTY(QString qrMessage READ qrMessage NOTIFY qrChanged)
  Q_PROPERTY(QString focusTarget READ focusTarget NOTIFY focusTargetChanged)
  Q_PROPERTY(QString logo READ logo CONSTANT)
  // While region masking is on the page shows no back control.
  Q_PROPERTY(bool regionMasking READ regionMasking CONSTANT)

 public:
  explicit LoginPageState(QObject* parent = nullptr);
  ~LoginPageState() override;

  QString name() const { return name_; }
  void setName(const QString& v) { name_ = v; }
  QString routePassword() const { return routePassword_; }
  void setRoutePassword(const QString& v) { routePassword_ = v; }
  QString prev() const { return prev_; }
  void setPrev(const QString& v) { prev_ = v.isEmpty() ? QStringLiteral("login") : v; }
  QString mode() const { return mode_; }
  void setMode(const QString& v) { mode_ = v; }

  QString accountText() const { return accountText_; }
  void setAccountText(const QString& text);
  QString passwordText() const { return passwordText_; }
  // A change to anything but the prefilled password empties the field first, so that the
  // first typed character replaces the whole remembered password.
  void setPasswordText(const QString& text);
  bool busy() const { return busy_; }
  bool passwordVisible() const { return passwordVisible_; }
  bool prefilled() const { return prefilled_; }
  bool qrTabsShown() const;
  bool qrTab() const { return qrTab_; }
  bool scanMode() const { return scanMode_; }
  bool qrWaiting() const { return qrWaiting_; }
  bool qrLoading() const { return qrLoading_; }
  bool qrExpired() const { return qrExpired_; }
  const QString& qrToken() const { return qrToken_; }
  // The code's image (level L, 200 pixels); empty without a token.
  QString qrImage() const;
  // The translated message of the scan view; empty without one.
  QString qrMessage() const;
  int qrGeneration() const { return qrGeneration_; }
  QString focusTarget() const { return focusTarget_; }
  QString logo() const { return logo_; }
  bool regionMasking() const;

  // The sign-in control, Enter in the password field and Enter on the focused control.
  Q_INVOKABLE void signIn();
  // The second half of the sign-in; the device-limit page calls it with the token to replace.
  QCoro::Task<> completePasswordSignIn(std::optional<QString> tokenId = std::nullopt);
  Q_INVOKABLE void completePasswordSignInFromView(const QString& tokenId);
  QCoro::Task<> prefillCredentials(std::optional<QString> name = std::nullopt,
                                   std::optional<QString> password = std::nullopt);
  Q_INVOKABLE void togglePasswordVisible();
  Q_INVOKABLE void openPasswordRecovery();
  Q_INVOKABLE void openRegister();
  Q_INVOKABLE void openUsernameRecovery();
  // The e-mail domains offered below the account field for its text.
  Q_INVOKABLE QStringList emailSuggestions(const QString& text) const;
  // The account text completed with a suggestion.
  Q_INVOKABLE QString completedAccount(const QString& text, const QString& suggestion) const;

  // The password tab's label: "password_login", else "password", else "Password".
  Q_INVOKABLE QString passwordTabLabel() const;
  // The route argument "mode": "qr" shows this device's QR, "scan" opens the scanner; only
  // while QR sign-in is on.
  void applyLoginMode(const QString& mode);
  // The main tabs and the QR half's sub-tabs and actions.
  Q_INVOKABLE void showPasswordTab();
  Q_INVOKABLE void showQrTab();
  Q_INVOKABLE void selectScanTab();
  Q_INVOKABLE void refreshQr();
  Q_INVOKABLE void startQrScan();
  // One tick of the status poll (the timer's; tests call it too).
  void pollQrOnce();
  // Signs in with the confirmed QR token; the device-limit page calls it with the token id.
  QCoro::Task<> signInWithQrToken(std::optional<QString> tokenId = std::nullopt);

  // Shows the sign-in error dialog for a failure.
  void showLoginError(std::exception_ptr failure);

  // The shown loading dialog of a sign-in from the device-limit page (tests).
  LoadingDialog* loadingDialog() const { return loading_; }

 Q_SIGNALS:
  void argumentsChanged();
  void accountTextChanged();
  void passwordTextChanged();
  void stateChanged();
  void focusTargetChanged();
  void qrChanged();

 protected:
  void init() override;

 private:
  QCoro::Task<> runSignIn();
  // After a sign-in: with the password sign-in's credentials (remembered now), else the QR's.
  QCoro::Task<> signedInFollowUp(UserRecord record, std::optional<QString> account,
                                 std::optional<QString> password, QPointer<LoadingDialog> loading);
  QCoro::Task<> generateQr(int generation);
  QCoro::Task<> pollQr(int generation, QString token);
  QCoro::Task<> scanQr(int generation);
  void startQrPolling(std::optional<int> expiresIn, int generation);
  void stopQrPolling();
  void endQrAttempt(const QString& messageKey, int generation);
  void qrConfirmed(bool linkRequired, const Json& tokens, int generation);
  void startBusy();
  void stopBusy();
  void setFocusTarget(const QString& target);
  void returnToAskingPage();

  QString name_, routePassword_, prev_ = QStringLiteral("login"), mode_;
  QString accountText_, passwordText_;
  QString initialPassword_;
  bool busy_ = false;
  bool passwordVisible_ = false;
  bool prefilled_ = false;
  QString focusTarget_;
  QString logo_;
  QPointer<LoadingDialog> loading_;

  bool qrTab_ = false;
  bool scanMode_ = false;
  bool qrWaiting_ = false;
  bool qrLoading_ = false;
  bool qrExpired_ = false;
  QString qrToken_;
  QString qrMessageKey_;
  int qrGeneration_ = 0;
  bool qrPollRunning_ = false;
  QPointer<ClockTimer> qrPollTimer_;
  QPointer<ClockTimer> qrExpiryTimer_;
};

// The QR sign-in's status poll period.
inline constexpr Milliseconds kQrPollInterval{3000};

// After a sign-in or sign-up: closes the pages of the context's navigator from the top until
// the first page or the page of the route `prev` is on top, then once more (the first page
// refuses).
void closePagesDownTo(QObject* context, const QString& prev);

// The domains offered below an e-mail field for its text (from the at sign on), and the text
// completed with one of them.
QStringList emailSuggestionsFor(const QString& text);
QString completedEmail(const QString& text, const QString& suggestion);

// The five e-mail domains offered when the remote "email_whitelist" is absent.
QStringList builtInEmailDomains();
// The suggestion list: the remote whitelist ("@(a.com|b.org)") or the built-in domains.
QStringList emailDomainSuggestions();

}  // namespace app
