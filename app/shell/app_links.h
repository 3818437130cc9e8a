#pragma once
// App links: the link the application was started with and the links that arrive while it
// runs, opened as routes under a version gate (with a fallback link), with the path prefix
// "open", "launch" or "launchapp" dropped, the anonymous start page for visitors where region
// masking asks for it, and follow-up navigations named by "push" parameters.
//
// What a link may do: open every named route except "paymentPending" and "webPage", and no
// special action but "notice"; a link's arguments never carry a password.

#include <QString>
#include <QUrl>

#include <optional>

#include <qcoro/qcorotask.h>

namespace platform {
class AppLinkService;
}

namespace app {

// The start link of the application, parsed; none without one or when it does not parse.
QCoro::Task<std::optional<QUrl>> fetchInitialAppLink(platform::AppLinkService& service);

// Opens a link (the start link with `init`). Returns at once; the follow-ups run afterwards.
void openAppLink(const QString& link, bool init = false);

// The routes a link may open.
bool isAppLinkRoute(const QString& name);

}  // namespace app
