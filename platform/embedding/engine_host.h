#pragma once
// What the native host hands to the application library when it runs the library's entry:
// the UI engine, the main window, the channel registry and the command line. The library
// owns none of these.

#include <QStringList>

class QQmlEngine;
class QQuickWindow;

namespace platform {

class ChannelRegistry;

struct EngineHost {
  static constexpr int kVersion = 1;

  int version = kVersion;
  QQmlEngine* engine = nullptr;
  QQuickWindow* window = nullptr;
  ChannelRegistry* channels = nullptr;
  QStringList arguments;  // without the program name
};

// The library's entry point. Returns kAppRunning when it has started (it does not wait for
// the start-up to finish), or the exit code when the process must end at once.
inline constexpr int kAppRunning = -1;
using AppMainFunction = int (*)(EngineHost*);
inline constexpr const char* kAppMainSymbol = "plenvik_app_main";

}  // namespace platform
