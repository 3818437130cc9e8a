#pragma once
// The sign-in routes, their pages and how the pages read their arguments: "login", "code",
// "register", "recoverUsername", "qrLoginScanner" and "qrLoginDisplay". Part of
// registerAccount.

namespace app {

class AppRouter;

void registerAccountRoutes(AppRouter& router);

}  // namespace app
