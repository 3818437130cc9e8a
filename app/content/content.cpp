#include "content.h"

#include "image_cache.h"

#include "app/core/service_locator.h"
#include "app/shell/router.h"

#include <QUrl>

extern void qml_register_types_Plenvik_Content();

namespace app {

void registerContent(ServiceLocator& locator) {
  static bool typesDone = false;
  if (!typesDone) qml_register_types_Plenvik_Content();
  typesDone = true;
  locator.registerSingleton<NetworkImageCache>(std::make_shared<NetworkImageCache>());
  AppRouter::instance().registerView(
      QStringLiteral("HtmlContent"),
      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Content/HtmlContentView.qml")));
}

}  // namespace app
