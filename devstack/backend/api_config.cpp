// The remote configuration: "/api/v3/configurations" answers the current form ("config" and
// "app_update"), the legacy dispatcher's "cmd=const" the legacy form ("const" with "kv" and
// "update"); the control endpoint can make either path answer either form.

#include "routes.h"

namespace devstack {

namespace {

ApiReply configuration(const BackendState& state, bool legacyPath) {
  if (!state.configRefusal.isEmpty()) return ApiReply::refusal(state.configRefusal);
  const bool legacy = state.configForm == QLatin1String("legacy") ||
                      (state.configForm != QLatin1String("current") && legacyPath);
  Json object = {{"status", "ok"}};
  if (legacy) {
    object["const"] = Json{{"kv", state.configKeys}, {"update", state.appUpdate}};
  } else {
    object["config"] = state.configKeys;
    object["app_update"] = state.appUpdate;
  }
  object["last_modified"] = state.lastModified();
  return ApiReply::ok(std::move(object));
}

}  // namespace

void addConfigRoutes(Router& router, BackendState& state) {
  router.add(QStringLiteral("/api/v3/configurations"),
             [&state](const ApiRequest&) { return configuration(state, false); });
  router.add(QStringLiteral("/light/dispatch/v2?cmd=const"),
             [&state](const ApiRequest&) { return configuration(state, true); });
}

}  // namespace devstack
