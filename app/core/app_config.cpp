#include "app_config.h"

#include <QCoreApplication>

namespace app {

AppConfigService& AppConfigService::instance() {
  static AppConfigService config;
  return config;
}

QString AppConfigService::executableFolder() {
  const QString dir = QCoreApplication::applicationDirPath();
  return dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
}

}  // namespace app
