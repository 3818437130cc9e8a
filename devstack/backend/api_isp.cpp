// The ISP lookup: "/api/v3/isp/lookup" with {"ip"} answers the ISP name and the ISP keyword the
// backend knows for that address (the network table of the stack, "*" for any other address).

#include "routes.h"

#include <QHostAddress>

namespace devstack {

void addIspRoutes(Router& router, BackendState& state) {
  router.add(QStringLiteral("/api/v3/isp/lookup"), [&state](const ApiRequest& request) {
    const ConnectionAreas& a = state.connection;
    if (!a.ispRefusal.isEmpty()) return ApiReply::refusal(a.ispRefusal);
    const QString ip = textOf(request.params, "ip").trimmed();
    if (ip.isEmpty() || QHostAddress(ip).isNull())
      return ApiReply::refusal(QStringLiteral("invalid ip"));
    const Json entry = ConnectionAreas::lookup(a.isp, ip);
    if (!entry.is_object()) return ApiReply::refusal(QStringLiteral("isp not found"));
    return ApiReply::ok(Json{{"status", "ok"},
                             {"ip", ss(ip)},
                             {"isp", ss(textOf(entry, "isp"))},
                             {"isp_keyword", ss(textOf(entry, "isp_keyword"))}});
  });
}

}  // namespace devstack
