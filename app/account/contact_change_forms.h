#pragma once
// What the account centre's three change forms run: the e-mail form and the phone form (send a
// code to the new contact with the account password, then confirm the change with the code;
// the status is loaded again and the saved sign-in name follows a changed name) and the
// password form (the current password is checked with the account-password check first, then
// the new one is sent; the saved sign-in password becomes the new one). The account centre's
// account-manage page binds its three cards to these states: the editor is opened with
// "update" and closed (and cleared) with "cancel".
//
// Each form runs one request at a time (busy). A failed send ends the resend countdown at once,
// except an "over limit" refusal ("code_over_limit"), after which it keeps running. Every
// outcome ends the busy state, the busy refusal of a confirmation during a status request
// included.

#include "phone_number_input.h"

#include "app/core/clock.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <exception>
#include <optional>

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
  Q_PROPERTY(bool editing READ editing NOTIFY stateChanged)
  Q_PROPERTY(bool passwordVisible READ passwordVisible WRITE setPasswordVisible NOTIFY stateChanged)
  // The record's e-mail or phone, the text of "not_applicable" without one.
  Q_PROPERTY(QString currentValue READ currentValue NOTIFY stateChanged)
  // The resend button: enabled once the countdown is below 1, labelled "code_resend" then and
  // the seconds followed by "second_unit" before.
  Q_PROPERTY(bool canResend READ canResend NOTIFY stateChanged)
  Q_PROPERTY(QString resendLabel READ resendLabel NOTIFY stateChanged)
  // The check under the new contact (the e-mail form's format check, from the first edit) and
  // under the confirmation (differs from the new e-mail as typed); empty when there is none.
  Q_PROPERTY(QString contactError READ contactError NOTIFY fieldsChanged)
  Q_PROPERTY(QString confirmationError READ confirmationError NOTIFY fieldsChanged)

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
  // Keeps the digits alone (a pasted code with other characters keeps its digits).
  void setCode(const QString& v);
  bool busy() const { return busy_; }
  bool codeSent() const { return codeSent_; }
  int countdown() const { return countdown_; }
  bool editing() const { return editing_; }
  bool passwordVisible() const { return passwordVisible_; }
  void setPasswordVisible(bool v);
  QString currentValue() const;
  bool canResend() const { return countdown_ < 1; }
  QString resendLabel() const;
  QString contactError() const;
  QString confirmationError() const;

  Q_INVOKABLE void sendCode();
  Q_INVOKABLE void submit();
  Q_INVOKABLE void resetForm();
  // "update" opens the editor (the view then focuses the first field); "cancel" resets the
  // form, which also stops the countdown.
  Q_INVOKABLE void toggleEditor();

 Q_SIGNALS:
  void fieldsChanged();
  void stateChanged();
  // After a code was sent: the view moves the focus to the code field.
  void codeFieldFocusRequested();
  // The editor opened: the view moves the focus to the first field.
  void editorOpened();

 protected:
  explicit ContactChangePageState(QObject* parent);
  void init() override;
  // The contact as it is sent: the e-mail trimmed; the phone's international number without
  // its leading "+".
  virtual QString contactToSend() const = 0;
  // The confirmation text the send checks (the e-mail form's).
  virtual std::optional<QString> confirmationToSend() const { return std::nullopt; }
  virtual QStringList sendFailedTitleKeys() const = 0;
  virtual QStringList submitFailedTitleKeys() const = 0;
  // The form's own part of resetForm.
  virtual void onReset() {}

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
  bool editing_ = false;
  bool passwordVisible_ = false;
  bool checkContact_ = false, checkConfirmation_ = false;
  QPointer<ClockTimer> countdownTimer_;
};

class EmailChangePageState : public ContactChangePageState {
  Q_OBJECT
  QML_ELEMENT
 public:
  explicit EmailChangePageState(QObject* parent = nullptr) : ContactChangePageState(parent) {}
  ~EmailChangePageState() override { dispose(); }
  QString type() const override { return QStringLiteral("email"); }

  // The mail domains offered under an e-mail field for its text, and the text completed with
  // one (login_page_state.h).
  Q_INVOKABLE QStringList emailSuggestions(const QString& text) const;
  Q_INVOKABLE QString completedEmail(const QString& text, const QString& suggestion) const;

 protected:
  QString contactToSend() const override { return newContact().trimmed(); }
  std::optional<QString> confirmationToSend() const override { return confirmation().trimmed(); }
  QStringList sendFailedTitleKeys() const override;
  QStringList submitFailedTitleKeys() const override;
};

// The phone form's field is the shared phone input (PhoneNumberInput.qml): the countries of
// the remote "phone_countries" (CN alone without it), the start country the remote
// "default_iso_code" or the device's region when allowed, else the first allowed one. Its
// number (with "+") is the form's new contact.
class PhoneChangePageState : public ContactChangePageState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString phoneText READ phoneText NOTIFY fieldsChanged)
  Q_PROPERTY(QString phoneIsoCode READ phoneIsoCode NOTIFY fieldsChanged)
  Q_PROPERTY(QString phoneDialCode READ phoneDialCode NOTIFY fieldsChanged)
 public:
  explicit PhoneChangePageState(QObject* parent = nullptr);
  ~PhoneChangePageState() override { dispose(); }
  QString type() const override { return QStringLiteral("phone"); }

  QString phoneText() const { return phone_.text(); }
  QString phoneIsoCode() const { return phone_.isoCode(); }
  QString phoneDialCode() const { return phone_.dialCode(); }
  // A typed text and its caret: the caret to set (-1: leave it).
  Q_INVOKABLE int editPhone(const QString& text, int caret);
  Q_INVOKABLE void choosePhoneCountry(const QString& isoCode);
  Q_INVOKABLE QVariantList phoneCountryRows(const QString& filter) const;

 protected:
  void onReset() override;
  // The phone input gives the international number with a leading "+"; only that one goes.
  QString contactToSend() const override;
  QStringList sendFailedTitleKeys() const override;
  QStringList submitFailedTitleKeys() const override;

 private:
  void takeNumber();

  PhoneField phone_;
};

class PasswordChangePageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      QString currentPassword READ currentPassword WRITE setCurrentPassword NOTIFY fieldsChanged)
  Q_PROPERTY(QString newPassword READ newPassword WRITE setNewPassword NOTIFY fieldsChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
  Q_PROPERTY(bool passwordVisible READ passwordVisible WRITE setPasswordVisible NOTIFY stateChanged)
  Q_PROPERTY(bool editing READ editing NOTIFY stateChanged)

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
  bool editing() const { return editing_; }

  Q_INVOKABLE void submit();
  Q_INVOKABLE void resetForm();
  Q_INVOKABLE void toggleEditor();

 Q_SIGNALS:
  void fieldsChanged();
  void stateChanged();
  void editorOpened();

 private:
  QCoro::Task<> runSubmit();

  QString currentPassword_, newPassword_;
  bool busy_ = false;
  bool passwordVisible_ = false;
  bool editing_ = false;
};

// The resend countdown of the contact forms.
inline constexpr int kResendCountdownSeconds = 60;

}  // namespace app
