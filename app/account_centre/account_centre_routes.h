#pragma once
// The account centre's routes and how their pages read their arguments: the pages "unbind" (the
// device list), "share", "agentPage" and "shareHistory"; "account", "accountManage",
// "sharePoster", "refer" and "giftCode" (pending until their pages are built). Part of
// registerAccountCentre.

namespace app {

class AppRouter;

void registerAccountCentreRoutes(AppRouter& router);

}  // namespace app
