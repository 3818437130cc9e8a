#pragma once
// The account centre's routes and how their pages read their arguments: "unbind" (its page, the
// device list), "account", "accountManage", "share", "sharePoster", "shareHistory", "refer",
// "giftCode" and "agentPage" (pending until their pages are built). Part of
// registerAccountCentre.

namespace app {

class AppRouter;

void registerAccountCentreRoutes(AppRouter& router);

}  // namespace app
