/*
 * Hooks the diagnostics into the application: QML types first, then the views by name with the
 * router, then the network repair service with the locator.
 */
#include "diagnostics.h"

#include "network_repair.h"

#include "app/core/service_locator.h"
#include "app/shell/router.h"

#include <QUrl>

extern void qml_register_types_Plenvik_Diagnostics();

namespace app {

void registerDiagnostics(ServiceLocator& locator) {
  static bool typesDone = false;
  if (!typesDone) qml_register_types_Plenvik_Diagnostics();
  typesDone = true;
  AppRouter& router = service<AppRouter>();
  const QString base = QStringLiteral("qrc:/qt/qml/Plenvik/Diagnostics/");
  // The name doubles as the file name: "BrainPage" loads BrainPage.qml under the base URL.
  for (const char* view : {"DnsLatencyTest", "PortCheckEntry", "BrainPage"})
    router.registerView(QString::fromLatin1(view),
                        QUrl(base + QString::fromLatin1(view) + QStringLiteral(".qml")));
  locator.registerSingleton<NetworkRepairService>(std::make_shared<DiagnosticsNetworkRepair>());
}

}  // namespace app
