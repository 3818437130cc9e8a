/*
 * Backs one QML page with a single object: the route writes its arguments into one group of
 * properties, and the page reads and edits a second group. Arguments and edited text are separate
 * members, as with codeArgument_ and code_, so a passed value and a typed one can be held side by
 * side. Steps that wait for something are private QCoro tasks, while the methods QML can invoke
 * return nothing, so results reach the page through properties. Bindings of a group share one
 * notify signal, argumentsChanged or changed.
 */
#pragma once
// The state of the register page (route "register"), the second step of the sign-up
// ("register") and of the password set ("pass_set"): the fixed account, the password, the
// verification code (for a user-name account the text of a picture code), the referral code and
// newsletter box of a sign-up, the resend countdown, the submit and what follows a success.

#include "phone_number_input.h"

#include "app/core/models/user_record.h"
#include "app/shell/lifecycle.h"
#include "app/shell/route_args.h"

#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <exception>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class ClockTimer;

class RegisterPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  // Route arguments.
  Q_PROPERTY(QString type READ mode WRITE setMode NOTIFY argumentsChanged)
  Q_PROPERTY(QString accType READ accType WRITE setAccType NOTIFY argumentsChanged)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY argumentsChanged)
  Q_PROPERTY(QString username READ username WRITE setUsername NOTIFY argumentsChanged)
  Q_PROPERTY(QString prev READ prev WRITE setPrev NOTIFY argumentsChanged)
  Q_PROPERTY(QVariant phone READ phoneArgument WRITE setPhoneArgument NOTIFY argumentsChanged)
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY argumentsChanged)
  Q_PROPERTY(QString referral READ referral WRITE setReferral NOTIFY argumentsChanged)
  Q_PROPERTY(QVariant sub READ sub WRITE setSub NOTIFY argumentsChanged)
  // What the page shows.
  Q_PROPERTY(QString method READ method NOTIFY changed)
  Q_PROPERTY(QString emailText READ emailText NOTIFY changed)
  Q_PROPERTY(QString usernameText READ usernameText NOTIFY changed)
  Q_PROPERTY(QString phoneText READ phoneText NOTIFY changed)
  Q_PROPERTY(QString phoneIsoCode READ phoneIsoCode NOTIFY changed)
  Q_PROPERTY(QString phoneDialCode READ phoneDialCode NOTIFY changed)
  Q_PROPERTY(QString passwordText READ passwordText WRITE setPasswordText NOTIFY changed)
  Q_PROPERTY(QString codeText READ codeText WRITE setCodeText NOTIFY changed)
  Q_PROPERTY(QString referralText READ referralText WRITE setReferralText NOTIFY changed)
  Q_PROPERTY(bool newsletter READ newsletter WRITE setNewsletter NOTIFY changed)
  Q_PROPERTY(bool passwordVisible READ passwordVisible NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool captchaLoading READ captchaLoading NOTIFY changed)
  Q_PROPERTY(QString captchaData READ captchaData NOTIFY changed)
  Q_PROPERTY(int countdown READ countdown NOTIFY changed)
  Q_PROPERTY(QString resendLabel READ resendLabel NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString accountLabel READ accountLabel NOTIFY changed)
  Q_PROPERTY(QString accountHint READ accountHint NOTIFY changed)
  Q_PROPERTY(QString logo READ logo CONSTANT)

 public:
  // The default parent matters: QML creates the type through a constructor that needs no
  // arguments.
  explicit RegisterPageState(QObject* parent = nullptr);
  ~RegisterPageState() override;

  // QML sees this value as "type"; the C++ accessors carry a different name, so a rename on either
  // side must keep the Q_PROPERTY line in step.
  QString mode() const { return mode_; }
  void setMode(const QString& v);
  QString accType() const { return accType_; }
  void setAccType(const QString& v) { accType_ = v; }
  QString name() const { return name_; }
  void setName(const QString& v) { name_ = v; }
  QString username() const { return username_; }
  void setUsername(const QString& v) { username_ = v; }
  QString prev() const { return prev_; }
  // An empty argument falls back to "register", the same value the member starts with, so neither
  // a missing nor an empty argument leaves prev() empty.
  void setPrev(const QString& v) { prev_ = v.isEmpty() ? QStringLiteral("register") : v; }
  QVariant phoneArgument() const;
  void setPhoneArgument(const QVariant& v);
  // The code passed by the route, not the one in the input field; that one is codeText().
  // referral() and referralText() are split in the same way.
  QString code() const { return codeArgument_; }
  void setCode(const QString& v);
  QString referral() const { return referralArgument_; }
  void setReferral(const QString& v) { referralArgument_ = v; }
  // Has three outcomes: an invalid QVariant when no argument was set, else one holding true or
  // false. A stored false is therefore still distinct from no argument.
  QVariant sub() const { return sub_ ? QVariant(*sub_) : QVariant(); }
  void setSub(const QVariant& v);

  QString method() const { return method_; }
  QString emailText() const { return emailText_; }
  QString usernameText() const { return usernameText_; }
  // phone_ may hold no field yet, so the text is empty then instead of reading an unset optional.
  QString phoneText() const { return phone_ ? phone_->text() : QString(); }
  QString phoneIsoCode() const;
  QString phoneDialCode() const;
  const PhoneNumber& phoneNumber() const;
  QString passwordText() const { return password_; }
  void setPasswordText(const QString& v);
  QString codeText() const { return code_; }
  // Digits only.
  void setCodeText(const QString& v);
  QString referralText() const { return referral_; }
  void setReferralText(const QString& v);
  bool newsletter() const { return newsletter_; }
  void setNewsletter(bool v);
  bool passwordVisible() const { return passwordVisible_; }
  bool busy() const { return busy_; }
  bool captchaLoading() const { return captchaLoading_; }
  // The picture code to show (base64 for the view's data image); empty: the placeholder.
  QString captchaData() const;
  int countdown() const { return countdown_; }
  QString resendLabel() const;
  QString title() const;
  QString accountLabel() const;
  QString accountHint() const;
  // Declared CONSTANT, so bindings do not watch it: logo_ has to be set before QML first reads it.
  QString logo() const { return logo_; }
  const std::optional<QString>& channel() const { return channel_; }

  // The account sent: the trimmed e-mail text, the phone number without its plus sign (none
  // without digits), or the trimmed user name.
  std::optional<QString> currentAccount() const;

  Q_INVOKABLE void submit();
  Q_INVOKABLE void resendCode();
  Q_INVOKABLE void togglePasswordVisible();
  // Goes through setNewsletter() so that a toggle and a direct write from QML take the same path.
  Q_INVOKABLE void toggleNewsletter() { setNewsletter(!newsletter_); }
  Q_INVOKABLE void copyUsername();

 Q_SIGNALS:
  void argumentsChanged();
  // Shared by the page's properties apart from the constant logo: one emission makes the bindings
  // on all of them read again.
  void changed();

 protected:
  void init() override;

 private:
  QCoro::Task<> readLaunchParameters();
  QCoro::Task<> applyRemoteSettings();
  QCoro::Task<> runSubmit();
  QCoro::Task<> requestResend();
  // The record is taken by value, so the coroutine's frame owns it and it stays valid across
  // suspensions after the caller's copy is gone.
  QCoro::Task<> signedIn(UserRecord record);
  QCoro::Task<> finishSignIn(UserRecord record);
  void startCountdown();
  void stopCountdown();
  void onCodeSent(const Json& data);
  // An exception_ptr keeps the failure usable after its catch block has ended, which matters in
  // coroutines because co_await is not allowed inside a handler.
  void onCodeFailed(std::exception_ptr failure);
  void showSubmitFailure(std::exception_ptr failure);
  void returnToAskingPage();
  void setBusy(bool busy);

  QString mode_ = QStringLiteral("register");
  QString accType_, name_, username_, prev_ = QStringLiteral("register");
  std::optional<PhoneNumber> phoneArgument_;
  QString codeArgument_, referralArgument_;
  std::optional<bool> sub_;

  QString method_ = QStringLiteral("email");
  QString emailText_, usernameText_;
  std::optional<PhoneField> phone_;
  QString password_, code_, referral_;
  bool newsletter_ = true;
  bool passwordVisible_ = false;
  bool busy_ = false;
  // Starts true, so the page is in its loading state before a first picture code has arrived.
  bool captchaLoading_ = true;
  int countdown_ = 0;
  // Does not own the timer and turns null when the timer object is destroyed, so it must be tested
  // before use.
  QPointer<ClockTimer> countdownTimer_;
  std::optional<QString> channel_;
  QString logo_;
};

}  // namespace app
