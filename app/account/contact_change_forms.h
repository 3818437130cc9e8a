#pragma once
// What the account centre's three change forms run: the e-mail form and the phone form (send a
// code to the new contact with the account password, then confirm the change with the code;
// the status is loaded again and the saved sign-in name follows a changed name) and the
// password form (the current password is checked with the account-password check first, then
// the new one is sent; the saved sign-in password becomes the new one). The account centre's
// pages bind their fields and buttons to these states.
//
// Each form runs one request at a time (busy). A failed send ends the resend countdown at once,
// except an "over limit" refusal ("code_over_limit"), after which it keeps running. Every
// outcome ends the busy state, the busy refusal of a confirmation during a status request
// included.

#include "app/core/clock.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <exception>

#include <qcoro/qcorotask.h>

namespace app {

struct UserRecord;

class ContactChangePageState : public ScreenState {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(QString newContact READ newContact WRITE setNewContact NOTIFY fieldsChanged)
  Q_PROPERTY(QString confirmation READ confirmation WRITE setConfirmation NOTIFY fieldsChanged)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY fieldsChanged)
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY fieldsChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
  Q_PROPERTY(bool codeSent READ codeSent NOTIFY stateChanged)
  Q_PROPERTY(int countdown READ countdown NOTIFY stateChanged)

 public:
  // "email" or "phone".
  virtual QString type() const = 0;

  QString newContact() const { return newContact_; }
  void setNewContact(const QString& v);
  QString confirmation() const { return confirmation_; }
  void setConfirmation(const QString& v);
  QString password() const { return password_; }
  void setPassword(const QString& v);
  QString code() const { return code_; }
  void setCode(const QString& v);
  bool busy() const { return busy_; }
  bool codeSent() const { return codeSent_; }
  int countdown() const { return countdown_; }

  Q_INVOKABLE void sendCode();
  Q_INVOKABLE void submit();
  Q_INVOKABLE void resetForm();

 Q_SIGNALS:
  void fieldsChanged();
  void stateChanged();
  // After a code was sent: the view moves the focus to the code field.
  void codeFieldFocusRequested();

 protected:
  explicit ContactChangePageState(QObject* parent);
  // The contact as it is sent: the e-mail trimmed; the phone's international number without
  // its leading "+".
  virtual QString contactToSend() const = 0;
  // The confirmation text the send checks (the e-mail form's).
  virtual std::optional<QString> confirmationToSend() const { return std::nullopt; }
  virtual QStringList sendFailedTitleKeys() const = 0;
  virtual QStringList submitFailedTitleKeys() const = 0;

 private:
  QCoro::Task<> runSend();
  QCoro::Task<> runSubmit();
  void startCountdown();
  void stopCountdown();
  void showError(std::exception_ptr failure, const QStringList& titleKeys);
  QCoro::Task<> changeConfirmed(UserRecord record);

  QString newContact_, confirmation_, password_, code_;
  bool busy_ = false;
  bool codeSent_ = false;
  int countdown_ = 0;
  QPointer<ClockTimer> countdownTimer_;
};

class EmailChangePageState : public ContactChangePageState {
  Q_OBJECT
  QML_ELEMENT
 public:
  explicit EmailChangePageState(QObject* parent = nullptr) : ContactChangePageState(parent) {}
  ~EmailChangePageState() override { dispose(); }
  QString type() const override { return QStringLiteral("email"); }

 protected:
  QString contactToSend() const override { return newContact().trimmed(); }
  std::optional<QString> confirmationToSend() const override { return confirmation().trimmed(); }
  QStringList sendFailedTitleKeys() const override;
  QStringList submitFailedTitleKeys() const override;
};

class PhoneChangePageState : public ContactChangePageState {
  Q_OBJECT
  QML_ELEMENT
 public:
  explicit PhoneChangePageState(QObject* parent = nullptr) : ContactChangePageState(parent) {}
  ~PhoneChangePageState() override { dispose(); }
  QString type() const override { return QStringLiteral("phone"); }

 protected:
  // The phone input gives the international number with a leading "+"; only that one goes.
  QString contactToSend() const override;
  QStringList sendFailedTitleKeys() const override;
  QStringList submitFailedTitleKeys() const override;
};

class PasswordChangePageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      QString currentPassword READ currentPassword WRITE setCurrentPassword NOTIFY fieldsChanged)
  Q_PROPERTY(QString newPassword READ newPassword WRITE setNewPassword NOTIFY fieldsChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
  Q_PROPERTY(bool passwordVisible READ passwordVisible WRITE setPasswordVisible NOTIFY stateChanged)

 public:
  explicit PasswordChangePageState(QObject* parent = nullptr) : ScreenState(parent) {}
  ~PasswordChangePageState() override { dispose(); }

  QString currentPassword() const { return currentPassword_; }
  void setCurrentPassword(const QString& v);
  // Taken as typed: blanks count and are sent.
  QString newPassword() const { return newPassword_; }
  void setNewPassword(const QString& v);
  bool busy() const { return busy_; }
  bool passwordVisible() const { return passwordVisible_; }
  void setPasswordVisible(bool v);

  Q_INVOKABLE void submit();
  Q_INVOKABLE void resetForm();

 Q_SIGNALS:
  void fieldsChanged();
  void stateChanged();

 private:
  QCoro::Task<> runSubmit();

  QString currentPassword_, newPassword_;
  bool busy_ = false;
  bool passwordVisible_ = false;
};

// The resend countdown of the contact forms.
inline constexpr int kResendCountdownSeconds = 60;

}  // namespace app
