#pragma once
// Loads the application library and runs its entry, as the UI engine does.

#include "platform/embedding/engine_host.h"

#include <QString>

namespace host {

struct LoadedApp {
  void* handle = nullptr;
  platform::AppMainFunction main = nullptr;
  QString error;
  bool ok() const { return main != nullptr; }
};

// The library beside the executable: <executable folder>/../lib/libApp.so, unless the setting
// "host.app_library" names another file.
QString defaultAppLibraryPath();
LoadedApp loadAppLibrary(const QString& path);

}  // namespace host
