#pragma once
// Version, build number and package identifier of the application, compiled in.

#include <QString>

namespace app {

struct PackageInfo {
  QString version;      // "1.0.0"
  QString buildNumber;  // "1"
  QString packageName;  // "com.plenvik424.mac"
  QString appName;

  static PackageInfo current();
};

}  // namespace app
