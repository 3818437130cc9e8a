// The home screen end to end: the real Plenvik (offscreen, driven through its automation
// socket) against the development stack started by scripts/devstack: sign in with the demo
// account, pick a region, press the connect control and see the connect run, with screenshots
// of the home screen.

#include "automation_client.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QString sourceDir() { return testsupport::sourceDir(); }
QString plenvik() { return QDir(testsupport::outputDir()).filePath("bin/Plenvik"); }

QProcessEnvironment cleanEnvironment(const QString& home) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "PLENVIK_CONFIG"}) env.remove(name);
  env.insert("HOME", home);
  env.insert("XDG_DATA_HOME", home + "/.local/share");
  env.insert("XDG_CONFIG_HOME", home + "/.config");
  env.insert("XDG_CACHE_HOME", home + "/.cache");
  env.insert("XDG_RUNTIME_DIR", home + "/runtime");
  env.insert("QT_QPA_PLATFORM", "offscreen");
  return env;
}

QJsonObject readJson(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(f.readAll()).object();
}

// Posts one control request to the development backend; true on HTTP 200.
bool control(const QString& url, const QJsonObject& body) {
  QNetworkAccessManager nam;
  QNetworkRequest request{QUrl(url)};
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  QNetworkReply* reply = nam.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
  testsupport::waitFor([&] { return reply->isFinished(); }, 10000);
  const bool ok = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
  reply->deleteLater();
  return ok;
}

class HomeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    QDir().mkpath(home.filePath("runtime"));
    QFile::setPermissions(home.filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    stackDir = home.filePath("stack");
    QDir().mkpath(stackDir);
    QProcess start;
    start.start(sourceDir() + "/scripts/devstack", {"start", "--dir", stackDir});
    ASSERT_TRUE(start.waitForFinished(60000));
    ASSERT_EQ(start.exitCode(), 0) << start.readAllStandardError().toStdString();
    started = true;

    // The client's configuration: the stack's, the automation socket, and no helper to install
    // (the connect runs up to the tunnel bridge, which answers that no helper is there).
    QJsonObject config = readJson(stackDir + "/client.json");
    ASSERT_FALSE(config.isEmpty());
    socket = home.filePath("automation/plenvik.sock");
    config.insert("automation", QJsonObject{{"socket", socket}});
    QJsonObject helper = config.value("helper").toObject();
    helper.insert("install_path", home.filePath("no-helper/com.plenvik424.mac.helper"));
    helper.insert("socket_dir", home.filePath("no-helper"));
    helper.insert("installer", QJsonObject{{"pkexec", "/bin/false"}});
    config.insert("helper", helper);
    QFile out(home.filePath("config.json"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(config).toJson());
    out.close();
    controlUrl = readJson(stackDir + "/devstack.json").value("control").toString();
  }
  void TearDown() override {
    if (HasFailure()) {
      const QString log = testsupport::readText(home.filePath(".local/share/com.plenvik424.mac/logs.txt"));
      std::fprintf(stderr, "--- logs.txt (last lines)\n%s\n", log.right(6000).toUtf8().constData());
    }
    if (app.state() != QProcess::NotRunning) {
      app.terminate();
      if (!app.waitForFinished(20000)) app.kill();
    }
    if (started) {
      QProcess stop;
      stop.start(sourceDir() + "/scripts/devstack", {"stop", "--dir", stackDir});
      stop.waitForFinished(30000);
    }
  }
  void shot(const QString& name) {
    EXPECT_TRUE(client.saveScreenshot(testsupport::testOutputDir("e2e") + "/" + name + ".png")) << name.toStdString();
  }
  QString names() { return client.request({{"cmd", "names"}}).value("names").toVariant().toStringList().join(", "); }

  QTemporaryDir home;
  QString stackDir, socket, controlUrl;
  bool started = false;
  QProcess app;
  testsupport::AutomationClient client;
};

TEST_F(HomeEndToEnd, SignInPickARegionAndConnect) {
  app.setProcessEnvironment(cleanEnvironment(home.path()));
  app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  app.start(plenvik(), {"--config", home.filePath("config.json")});
  ASSERT_TRUE(app.waitForStarted());
  ASSERT_TRUE(client.connectTo(socket, 30000));

  // A first run asks for the privacy policy's agreement.
  ASSERT_TRUE(testsupport::waitFor([&] { return client.visible("privacyPolicyDialog") || client.visible("homeScreen"); }, 30000))
      << names().toStdString();
  if (client.visible("privacyPolicyDialog")) ASSERT_TRUE(client.click("confirm_delete_button"));
  ASSERT_TRUE(client.waitForVisible("homeScreen", 30000)) << names().toStdString();
  ASSERT_TRUE(client.waitForText("homeStatusText", [](const QString& t) { return !t.isEmpty(); }));
  const QString disconnected = client.text("homeStatusText");
  // Without a helper the host's access check fails: the home screen says so once.
  ASSERT_TRUE(client.waitForVisible("appDialog", 30000)) << names().toStdString();
  EXPECT_TRUE(client.text("dialogMessage0").contains("1000")) << client.text("dialogMessage0").toStdString();
  ASSERT_TRUE(client.click("popup_dismiss_button"));
  ASSERT_TRUE(testsupport::waitFor([&] { return !client.visible("appDialog"); }, 5000));
  shot("home_disconnected");

  // Without an account the connect control asks for one; its second control signs in.
  ASSERT_TRUE(client.click("connectButton"));
  ASSERT_TRUE(client.waitForVisible("accountChoiceButton"))
      << names().toStdString() << " / " << client.text("dialogTitle").toStdString() << ": "
      << client.text("dialogMessage0").toStdString();
  ASSERT_TRUE(client.click("accountChoiceButton"));
  ASSERT_TRUE(client.waitForVisible("email_field")) << names().toStdString();
  ASSERT_TRUE(client.type("email_field", "demo"));
  ASSERT_TRUE(client.type("password_field", "plenvik-demo"));
  ASSERT_TRUE(client.click("login_button"));
  ASSERT_TRUE(client.waitForVisible("homeScreen", 30000))
      << names().toStdString() << " / " << client.text("dialogTitle").toStdString() << ": "
      << client.text("dialogMessage0").toStdString();

  // Pick a region: the region test probes the stack's node servers and selects one.
  ASSERT_TRUE(client.waitForVisible("regionSelector")) << names().toStdString();
  ASSERT_TRUE(client.click("regionSelector"));
  ASSERT_TRUE(client.waitForVisible("nodesPage")) << names().toStdString();
  // The page opens on the tab of the user's type; the first region of its list is taken.
  QString region;
  ASSERT_TRUE(testsupport::waitFor([&] {
    for (const QString& n : names().split(", "))
      if (n.startsWith("region_") && !n.startsWith("regionList") && !n.startsWith("regionSelector")) {
        region = n;
        return true;
      }
    return false;
  }, 30000)) << names().toStdString();
  shot("nodes_page");
  ASSERT_TRUE(client.click(region));
  const bool back = client.waitForVisible("homeScreen", 30000);
  if (!back) shot("region_test_stuck");
  ASSERT_TRUE(back) << names().toStdString();
  ASSERT_TRUE(client.waitForText("regionSelectorType", [](const QString& t) { return !t.isEmpty(); }, 30000))
      << names().toStdString();
  shot("home_region_chosen");

  // Connect, held at the user-status refresh by a slow backend.
  const QString api = readJson(stackDir + "/devstack.json").value("hosts").toArray().first().toObject().value("name").toString();
  ASSERT_TRUE(control(controlUrl + "/control/host", QJsonObject{{"host", api}, {"delay_ms", 3000}}));
  ASSERT_TRUE(client.click("connectButton"));
  ASSERT_TRUE(client.waitForText("homeStatusText", [&](const QString& t) { return t != disconnected; }, 5000));
  const QString connecting = client.text("homeStatusText");
  shot("home_connecting");
  // Without a helper the bridge refuses the connect: the error dialog, then the word again.
  ASSERT_TRUE(client.waitForVisible("appDialog", 60000)) << names().toStdString();
  shot("home_connect_refused");
  EXPECT_NE(connecting, disconnected);
  EXPECT_TRUE(client.waitForText("homeStatusText", [&](const QString& t) { return t == disconnected; }, 10000));
}

}  // namespace
