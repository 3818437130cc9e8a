#pragma once
// The main of the content folder's benchmarks: offscreen Qt unless QT_QPA_PLATFORM says
// otherwise, the core and shell QML modules, a backend client and the shell's and content's
// registrations in the locator, then the benchmarks given on the command line.

#include "app/backend/api_client.h"
#include "app/content/content.h"
#include "app/core/service_locator.h"
#include "app/shell/shell.h"

#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include <memory>

extern void qml_register_types_Plenvik_Core();
extern void qml_register_types_Plenvik_Shell();

inline int runContentBenchmarks(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  qml_register_types_Plenvik_Core();
  qml_register_types_Plenvik_Shell();
  auto& locator = app::ServiceLocator::instance();
  locator.registerSingleton<app::ApiClient>(std::make_shared<app::BackendApiClient>());
  app::registerShell(locator);
  app::registerContent(locator);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
