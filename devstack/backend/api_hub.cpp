// The hub report: "/api/v3/hub/report" and the legacy "/api/v2/domain/report". The report
// itself stays in the request log; the answer names the hub hosts and needle pages to use.

#include "routes.h"

namespace devstack {

namespace {

Json textList(const Json& configured, const QStringList& fallback) {
  if (configured.is_array()) return configured;
  Json list = Json::array();
  for (const QString& s : fallback) list.push_back(ss(s));
  return list;
}

}  // namespace

void addHubRoutes(Router& router, BackendState& state) {
  auto report = [&state](const ApiRequest&) {
    if (!state.reportRefusal.isEmpty()) return ApiReply::refusal(state.reportRefusal);
    return ApiReply::ok(Json{{"status", "ok"},
                             {"hub", textList(state.reportHubs, state.hubUrls())},
                             {"needle", textList(state.reportNeedles, state.needlePageUrls())}});
  };
  router.add(QStringLiteral("/api/v3/hub/report"), report);
  router.add(QStringLiteral("/api/v2/domain/report"), report);
}

}  // namespace devstack
