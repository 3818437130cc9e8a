/*
 * Brings up the test arrangement, drives the application through its automation socket and tears
 * it down again. startArrangement has to run before startApp, because it chooses the socket path
 * and has the configuration written that the application is started with. Both stop at their first
 * failed ASSERT, which returns only from the method itself, so a test wraps the calls in
 * ASSERT_NO_FATAL_FAILURE.
 */
#include "e2e_world.h"

#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace e2e {

QString plenvik() { return QDir(testsupport::outputDir()).filePath("bin/Plenvik"); }

QJsonObject readJson(const QString& path) {
  QFile f(path);
  // A file that cannot be opened gives the same empty object as one without a JSON object at its
  // top, so a caller sees only missing values.
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(f.readAll()).object();
}

bool control(const QString& url, const QJsonObject& body) {
  QNetworkAccessManager nam;
  QNetworkRequest request{QUrl(url)};
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  QNetworkReply* reply = nam.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
  testsupport::waitFor([&] { return reply->isFinished(); }, 10000);
  // Without a response the attribute is an invalid variant and toInt gives 0, so a refused
  // connection returns false.
  const bool ok = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
  reply->deleteLater();
  return ok;
}

void AppWorld::startArrangement(RunLab::Mode mode) {
  ASSERT_TRUE(home.isValid());
  socket = home.filePath("automation/plenvik.sock");
  const QString error = run.start(home.path(), home.filePath("config.json"), socket, mode);
  ASSERT_TRUE(error.isEmpty()) << error.toStdString();
  // Borrowed from run, which owns the lab; in User mode it stays null.
  if (mode == RunLab::Mode::Namespaces) lab = &run.lab();
  stackDir = run.stackDir();
  controlUrl = run.controlUrl();
  for (const char* kind : {"ads", "tour"})
    ASSERT_TRUE(control(controlUrl + "/control/web-contents",
                        QJsonObject{{"kind", kind}, {"records", QJsonArray()}}));
}

void AppWorld::startApp(const QString& workingDirectory) {
  app.setProcessEnvironment(testsupport::offscreenEnvironment(home.path()));
  app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  if (!workingDirectory.isEmpty()) app.setWorkingDirectory(workingDirectory);
  app.start(plenvik(), {"--config", home.filePath("config.json")});
  ASSERT_TRUE(app.waitForStarted());
  ASSERT_TRUE(client.connectTo(socket, 30000));
  // A first run asks for the privacy policy's agreement.
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return client.visible("privacyPolicyDialog") || client.visible("homeScreen"); }, 30000))
      << names().toStdString();
  if (client.visible("privacyPolicyDialog")) {
    ASSERT_TRUE(client.click("confirm_delete_button"));
  }
  ASSERT_TRUE(client.waitForVisible("homeScreen", 30000)) << names().toStdString();
}

void AppWorld::TearDown() {
  // stackDir is set only once run.start has succeeded, so a failed arrangement prints no logs
  // here.
  if (HasFailure() && !stackDir.isEmpty()) {
    const QString log =
        testsupport::readText(home.filePath(".local/share/com.plenvik424.mac/logs.txt"));
    std::fprintf(stderr, "--- logs.txt (last lines)\n%s\n", log.right(6000).toUtf8().constData());
    std::fprintf(stderr, "--- helper.log\n%s\n", run.helperLog().right(4000).toUtf8().constData());
    std::fprintf(stderr, "--- hive.log\n%s\n", run.nodeLog().right(3000).toUtf8().constData());
  }
  // The application ends first, while the helper and the stack still run; run's destructor stops
  // those later.
  if (app.state() != QProcess::NotRunning) {
    app.terminate();
    if (!app.waitForFinished(20000)) app.kill();
  }
}

void AppWorld::shot(const QString& name, const QString& folder) {
  EXPECT_TRUE(client.saveScreenshot(testsupport::testOutputDir(folder) + "/" + name + ".png"))
      << name.toStdString();
}

QString AppWorld::names() {
  // The home tests split this string at the same ", " to find a region's name.
  return client.request({{"cmd", "names"}}).value("names").toVariant().toStringList().join(", ");
}

std::string AppWorld::dialog() {
  return (names() + " / " + client.text("dialogTitle") + ": " + client.text("dialogMessage0"))
      .toStdString();
}

}  // namespace e2e
