#pragma once
// Application configuration values: brand word, install source, launch parameters and the
// build flags.

#include <QMap>
#include <QString>

namespace app {

class AppConfigService {
 public:
  static AppConfigService& instance();

  QString brand = QStringLiteral("plenvik");
  QString channel = QStringLiteral("plenvik");
  QString source = QStringLiteral("plenvik");
  // Launch parameters read from the clipboard at start-up.
  QMap<QString, QString> launchParameters;

  static constexpr bool isDesktop = true;
  static constexpr bool isMobile = false;

  // The folder of the running executable.
  static QString executableFolder();
};

}  // namespace app
