#pragma once
// The parental lock of the popular-sites panel: the user's choice (the core's flag, kept in the
// secure store and the preference "parentalLockEnabled") and the remote availability switch
// "parental_lock_status", the filter of the panel's category-to-sites map, the prompt that
// turns the lock on and the unlock dialog that turns it off after the account password was
// verified. The account folders are reached only through the shell's UserModel and the
// account-required prompt hook below.

#include "lifecycle.h"

#include "app/core/json.h"
#include "app/core/parental_lock.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace app {

// One site record of the panel; the filter tells records apart by identity (the same object),
// not by equal contents.
using SiteRecord = std::shared_ptr<const Json>;
// The panel's categories in order, each with its sites.
using SiteCategories = std::vector<std::pair<QString, std::vector<SiteRecord>>>;
using SiteCategoriesPtr = std::shared_ptr<const SiteCategories>;

// The remote "parental_lock_status" as a truth value; absent counts as on.
bool parentalLockAvailable();
// The site's "field_age_restricted" is a truth value.
bool isAgeRestricted(const Json& site);
// A part of the site's "field_category_restricted", split at "|" or ",", is, trimmed, a truth
// value.
bool hasRestrictedCategory(const Json& site);

class ShellParentalLockService : public ParentalLockService {
  Q_OBJECT
  Q_PROPERTY(bool active READ isActive NOTIFY changed)
 public:
  explicit ShellParentalLockService(std::shared_ptr<PreferenceStore> preferences);

  // Read at first use.
  bool remoteAllowed() const;
  bool userEnabled() const { return isEnabled(); }
  // The user's choice and the remote switch.
  bool isActive() const;
  // Reads the remote switch again; notifies when it changed (each configuration apply).
  void refreshAvailability();
  // Nothing when the value is the current one; otherwise the choice (off forgets the filter's
  // memory), both stored places (secure value, then preference), the event "parental_lock" and
  // the listeners.
  void setEnabled(bool value);
  // The input unchanged while the lock is off; the same result for the same input object;
  // otherwise restricted categories dropped whole, age-restricted sites dropped, empty
  // categories dropped, and "featured" keeping only sites kept elsewhere or found nowhere else.
  SiteCategoriesPtr filterSites(const SiteCategoriesPtr& input);

  // The registered service as this type, or none.
  static std::shared_ptr<ShellParentalLockService> instance();

 private:
  mutable std::optional<bool> remoteAllowed_;
  SiteCategoriesPtr lastInput_;
  SiteCategoriesPtr lastResult_;
};

// The account-required prompt, registered by the account centre (its showAccountRequired);
// without one a signed-out user's unlock does nothing.
class AccountRequiredPrompt {
 public:
  virtual ~AccountRequiredPrompt() = default;
  virtual QCoro::Task<> showAccountRequired(QPointer<QObject> context) = 0;
};

// The prompt that turns the lock on: true when it did. From a category it carries the
// do-not-show-again box of the one-time pop-up "parentalLock".
QCoro::Task<bool> showParentalLockPrompt(QPointer<QObject> context, bool fromCategory = false);
// Asks for the account password and turns the lock off when it is verified; a signed-out user
// gets the account-required prompt instead. True when the lock was turned off.
QCoro::Task<bool> showParentalUnlockDialog(QPointer<QObject> context);
// The same account-password check in front of another change (the agent's payout wallet): the
// dialog under the given title, message and confirm label; true once the typed password was
// checked (nothing else changes), false when dismissed or when nobody is signed in (then the
// account prompt shows).
QCoro::Task<bool> showAccountPasswordCheck(QPointer<QObject> context, QString titleKey,
                                           QString messageKey, QString confirmKey);

inline const QUrl kParentalUnlockDialogUrl{
    QStringLiteral("qrc:/qt/qml/Plenvik/Shell/ParentalUnlockDialog.qml")};
inline const QUrl kParentalLockIconUrl{
    QStringLiteral("qrc:/qt/qml/Plenvik/Shell/ParentalLockIcon.qml")};

// The state of the unlock dialog.
class ParentalUnlockDialogState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
  Q_PROPERTY(bool passwordVisible READ passwordVisible NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString displayName READ displayName CONSTANT)
  // "unlock" (the parental lock goes off on success) or "confirm" (the dialog only closes with
  // true).
  Q_PROPERTY(QString purpose READ purpose WRITE setPurpose NOTIFY changed)
 public:
  explicit ParentalUnlockDialogState(QObject* parent = nullptr);
  ~ParentalUnlockDialogState() override;

  QString password() const { return password_; }
  void setPassword(const QString& text);
  bool passwordVisible() const { return passwordVisible_; }
  bool busy() const { return busy_; }
  QString errorText() const { return errorText_.value_or(QString()); }
  QString displayName() const;
  QString purpose() const { return purpose_; }
  void setPurpose(const QString& purpose);

  Q_INVOKABLE void togglePasswordVisible();
  // Nothing while a check runs or with an empty password; otherwise the check of the typed
  // text (not trimmed); success turns the lock off and closes the dialog with true.
  Q_INVOKABLE void submit();
  // The dialog's failure: busy ends, the message (or "password_invalid") shows.
  void onVerifyFailed(std::exception_ptr error);

 Q_SIGNALS:
  void changed();

 private:
  QCoro::Task<> verify(QString password);

  QString password_;
  QString purpose_ = QStringLiteral("unlock");
  bool passwordVisible_ = false;
  bool busy_ = false;
  std::optional<QString> errorText_;
};

// The shell's part of the registration: the service's factory and the backend's
// ParentalLockAvailability.
void installParentalLock();

}  // namespace app
