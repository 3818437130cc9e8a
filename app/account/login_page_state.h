#pragma once
// The state of the login page (route "login"): the password sign-in road from the device-limit
// check through the device-limit page to the sign-in, its follow-up loads and the return to
// the page that asked. The QR half stays hidden in this build.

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
  Q_PROPERTY(bool qrTabsShown READ qrTabsShown CONSTANT)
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
  // The QR sign-in comes later: its tab stays hidden whatever "qr_login_status" says.
  bool qrTabsShown() const { return false; }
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

 protected:
  void init() override;

 private:
  QCoro::Task<> runSignIn();
  QCoro::Task<> signedInFollowUp(UserRecord record, QString account, QString password,
                                 QPointer<LoadingDialog> loading);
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
};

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
