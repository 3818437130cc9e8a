#pragma once
// What the end-to-end tests share: the arrangement (RunLab) with the development stack, the
// real Plenvik started offscreen against it and driven through its automation socket, the
// stack's controls, screenshots, and the logs of a failed run.

#include "automation_client.h"
#include "runlab.h"

#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

namespace e2e {

// The Plenvik executable of this build.
QString plenvik();
QJsonObject readJson(const QString& path);
// Posts one control request (JSON); true on HTTP 200.
bool control(const QString& url, const QJsonObject& body);

class AppWorld : public ::testing::Test {
 protected:
  // Starts the arrangement; the stack's pop-up ads and feature tours, which would lie over the
  // screens a test clicks, are emptied.
  void startArrangement(RunLab::Mode mode);
  // Starts Plenvik (in `workingDirectory` when given), accepts the privacy policy of a first
  // run and waits for the home screen.
  void startApp(const QString& workingDirectory = {});
  void TearDown() override;

  // The window as `name`.png in the test output folder `folder`.
  void shot(const QString& name, const QString& folder = QStringLiteral("e2e"));
  QString names();
  std::string dialog();

  QTemporaryDir home;
  RunLab run;
  coretest::NetLab* lab = nullptr;
  QString stackDir, socket, controlUrl;
  QProcess app;
  testsupport::AutomationClient client;
};

}  // namespace e2e
