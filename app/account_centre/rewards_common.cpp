/*
 * Small helpers for dialogs, failure notices, dates, translated texts and closing a page, each of
 * which turns missing input into an empty result or does nothing.
 */
#include "rewards_common.h"

#include "app/account/sign_in_requests.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/shell/router.h"
#include "app/shell/snack_bar.h"

namespace app {

AppDialogOptions successDialog(QString title, QString message) {
  AppDialogOptions o;
  o.topWidget = kSuccessIconUrl;
  o.title = std::move(title);
  if (!message.isEmpty()) o.message = std::move(message);
  return o;
}

QString failureText(const std::exception_ptr& error) {
  return error ? failureMessage(error).value_or(QString()) : QString();
}

void showRefreshNotice(const std::exception_ptr& refreshError) {
  const QString text = failureText(refreshError);
  // Empty both when the refresh did not fail and when its failure has no message, so callers may
  // pass refreshError unchecked.
  if (text.isEmpty()) return;
  service<SnackBar>().show(text, Milliseconds(4000));
}

QString localDateText(const std::optional<QDateTime>& time) {
  if (!time || !time->isValid()) return {};
  return time->toLocalTime().toString(QStringLiteral("yyyy-MM-dd"));
}

QString translatedFirst(const QStringList& keys, const Placeholders& params,
                        std::optional<QString> fallback) {
  LocaleModel::Lookup lookup;
  lookup.params = params;
  lookup.defaultText = std::move(fallback);
  return service<LocaleModel>().translateFirst(keys, lookup);
}

void closePageOf(QObject* view) {
  if (!view) return;
  RouteEntry* route = service<AppRouter>().routeOf(view);
  Navigator* navigator = route ? route->navigator() : nullptr;
  // An index of 0 is the bottom page and -1 a route that is not in the list; neither is removed.
  if (navigator && navigator->canPop() && navigator->entries().indexOf(route) > 0)
    navigator->remove(route);
}

}  // namespace app
