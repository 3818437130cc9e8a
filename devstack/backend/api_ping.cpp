// The heartbeat: "/api/v3/ping" and the legacy "/light/link". A correct answer carries "mark".

#include "routes.h"

#include <QDateTime>

namespace devstack {

void addPingRoutes(Router& router, BackendState& state) {
  auto ping = [&state](const ApiRequest& request) {
    return ApiReply::ok(Json{{"mark", "plenvik-devstack"},
                             {"host", ss(request.host)},
                             {"country_code", ss(state.countryCode)},
                             {"time", QDateTime::currentMSecsSinceEpoch()}});
  };
  router.add(QStringLiteral("/api/v3/ping"), ping);
  router.add(QStringLiteral("/light/link"), ping);
}

}  // namespace devstack
