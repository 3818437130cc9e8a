/*
 * Finds the application library and loads it, giving back either its entry function or a text that
 * says why there is none.
 */
#include "app_loader.h"

#include "platform/config/settings.h"

#include <QCoreApplication>
#include <QDir>

#include <dlfcn.h>

namespace host {

QString defaultAppLibraryPath() {
  const QString configured =
      platform::Settings::instance().text(QStringLiteral("host.app_library"));
  if (!configured.isEmpty()) return configured;
  return QDir(QCoreApplication::applicationDirPath())
      .absoluteFilePath(QStringLiteral("../lib/libApp.so"));
}

LoadedApp loadAppLibrary(const QString& path) {
  LoadedApp app;
  // `RTLD_NOW` makes an undefined function fail here, with a `dlerror` text, rather than at its
  // first call.
  app.handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
  if (!app.handle) {
    app.error = QStringLiteral("cannot load %1: %2").arg(path, QString::fromLocal8Bit(dlerror()));
    return app;
  }
  app.main =
      reinterpret_cast<platform::AppMainFunction>(dlsym(app.handle, platform::kAppMainSymbol));
  // `handle` stays set in this case, so success is told by `ok()`, not by the handle.
  if (!app.main)
    app.error =
        QStringLiteral("%1 has no entry %2").arg(path, QLatin1String(platform::kAppMainSymbol));
  return app;
}

}  // namespace host
