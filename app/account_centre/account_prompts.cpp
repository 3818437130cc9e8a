/*
 * Shows the account and guest-mode dialogs and turns their answers into navigation. Each function
 * fills an AppDialogOptions and awaits showAppDialog; those that offer a sign-in pass the answer
 * to handleAccountPromptResult. There a boolean true leads to the route "code", the strings
 * "login" and "code" name their route themselves, and other answers count as no choice. Only the
 * account-required prompt is limited to one at a time, through a flag shared by all callers.
 */
#include "account_prompts.h"

#include "app/core/app_config.h"
#include "app/core/clock.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/shell/dialogs.h"
#include "app/shell/navigate.h"
#include "app/shell/router.h"

#include <QUrl>

namespace app {

namespace {

const QUrl kChoiceButtonUrl{
    QStringLiteral("qrc:/qt/qml/Plenvik/AccountCentre/AccountChoiceButton.qml")};
const QUrl kGuestOfferUrl{
    QStringLiteral("qrc:/qt/qml/Plenvik/AccountCentre/GuestOfferContent.qml")};

// One flag for the whole process, without a lock, so the prompt functions must run on a single
// thread.
bool& promptOpen() {
  static bool open = false;
  return open;
}

QString text(const QString& key) { return service<LocaleModel>().translate(key); }
QString first(const QStringList& keys) { return service<LocaleModel>().translateFirst(keys); }

// A dialog whose full-width dismiss button answers true and whose extra button answers "login".
AppDialogOptions choiceDialog(QString title, QString message, QString dismissLabel,
                              QString loginLabel) {
  AppDialogOptions o;
  // An empty title or message stays unset instead of being passed as an empty text.
  if (!title.isEmpty()) o.title = std::move(title);
  if (!message.isEmpty()) o.message = std::move(message);
  o.dismissLabel = std::move(dismissLabel);
  o.fullWidthDismiss = true;
  o.extraWidget = kChoiceButtonUrl;
  // The "result" string must match what handleAccountPromptResult compares, or a press on the
  // button would count as no choice.
  o.extraWidgetProperties = QVariantMap{{QStringLiteral("text"), loginLabel},
                                        {QStringLiteral("result"), QStringLiteral("login")}};
  return o;
}

// A remote text when it is set and not empty, else the translated key.
QString remoteOr(const char* key) {
  // The same key names both the remote value and the translation.
  const std::optional<QString> remote = service<RemoteConfig>().value(QString::fromLatin1(key));
  if (remote && !remote->isEmpty()) return *remote;
  return text(QString::fromLatin1(key));
}

// The type is checked first so that a value of another type is not converted to text and matched
// by accident.
bool isResult(const QVariant& v, const char* name) {
  return v.typeId() == QMetaType::QString && v.toString() == QLatin1String(name);
}

}  // namespace

bool accountPromptOpen() { return promptOpen(); }

QCoro::Task<> showAccountRequired(QPointer<QObject> context, bool replace) {
  // Both account pages react to the same sign-out, so a second request can arrive while the first
  // dialog is open. The flag is set before the first await, which leaves no gap between test and
  // set.
  if (promptOpen()) co_return;
  promptOpen() = true;
  const qint64 openedAt = clock().nowMs();
  AppDialogOptions o = choiceDialog(
      text(QStringLiteral("account_required_title")), text(QStringLiteral("account_required_msg")),
      first({QStringLiteral("account_required_register"),
             QStringLiteral("no_account_signup_button")}),
      first({QStringLiteral("account_required_login"), QStringLiteral("login_existing_account")}));
  QVariant result;
  // A dialog that fails leaves the result invalid, which is handled below as no choice.
  try {
    result = co_await showAppDialog(std::move(o));
  } catch (...) {
  }
  try {
    co_await handleAccountPromptResult(context, replace, result, openedAt);
  } catch (...) {
  }
  // Cleared only after the answer is handled, including the wait before the page is removed, so no
  // second prompt opens in between. Both catch blocks make sure this line is reached after a
  // failure.
  promptOpen() = false;
}

QCoro::Task<> handleAccountPromptResult(QPointer<QObject> context, bool replace, QVariant result,
                                        std::optional<qint64> openedAtMs) {
  const std::shared_ptr<AppRouter> router = heldService<AppRouter>();
  QObject* target = context.data();
  // The page that asked may be gone by now. Navigation then starts from the root context and
  // replaces nothing, as there is no page left to replace.
  if (!target) {
    target = router->rootContext();
    replace = false;
  }
  NavigateOptions options;
  options.replace = replace;
  if (result.typeId() == QMetaType::Bool && result.toBool()) {
    navigate(QStringLiteral("code"), target, options);
    co_return;
  }
  if (isResult(result, "login") || isResult(result, "code")) {
    navigate(result.toString(), target, options);
    co_return;
  }
  // Without a choice the page stays, unless the prompt was meant to stand in its place; then the
  // page is removed below.
  if (!replace) co_return;
  // Time the dialog was already open counts towards the delay: after 200 ms only the delay minus
  // 200 is waited. Without an opening time the full delay applies.
  const qint64 since = openedAtMs ? clock().nowMs() - *openedAtMs : 0;
  if (since < kAccountPromptPopDelayMs)
    co_await sleepFor(Milliseconds(kAccountPromptPopDelayMs - since));
  // The page may have been destroyed during the wait.
  if (!context) co_return;
  Navigator* navigator = router->navigatorOf(context.data());
  RouteEntry* route = router->routeOf(context.data());
  // Index 0 is the bottom entry, which must stay, and -1 means the route is not in this navigator.
  // Removing the route itself, not the top entry, takes out the right page even when another lies
  // above it.
  if (navigator && route && navigator->canPop() && navigator->entries().indexOf(route) > 0)
    navigator->remove(route);
}

QCoro::Task<> showGuestStatusPrompt(QPointer<QObject> context) {
  AppDialogOptions o = choiceDialog(text(QStringLiteral("guest_status_title")),
                                    text(QStringLiteral("guest_status_msg")),
                                    first({QStringLiteral("no_account_signup_button")}),
                                    text(QStringLiteral("login_existing_account")));
  const QVariant result = co_await showAppDialog(std::move(o));
  // With replace false, closing the dialog without a choice leaves the current page as it is.
  co_await handleAccountPromptResult(context, false, result);
}

// Answers "guest" only when the visitor chose it. A "login" or "code" answer is navigated here
// and, like a plain close, gives the caller an invalid variant.
QCoro::Task<QVariant> showGuestModeOffer(QPointer<QObject> context) {
  AppDialogOptions o;
  o.children = kGuestOfferUrl;
  const QVariant result = co_await showAppDialog(std::move(o));
  if (isResult(result, "login") || isResult(result, "code")) {
    co_await handleAccountPromptResult(context, false, result);
    co_return QVariant();
  }
  if (isResult(result, "guest")) co_return result;
  co_return QVariant();
}

QCoro::Task<> showGuestModeSuccess() {
  AppDialogOptions o;
  o.topWidget = kSuccessIconUrl;
  o.title = text(QStringLiteral("guest_mode_success_title"));
  o.message = remoteOr("guest_mode_success_msg");
  co_await showAppDialog(std::move(o));
}

QCoro::Task<> showGuestModeOff() {
  AppDialogOptions o =
      errorDialog(text(QStringLiteral("guest_mode_off_title")), remoteOr("guest_mode_off_msg"));
  co_await showAppDialog(std::move(o));
}

QCoro::Task<> showGuestModeFailed(QPointer<QObject> context, QString message) {
  AppDialogOptions o = choiceDialog(text(QStringLiteral("guest_mode_failed_title")), message,
                                    text(QStringLiteral("no_account_signup_button")),
                                    text(QStringLiteral("login_existing_account")));
  // Set after choiceDialog, which leaves the icon and title colour untouched.
  o.topWidget = kErrorImageUrl;
  o.titleColour = QColor::fromRgba(kErrorRed);
  const QVariant result = co_await showAppDialog(std::move(o));
  co_await handleAccountPromptResult(context, false, result);
}

}  // namespace app
