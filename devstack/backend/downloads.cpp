// The public pages host's downloads: the update package that the client's update check fetches
// over https ("url" of the remote "app_update" record).

#include "routes.h"

namespace devstack {

QByteArray makeUpdatePackage(qint64 size) {
  QByteArray package("plenvik development update package\n");
  if (size < package.size()) return package.left(size);
  package.reserve(size);
  for (qint64 i = package.size(); i < size; ++i) package.append(static_cast<char>(i % 251));
  return package;
}

void addDownloadRoutes(Router& router, BackendState& state) {
  router.add(
      QStringLiteral("/download/plenvik_mac.pkg"),
      [&state](const ApiRequest&) {
        return ApiReply::page(state.updatePackage, QByteArrayLiteral("application/octet-stream"));
      },
      Router::Options{.requireSign = false});
}

}  // namespace devstack
