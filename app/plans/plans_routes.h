#pragma once
// The routes of plans and payments and how their pages read their arguments: the pages
// "store", "paymentPending", "paymentStatus", "planUpgrade" and "myPlans" (and the view "MyPlans"
// that the account page embeds), and the routes "couponCenter" and "redeem" (the coupon centre
// on its second tab), pending until their page is built. Part of registerPlans.

namespace app {

class AppRouter;

void registerPlansRoutes(AppRouter& router);

}  // namespace app
