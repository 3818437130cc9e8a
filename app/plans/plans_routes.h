#pragma once
// The routes of plans and payments and how their pages read their arguments: the pages
// "store", "paymentPending", "paymentStatus", "planUpgrade", "myPlans" (and the view "MyPlans"
// that the account page embeds) and "couponCenter", whose page "redeem" opens on its second tab.
// Part of registerPlans.

namespace app {

class AppRouter;

void registerPlansRoutes(AppRouter& router);

}  // namespace app
