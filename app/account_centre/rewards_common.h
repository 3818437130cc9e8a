#pragma once
// What the rewards screens (share page, agent page, points history, store credits) share: the
// success dialog, the passing notice of a status refresh that failed after a successful action,
// a failure's text and the "yyyy-MM-dd" dates.

#include "app/core/locale_model.h"
#include "app/shell/dialogs.h"

#include <QDateTime>
#include <QString>

#include <exception>
#include <optional>

namespace app {

// An AppDialog with the check in a circle on top, the title and, when not empty, the message.
AppDialogOptions successDialog(QString title, QString message = {});
// The message of a failure as the user reads it; the empty text when it has none.
QString failureText(const std::exception_ptr& error);
// The status refresh after a successful action failed: a passing notice (the snack bar, 4 s)
// with its text, so the action's own success is not taken back.
void showRefreshNotice(const std::exception_ptr& refreshError);
// A date in local time as "yyyy-MM-dd"; empty without one.
QString localDateText(const std::optional<QDateTime>& time);
// The text of the first key the table holds, with the placeholders; the fallback when none is
// there (none: the last key).
QString translatedFirst(const QStringList& keys, const Placeholders& params = {},
                        std::optional<QString> fallback = std::nullopt);
// Closes the page of a view when its navigator has a page below it.
void closePageOf(QObject* view);

}  // namespace app
