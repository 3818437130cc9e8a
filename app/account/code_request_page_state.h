#pragma once
// The state of the code-request page (route "code"), the first step of the sign-up ("register")
// and of the password set ("pass_set"): how the account is identified (e-mail address, phone
// number or user name, as the remote settings offer them), the account itself, the code request
// and the hand-over to the register page.

#include "phone_number_input.h"

#include "app/core/json.h"

#include "app/shell/lifecycle.h"
#include "app/shell/route_args.h"

#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <exception>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class CodeRequestPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  // Route arguments.
  Q_PROPERTY(QString type READ mode WRITE setMode NOTIFY argumentsChanged)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY argumentsChanged)
  Q_PROPERTY(QString prev READ prev WRITE setPrev NOTIFY argumentsChanged)
  Q_PROPERTY(QVariant phone READ phoneArgument WRITE setPhoneArgument NOTIFY argumentsChanged)
  // What the page shows.
  Q_PROPERTY(QString method READ method NOTIFY changed)
  Q_PROPERTY(QStringList methods READ methods NOTIFY changed)
  Q_PROPERTY(QStringList otherMethods READ otherMethods NOTIFY changed)
  Q_PROPERTY(QStringList suggestions READ suggestions NOTIFY changed)
  // The suggestions, then "" for the choice of a name of one's own.
  Q_PROPERTY(QStringList suggestionChoices READ suggestionChoices NOTIFY changed)
  Q_PROPERTY(QString chosenSuggestion READ chosenSuggestionText NOTIFY changed)
  Q_PROPERTY(QString emailText READ emailText WRITE setEmailText NOTIFY changed)
  Q_PROPERTY(QString usernameText READ usernameText WRITE setUsernameText NOTIFY changed)
  Q_PROPERTY(QString phoneText READ phoneText NOTIFY changed)
  Q_PROPERTY(QString phoneIsoCode READ phoneIsoCode NOTIFY changed)
  Q_PROPERTY(QString phoneDialCode READ phoneDialCode NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  // Which button shows the progress: "main", "username" or "other".
  Q_PROPERTY(QString busyButton READ busyButton NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString accountLabel READ accountLabel NOTIFY changed)
  Q_PROPERTY(QString accountHint READ accountHint NOTIFY changed)
  Q_PROPERTY(QString mainButtonLabel READ mainButtonLabel NOTIFY changed)
  Q_PROPERTY(bool showMethodButtons READ showMethodButtons NOTIFY changed)
  Q_PROPERTY(QString logo READ logo CONSTANT)

 public:
  explicit CodeRequestPageState(QObject* parent = nullptr);
  ~CodeRequestPageState() override;

  QString mode() const { return mode_; }
  void setMode(const QString& v);
  QString name() const { return name_; }
  void setName(const QString& v) { name_ = v; }
  QString prev() const { return prev_; }
  void setPrev(const QString& v) { prev_ = v.isEmpty() ? QStringLiteral("code") : v; }
  QVariant phoneArgument() const;
  void setPhoneArgument(const QVariant& v);

  QString method() const { return method_; }
  QStringList methods() const { return methods_; }
  QStringList otherMethods() const;
  QStringList suggestions() const { return suggestions_; }
  QStringList suggestionChoices() const { return suggestions_ + QStringList{QString()}; }
  const std::optional<QString>& chosenSuggestion() const { return chosenSuggestion_; }
  QString chosenSuggestionText() const { return chosenSuggestion_.value_or(QString()); }
  QString emailText() const { return emailText_; }
  void setEmailText(const QString& text);
  QString usernameText() const { return usernameText_; }
  // The user-name field turns its input to lower case as it is typed.
  void setUsernameText(const QString& text);
  QString phoneText() const { return phone_ ? phone_->text() : QString(); }
  QString phoneIsoCode() const;
  QString phoneDialCode() const;
  const PhoneNumber& phoneNumber() const;
  bool busy() const { return busy_; }
  QString busyButton() const { return busyButton_; }
  bool phoneChosen() const { return phoneChosen_; }
  bool accountEdited() const { return accountEdited_; }
  std::optional<bool> codeSent(const QString& account) const;
  QString title() const;
  QString accountLabel() const;
  QString accountHint() const;
  QString mainButtonLabel() const;
  bool showMethodButtons() const;
  QString logo() const { return logo_; }

  // The account the page sends: the trimmed e-mail text, the phone number without its plus
  // sign (none without digits), or the chosen suggestion, else the trimmed user name.
  std::optional<QString> currentAccount() const;

  // The main button and Enter in the account fields.
  Q_INVOKABLE void submit();
  // A method button.
  Q_INVOKABLE void chooseMethod(const QString& method);
  // A suggestion, or the empty text for "create a user name".
  Q_INVOKABLE void chooseSuggestion(const QString& suggestion);
  // The phone field: a typed text and its caret; the caret to set (-1: leave it).
  Q_INVOKABLE int editPhone(const QString& text, int caret);
  Q_INVOKABLE void choosePhoneCountry(const QString& isoCode);
  Q_INVOKABLE QVariantList phoneCountryRows(const QString& filter) const;
  Q_INVOKABLE QString methodButtonLabel(const QString& method) const;
  // The login link: back to the login page when it opened this page, else the login page.
  Q_INVOKABLE void openLogin();
  Q_INVOKABLE void copyUsername();
  Q_INVOKABLE QStringList emailSuggestions(const QString& text) const;
  Q_INVOKABLE QString completedEmail(const QString& text, const QString& suggestion) const;

  // The register page with what was entered (also the "over limit" path).
  void openRegister();
  // The map openRegister hands over (tests).
  QVariantMap registerArguments() const;

 Q_SIGNALS:
  void argumentsChanged();
  void changed();

 protected:
  void init() override;

 private:
  QCoro::Task<> applyRemoteSettings();
  QCoro::Task<> requestCode();
  QCoro::Task<> loadSuggestions();
  void onCodeSent(const QString& account, const Json& data);
  void onCodeFailed(const QString& account, std::exception_ptr failure);
  void computeMethod();
  void setBusy(const QString& button);
  void clearBusy();
  void markEdited();
  QString trFirst(const QStringList& keys) const;

  QString mode_ = QStringLiteral("register");
  QString name_, prev_ = QStringLiteral("code");
  std::optional<PhoneNumber> phoneArgument_;
  bool phoneAllowed_ = false, usernameAllowed_ = false, suggestionsEnabled_ = false;
  bool phoneChosen_ = false;
  QString method_ = QStringLiteral("email");
  QStringList methods_, suggestions_;
  std::optional<QString> chosenSuggestion_;
  QString emailText_, usernameText_;
  std::optional<PhoneField> phone_;
  QHash<QString, bool> codeSent_;
  bool accountEdited_ = false;
  bool busy_ = false;
  QString busyButton_;
  QString logo_;
};

// The hint of the account field of both pages for the kind ("email", "phone", "username") and
// the mode; empty when no key is translated.
QString accountFieldHint(const QString& kind, const QString& mode);
// The dialog after an accepted code request: title and message (the message empty when no key
// is translated: no dialog). The code-request page tries "code_"-prefixed keys first.
struct CodeSentTexts {
  QString title, message;
};
CodeSentTexts codeSentTexts(const Json& data, const QString& kind, const QString& mode,
                            bool codePageKeys);
// The title of a failed code request's dialog.
QString codeFailedTitle(const QString& kind, const QString& mode);

// The start of the phone field of both pages: the handed-over number within the allowed
// countries, else one of the default country.
PhoneField makePhoneField(const std::optional<PhoneNumber>& given);

}  // namespace app
