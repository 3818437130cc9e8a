#pragma once
// The routes of plans and payments and how their pages read their arguments: the pages
// "store", "paymentPending" and "paymentStatus", and the routes "planUpgrade", "couponCenter",
// "redeem" (the coupon centre on its second tab) and "myPlans", pending until their pages are
// built. Part of registerPlans.

namespace app {

class AppRouter;

void registerPlansRoutes(AppRouter& router);

}  // namespace app
