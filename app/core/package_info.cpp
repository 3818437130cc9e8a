/*
 * Fills the application's identity record from compiled-in literals, with placeholder version and
 * build numbers when the build defines no macros.
 */
#include "package_info.h"

#ifndef PLENVIK_VERSION
#define PLENVIK_VERSION "0.0.0"
#endif
#ifndef PLENVIK_BUILD_NUMBER
#define PLENVIK_BUILD_NUMBER "0"
#endif

namespace app {

PackageInfo PackageInfo::current() {
  return PackageInfo{QStringLiteral(PLENVIK_VERSION), QStringLiteral(PLENVIK_BUILD_NUMBER),
                     QStringLiteral("com.plenvik424.mac"), QStringLiteral("Plenvik")};
}

}  // namespace app
