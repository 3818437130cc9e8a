#pragma once
// The account-required prompt and the guest dialogs. A page or action that needs an account
// calls showAccountRequired; its choices lead to the login page or to registration (route
// "code"). The guest dialogs are shown by the home screen's guest-mode decisions: the status
// prompt of a guest, the guest-mode offer, and the outcome of a guest-session request.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// The delay before a dismissed prompt with `replace` pops the page behind it.
inline constexpr qint64 kAccountPromptPopDelayMs = 350;

// Shows the account-required prompt unless one is already up (then completes at once). With
// `replace` the prompt stands in for the caller's page: a choice replaces the page, a dismissal
// pops it (no sooner than 350 ms after the prompt opened).
QCoro::Task<> showAccountRequired(QPointer<QObject> context, bool replace = false);
// Whether an account-required prompt is on screen.
bool accountPromptOpen();

// The result handling shared by the account prompts: true opens "code" (registration),
// "login" and "code" open that route, anything else pops the page when `replace` is set.
// A context that is gone is replaced by the root navigator's, without replacing.
// `openedAtMs`: when the prompt opened (the pop waits until 350 ms after it).
QCoro::Task<> handleAccountPromptResult(QPointer<QObject> context, bool replace, QVariant result,
                                        std::optional<qint64> openedAtMs = std::nullopt);

// The guest status prompt of the home screen (no one-at-a-time guard).
QCoro::Task<> showGuestStatusPrompt(QPointer<QObject> context);
// The guest-mode offer: "login" and "code" are handled here; the result "guest" is given back
// for the caller to start the guest session; none when dismissed.
QCoro::Task<QVariant> showGuestModeOffer(QPointer<QObject> context);
// The outcomes of a guest-session request.
QCoro::Task<> showGuestModeSuccess();
QCoro::Task<> showGuestModeOff();
QCoro::Task<> showGuestModeFailed(QPointer<QObject> context, QString message);

}  // namespace app
