/*
 * Runs the account deletion from the user's point of view. The dialog's answer is awaited and
 * logged, and a confirmed deletion then goes on by itself under a loading dialog. Its outcome
 * decides between a failure dialog, a success dialog with a follow-up, and silence when the
 * session ended or the caller is gone. The dialog state tracks the typed text and re-evaluates the
 * match on each change.
 */
#include "account_deletion.h"

#include "account_maintenance.h"

#include "app/core/analytics.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/dialogs.h"
#include "app/shell/navigate.h"
#include "app/shell/router.h"
#include "app/shell/state_providers.h"

#include <QRegularExpression>

namespace app {

namespace {
QString translated(const QString& key) { return service<LocaleModel>().translate(key); }
}  // namespace

void AccountDeletionDialogState::setTyped(const QString& text) {
  // Setting the same text again emits nothing, so a two-way QML binding cannot loop.
  if (text == typed_) return;
  typed_ = text;
  matches_ = deletionConfirmationMatches(text);
  Q_EMIT changed();
}

bool AccountDeletionDialogState::looksLikeHtml(const QString& text) {
  // A letter must follow the bracket: "<b>" and "</ p>" match, "3 < 5 > 2" does not.
  static const QRegularExpression tag(QStringLiteral("<\\s*/?\\s*[A-Za-z][^>]*>"));
  return tag.match(text).hasMatch();
}

QCoro::Task<bool> AccountDeletion::confirmAccountDeletion(QPointer<QObject> context) {
  const bool confirmed = co_await run(context);
  co_return confirmed;
}

QCoro::Task<bool> AccountDeletion::run(QPointer<QObject> context) {
  const QUrl url = kAccountDeletionDialogUrl;
  const QVariant result = co_await service<AppRouter>().showDialogAndWait(url);
  // A dialog closed without a result gives an invalid QVariant, which counts as not confirmed.
  const bool confirmed = result == QVariant(true);
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>()) {
    Json params = Json::object();
    params["value"] = confirmed;
    analytics->logEvent(QStringLiteral("delete_acc"), params);
  }
  // Not awaited: the caller gets the answer while the deletion is still running. If the context is
  // gone, nothing is deleted, yet the result still says confirmed.
  if (confirmed && context) runGuarded(performAccountDeletion(context));
  co_return confirmed;
}

QCoro::Task<> AccountDeletion::performAccountDeletion(QPointer<QObject> context) {
  // The QPointer turns null if the dialog is destroyed during the request, hence the test before
  // closing it.
  QPointer<LoadingDialog> loading = new LoadingDialog(&service<AppRouter>());
  loading->open();
  bool deleted = false;
  bool sessionEnded = false;
  try {
    co_await deleteAccount(userModel());
    deleted = true;
  } catch (const SessionEnded&) {
    // The user model shows the logged-out dialog itself.
    sessionEnded = true;
  } catch (...) {
    // Whatever failed, the account and this device's data stay as they were.
  }
  if (loading) {
    loading->close();
    loading->deleteLater();
  }
  // The flags carry the outcome out of the handlers, because co_await is not allowed inside a
  // catch block.
  if (!context || sessionEnded) co_return;
  if (!deleted) {
    AppDialogOptions dialog = errorDialog(translated(QStringLiteral("acc_deletion_error_title")),
                                          translated(QStringLiteral("acc_deletion_error_msg")));
    co_await showAppDialog(std::move(dialog));
    co_return;
  }
  AppDialogOptions dialog;
  dialog.topWidget = kSuccessIconUrl;
  dialog.title = translated(QStringLiteral("acc_deletion_success_title"));
  co_await showAppDialog(std::move(dialog));
  // Runs after the success dialog has been closed; without a registered follow-up the app goes to
  // "home".
  if (auto after = ServiceLocator::instance().find<AccountDeletionFollowUp>()) {
    co_await after->afterAccountDeletion();
  } else {
    NavigateOptions options;
    options.go = true;
    navigate(QStringLiteral("home"), service<AppRouter>().rootContext(), options);
  }
}

}  // namespace app
