/*
 * Implements the parental lock: a user switch combined with a remote permission, a filter that
 * takes restricted sites out of the site lists, and the dialogs that turn the lock on and off. The
 * prompt switches the lock on itself. Unlocking opens a password dialog whose state object
 * verifies the account password, switches the lock off and closes the dialog with true, which the
 * waiting coroutine returns. The same dialog with the purpose "confirm" only checks the password.
 * Installation supplies the factory for the service and the hook through which the remote
 * permission is read again.
 */
#include "parental_lock_service.h"

#include "dialogs.h"
#include "navigate.h"
#include "router.h"
#include "state_providers.h"
#include "theme.h"

#include "app/backend/api_errors.h"
#include "app/backend/backend_steps.h"
#include "app/backend/remote_config.h"
#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/core_settings.h"
#include "app/core/locale_model.h"
#include "app/core/models/enums.h"
#include "app/core/preference_store.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"
#include "app/core/service_setup.h"
#include "app/core/startup.h"

#include <QRegularExpression>

#include <map>
#include <unordered_set>

namespace app {

namespace {

QString translated(const QString& key) { return service<LocaleModel>().translate(key); }

void logEvent(const QString& name, Json parameters) {
  // Without a registered analytics service the event is dropped.
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
    analytics->logEvent(name, std::move(parameters));
}

QString textField(const Json& site, const char* key) {
  // The key is tested first because reading a missing key from a const Json object is not allowed.
  if (!site.is_object() || !site.contains(key)) return {};
  const Json& v = site[key];
  if (v.is_string()) return toQString(v);
  if (v.is_null()) return {};
  // Other kinds are given as their JSON text, so the number 1 becomes "1" and true becomes "true".
  return QString::fromStdString(v.dump());
}

// The text a failure shows.
QString messageOf(const std::exception_ptr& error) {
  // An API error gives its own message, a standard exception its what(). Anything else gives an
  // empty text, which onVerifyFailed() replaces by a general one.
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& a) {
    return a.message();
  } catch (const std::exception& e) {
    return QString::fromStdString(e.what());
  } catch (...) {
  }
  return {};
}

}  // namespace

bool parentalLockAvailable() {
  const std::optional<QString> status =
      service<RemoteConfig>().value(QStringLiteral("parental_lock_status"));
  // A value that is not set remotely counts as available; only a value that is present and not
  // truthy withdraws the lock.
  return !status || isTruthy(status);
}

bool isAgeRestricted(const Json& site) {
  return site.is_object() && site.contains("field_age_restricted") &&
         isTruthy(site["field_age_restricted"]);
}

bool hasRestrictedCategory(const Json& site) {
  const QString text = textField(site, "field_category_restricted");
  static const QRegularExpression separators(QStringLiteral("[|,]"));
  // One truthy part is enough. "0| 1" splits into "0" and " 1", and the second is trimmed to "1"
  // before it is judged.
  for (const QString& part : text.split(separators))
    if (isTruthy(std::optional<QString>(part.trimmed()))) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// The service

ShellParentalLockService::ShellParentalLockService(std::shared_ptr<PreferenceStore> preferences)
    : ParentalLockService(std::move(preferences)) {}

std::shared_ptr<ShellParentalLockService> ShellParentalLockService::instance() {
  // Null when no lock service is registered or when the registered one is of another class, so
  // callers test the result.
  return std::dynamic_pointer_cast<ShellParentalLockService>(
      ServiceLocator::instance().find<ParentalLockService>());
}

bool ShellParentalLockService::remoteAllowed() const {
  // The remote answer is read once, at first use, and then kept. A changed configuration takes
  // effect through refreshAvailability(), together with the changed signal, so isActive() does not
  // flip unannounced.
  if (!remoteAllowed_) remoteAllowed_ = parentalLockAvailable();
  return *remoteAllowed_;
}

bool ShellParentalLockService::isActive() const { return userEnabled() && remoteAllowed(); }

void ShellParentalLockService::refreshAvailability() {
  // If nothing has asked before, this call reads and stores the current value, so the comparison
  // finds no change and no signal is sent.
  const bool before = remoteAllowed();
  const bool now = parentalLockAvailable();
  if (before == now) return;
  remoteAllowed_ = now;
  Q_EMIT changed();
}

void ShellParentalLockService::setEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  // Releases the lists held by filterSites(), which returns its input as it is while the lock is
  // inactive.
  if (!value) {
    lastInput_.reset();
    lastResult_.reset();
  }
  // Both places are written, the secure value first: the lock is on at the next start when
  // either says so.
  runGuarded([prefs = preferences_, value]() -> QCoro::Task<> {
    std::optional<QString> text = value ? QStringLiteral("true") : QStringLiteral("false");
    co_await secureStoreWrite(pref::kParentalLockEnabled.key, std::move(text));
    if (prefs) co_await prefs->set(pref::kParentalLockEnabled, value);
  });
  logEvent(QStringLiteral("parental_lock"), Json{{"value", value}});
  Q_EMIT changed();
}

// Drops age-restricted sites, and a whole category as soon as one of its sites has a restricted
// category. Say A holds x and an age-restricted y, B holds z with a restricted category, and
// "featured" lists x, y, z and w. The result is A with x, no B, and "featured" with x and w. Order
// of categories and sites stays as in the input, and categories left empty disappear.
SiteCategoriesPtr ShellParentalLockService::filterSites(const SiteCategoriesPtr& input) {
  if (!isActive() || !input) return input;
  // The same input object gives the same result object, without filtering again. This comes after
  // the test for an active lock, so a kept result is not returned while the lock is inactive.
  if (input == lastInput_ && lastResult_) return lastResult_;
  static const QString featured = QStringLiteral("featured");
  // Sites are compared by the address of their record, so a featured site is recognised elsewhere
  // only if both lists share the record.
  std::unordered_set<const Json*> all, kept;
  std::map<QString, std::vector<SiteRecord>> keptByCategory;
  for (const auto& [name, sites] : *input) {
    if (name == featured) continue;
    // Filled before the category is judged, so that the sites of a dropped category are known too
    // and can be kept out of "featured".
    for (const SiteRecord& s : sites) all.insert(s.get());
    bool restricted = false;
    for (const SiteRecord& s : sites)
      if (s && hasRestrictedCategory(*s)) restricted = true;
    if (restricted) continue;
    std::vector<SiteRecord> list;
    for (const SiteRecord& s : sites)
      if (s && !isAgeRestricted(*s)) list.push_back(s);
    if (list.empty()) continue;
    for (const SiteRecord& s : list) kept.insert(s.get());
    keptByCategory[name] = std::move(list);
  }
  auto result = std::make_shared<SiteCategories>();
  for (const auto& [name, sites] : *input) {
    if (name == featured) {
      std::vector<SiteRecord> list;
      // A featured site stays if it survived in some other category or occurs in no other category
      // at all. One that occurs only in dropped categories goes.
      for (const SiteRecord& s : sites)
        if (s && !isAgeRestricted(*s) && (kept.count(s.get()) || !all.count(s.get())))
          list.push_back(s);
      if (!list.empty()) result->emplace_back(name, std::move(list));
      continue;
    }
    auto found = keptByCategory.find(name);
    if (found != keptByCategory.end()) result->emplace_back(name, found->second);
  }
  lastInput_ = input;
  lastResult_ = result;
  return result;
}

// ---------------------------------------------------------------------------------------------
// The prompt and the unlock dialog

QCoro::Task<bool> showParentalLockPrompt(QPointer<QObject> context, bool fromCategory) {
  Q_UNUSED(context);
  // Shared between the checkbox callback and this coroutine, which reads the last state after the
  // dialog has closed.
  auto dontShowAgain = std::make_shared<bool>(false);
  AppDialogOptions o;
  o.topWidget = kParentalLockIconUrl;
  o.title = translated(QStringLiteral("parental_lock_title"));
  o.message = translated(QStringLiteral("parental_lock_msg"));
  o.dismissLabel = translated(QStringLiteral("parental_lock_lock_btn"));
  o.barrierDismissible = false;
  if (fromCategory) {
    o.checkboxLabel = translated(QStringLiteral("not_show_again"));
    o.checkboxValue = false;
    o.onCheckboxChanged = [dontShowAgain](bool value) { *dontShowAgain = value; };
  }
  const QVariant result = co_await showAppDialog(o);
  // The showing is recorded whichever button was used, and only for the prompt from a category;
  // the one from the toggle does not count towards the limit.
  if (fromCategory) recordPopupShown(PopupId::parentalLock, *dontShowAgain);
  // A dialog closed without a value gives an invalid QVariant, which counts as dismissed.
  const bool locked = result.typeId() == QMetaType::Bool && result.toBool();
  if (locked)
    if (auto lock = ShellParentalLockService::instance()) lock->setEnabled(true);
  logEvent(QStringLiteral("parental_lock_popup"),
           Json{{"source", fromCategory ? "category" : "toggle"},
                {"result", locked ? "lock" : "dismiss"}});
  co_return locked;
}

QCoro::Task<bool> showParentalUnlockDialog(QPointer<QObject> context) {
  // There is no account password to check while signed out, so the account prompt takes the place
  // of the dialog and the answer is false.
  if (!userModel().isSignedIn()) {
    // Held across the wait: a reset may drop the registration meanwhile.
    if (auto prompt = ServiceLocator::instance().find<AccountRequiredPrompt>())
      co_await prompt->showAccountRequired(context);
    co_return false;
  }
  // The lock has already been switched off by verify() when true arrives here; this function just
  // reports the outcome.
  const QVariant result =
      co_await service<AppRouter>().showDialogAndWait(kParentalUnlockDialogUrl, QVariantMap{});
  const bool unlocked = result.typeId() == QMetaType::Bool && result.toBool();
  logEvent(QStringLiteral("parental_lock_unlock"),
           Json{{"result", unlocked ? "success" : "cancel"}});
  co_return unlocked;
}

// Uses the unlock dialog with the purpose "confirm", so a correct password returns true and leaves
// the lock as it was.
QCoro::Task<bool> showAccountPasswordCheck(QPointer<QObject> context, QString titleKey,
                                           QString messageKey, QString confirmKey) {
  if (!userModel().isSignedIn()) {
    if (auto prompt = ServiceLocator::instance().find<AccountRequiredPrompt>())
      co_await prompt->showAccountRequired(context);
    co_return false;
  }
  QVariantMap properties{{QStringLiteral("purpose"), QStringLiteral("confirm")},
                         {QStringLiteral("titleKey"), titleKey},
                         {QStringLiteral("messageKey"), messageKey},
                         {QStringLiteral("confirmKey"), confirmKey}};
  const QVariant result = co_await service<AppRouter>().showDialogAndWait(kParentalUnlockDialogUrl,
                                                                          std::move(properties));
  const bool checked = result.typeId() == QMetaType::Bool && result.toBool();
  co_return checked;
}

ParentalUnlockDialogState::ParentalUnlockDialogState(QObject* parent) : ScreenState(parent) {}

void ParentalUnlockDialogState::setPurpose(const QString& purpose) {
  // Anything but "confirm" becomes "unlock", including an empty text, so verify() has just two
  // cases to tell apart.
  purpose_ = purpose == QLatin1String("confirm") ? purpose : QStringLiteral("unlock");
  Q_EMIT changed();
}

ParentalUnlockDialogState::~ParentalUnlockDialogState() { dispose(); }

void ParentalUnlockDialogState::setPassword(const QString& text) {
  if (text == password_) return;
  // An error from the last attempt stays set while the text changes; submit() clears it.
  password_ = text;
  Q_EMIT changed();
}

QString ParentalUnlockDialogState::displayName() const { return userModel().displayName(); }

void ParentalUnlockDialogState::togglePasswordVisible() {
  passwordVisible_ = !passwordVisible_;
  Q_EMIT changed();
}

void ParentalUnlockDialogState::submit() {
  // busy_ keeps a second check from starting while one runs. It is released in onVerifyFailed();
  // after a success the dialog closes instead.
  if (busy_ || password_.isEmpty()) return;
  busy_ = true;
  errorText_.reset();
  Q_EMIT changed();
  runGuarded(verify(password_));
}

QCoro::Task<> ParentalUnlockDialogState::verify(QString password) {
  // The dialog may be destroyed during the wait, so `self` is tested before any member is used
  // afterwards.
  QPointer<ParentalUnlockDialogState> self(this);
  std::exception_ptr failure;
  try {
    QCoro::Task<> checking = userModel().verifyAccountPassword(std::move(password));
    co_await std::move(checking);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // When the dialog is gone there is nobody to show the failure to, and it is dropped.
    if (self) self->onVerifyFailed(failure);
    co_return;
  }
  // This must come before the lock is touched: if the dialog was left during the check, even a
  // correct password does not switch the lock off.
  if (!self || !self->isMounted()) co_return;
  if (purpose_ == QLatin1String("unlock"))
    if (auto lock = ShellParentalLockService::instance()) lock->setEnabled(false);
  // This true is the result that the function waiting in showDialogAndWait() tests for.
  service<AppRouter>().closeDialog(true);
}

void ParentalUnlockDialogState::onVerifyFailed(std::exception_ptr error) {
  if (!isMounted()) return;
  const QString message = messageOf(error);
  // Lets the user submit again; the password typed so far is kept.
  busy_ = false;
  errorText_ = message.isEmpty() ? translated(QStringLiteral("password_invalid")) : message;
  Q_EMIT changed();
}

namespace {

// The configuration apply's refresh of the lock's availability.
class LockAvailability final : public ParentalLockAvailability {
 public:
  void refreshAvailability() override {
    // The service is looked up at each call, so the refresh reaches the one registered at that
    // moment, or does nothing when there is none.
    if (auto lock = ShellParentalLockService::instance()) lock->refreshAvailability();
  }
};

}  // namespace

// The factory has to produce this class, because instance() casts to it and would otherwise return
// null. A repeated call sets the factory again but keeps the availability hook that is already
// registered.
void installParentalLock() {
  serviceFactories().parentalLockService =
      [](std::shared_ptr<PreferenceStore> prefs) -> std::shared_ptr<ParentalLockService> {
    return std::make_shared<ShellParentalLockService>(std::move(prefs));
  };
  ServiceLocator& locator = ServiceLocator::instance();
  if (!locator.isRegistered<ParentalLockAvailability>())
    locator.registerSingleton<ParentalLockAvailability>(std::make_shared<LockAvailability>());
}

}  // namespace app
