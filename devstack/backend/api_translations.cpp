// Translations of one language ("lang"): "/api/v3/translations" and the legacy
// "/api/all/translation". The data is the table itself (key to text).

#include "routes.h"

namespace devstack {

void addTranslationRoutes(Router& router, BackendState& state) {
  auto translations = [&state](const ApiRequest& request) {
    const std::string lang = ss(textOf(request.params, "lang", QStringLiteral("en")));
    auto it = state.translations.find(lang);
    return ApiReply::ok(it != state.translations.end() && it->is_object() ? *it : Json::object());
  };
  router.add(QStringLiteral("/api/v3/translations"), translations);
  router.add(QStringLiteral("/api/all/translation"), translations);
}

}  // namespace devstack
