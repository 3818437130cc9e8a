#pragma once
// The sign-in routes and how their pages read their arguments: "login" (its page), "code",
// "register", "recoverUsername", "qrLoginScanner" and "qrLoginDisplay" (pending until their
// pages are built). Part of registerAccount.

namespace app {

class AppRouter;

void registerAccountRoutes(AppRouter& router);

}  // namespace app
