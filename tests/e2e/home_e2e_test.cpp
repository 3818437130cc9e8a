// The home screen end to end: the real Plenvik (offscreen, driven through its automation
// socket), the real helper (started on demand by the spawner, as root) with the test build of
// the tunnel core, and the development backend, all in the client namespace of a small network
// lab; the node server in the node namespace and a web server in the "internet" one. Privacy
// consent, sign in with the demo account, pick a region, connect in tunnel mode, fetch a page
// through the node, disconnect, with screenshots of the home screen on the way.

#include "automation_client.h"
#include "helper_fixture.h"
#include "netlab.h"
#include "test_env.h"

#include "platform/servicemanagement/spawner.h"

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

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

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

bool writeJson(const QString& path, const QJsonObject& o) {
  QFile out(path);
  return out.open(QIODevice::WriteOnly) && out.write(QJsonDocument(o).toJson()) > 0;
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

// The built-in node catalogue with every node pointed at the lab's one node server (which the
// backend does not run itself): its address in the node namespace, its host name and port.
QJsonObject catalogueOverlay(const QString& port) {
  QJsonObject builtIn = readJson(sourceDir() + "/devstack/backend/backend.json");
  QJsonArray nodes;
  for (const QJsonValue& v : builtIn.value("catalogue").toObject().value("nodes").toArray()) {
    QJsonObject node = v.toObject();
    node.insert("ip", coretest::kNodeSeen);
    node.insert("status_ip", "");
    node.insert("host", "node1.test");
    node.insert("port", port);
    QJsonObject own = node.value("devstack").toObject();
    own.insert("hive", false);
    node.insert("devstack", own);
    nodes.append(node);
  }
  return QJsonObject{{"catalogue", QJsonObject{{"nodes", nodes}}}};
}

class HomeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString why = coretest::NetLab::unavailableReason();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString() << ": the end-to-end run needs the network lab";
    ASSERT_TRUE(home.isValid());
    lab = std::make_unique<coretest::NetLab>();
    if (HasFailure()) return;
    stackDir = home.filePath("stack");
    QDir().mkpath(stackDir);

    // From here on this process, and everything it starts, lives in the client namespace.
    ownNamespace = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int client = ::open(("/run/netns/" + lab->client.toStdString()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(client, 0);
    ASSERT_EQ(::setns(client, CLONE_NEWNET), 0);
    ::close(client);
    entered = true;

    const QString port = lab->logLines("hive.port").value(0).trimmed();
    ASSERT_FALSE(port.isEmpty());
    ASSERT_TRUE(writeJson(home.filePath("backend-overlay.json"), catalogueOverlay(port)));
    QProcess start;
    start.start(sourceDir() + "/scripts/devstack",
                {"start", "--dir", stackDir, "--config", home.filePath("backend-overlay.json")});
    ASSERT_TRUE(start.waitForFinished(60000));
    ASSERT_EQ(start.exitCode(), 0) << start.readAllStandardError().toStdString();
    started = true;

    // The helper: its root-owned sandbox with the test build of the core (which trusts the
    // lab's node certificate), started on demand by the spawner.
    sandbox = std::make_unique<helpertest::Sandbox>();
    QFile::remove(QString::fromStdString(sandbox->corePath()));
    ASSERT_TRUE(QFile::copy(PLENVIK_CORE_TEST_LIB, QString::fromStdString(sandbox->corePath())));
    const std::string helperExe = testsupport::outputDir().toStdString() + "/bin/com.plenvik424.mac.helper";
    const std::string command = "PLENVIK_FAKE_NETTOOL_STATE=" + lab->toolState().toStdString() + " exec " + helperExe +
                                " --config " + sandbox->writeConfigFile() + " 2>>" + sandbox->path("helper.log");
    spawner = std::make_unique<platform::servicemanagement::Spawner>(
        platform::xpc::socketPathFor(sandbox->config().xpc, shared::kHelperServiceName),
        std::vector<std::string>{"/bin/sh", "-c", command});
    std::string error;
    ASSERT_TRUE(spawner->start(&error)) << error;

    // The client's configuration: the stack's, the automation socket, the helper's socket and
    // the core it loads, and the lab's authority next to the stack's.
    QJsonObject config = readJson(stackDir + "/client.json");
    ASSERT_FALSE(config.isEmpty());
    socket = home.filePath("automation/plenvik.sock");
    config.insert("automation", QJsonObject{{"socket", socket}});
    QJsonObject helper = config.value("helper").toObject();
    helper.insert("install_path", QString::fromStdString(helperExe));
    helper.insert("socket_dir", QString::fromStdString(sandbox->config().xpc.socketDirectory));
    helper.insert("installer", QJsonObject{{"pkexec", "/bin/false"}});
    config.insert("helper", helper);
    QJsonObject host = config.value("host").toObject();
    host.insert("core_path", QString::fromStdString(sandbox->corePath()));
    config.insert("host", host);
    QJsonObject backend = config.value("backend").toObject();
    backend.insert("trusted_root", backend.value("trusted_root").toString() + "\n" +
                                       testsupport::readText(PLENVIK_TEST_PKI "/ca.pem"));
    config.insert("backend", backend);
    ASSERT_TRUE(writeJson(home.filePath("config.json"), config));
    controlUrl = readJson(stackDir + "/devstack.json").value("control").toString();
  }
  void TearDown() override {
    if (HasFailure() && lab) {
      const QString log = testsupport::readText(home.filePath(".local/share/com.plenvik424.mac/logs.txt"));
      std::fprintf(stderr, "--- logs.txt (last lines)\n%s\n", log.right(6000).toUtf8().constData());
      if (sandbox)
        std::fprintf(stderr, "--- helper.log\n%s\n",
                     testsupport::readText(QString::fromStdString(sandbox->path("helper.log"))).right(4000).toUtf8().constData());
      std::fprintf(stderr, "--- hive.log\n%s\n", testsupport::readText(lab->path("hive.log")).right(3000).toUtf8().constData());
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
    spawner.reset();
    sandbox.reset();
    if (entered) ::setns(ownNamespace, CLONE_NEWNET);
    if (ownNamespace >= 0) ::close(ownNamespace);
    lab.reset();
  }
  void shot(const QString& name) {
    EXPECT_TRUE(client.saveScreenshot(testsupport::testOutputDir("e2e") + "/" + name + ".png")) << name.toStdString();
  }
  // The node server reads its token file at every hello: the lab's node takes the backend's
  // file as it stands (each token under the account's number and its sign-in name).
  void mirrorTokens() {
    QFile f(lab->path("tokens"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(testsupport::readText(stackDir + "/nodes/tokens").toUtf8());
  }
  QString names() { return client.request({{"cmd", "names"}}).value("names").toVariant().toStringList().join(", "); }
  std::string dialog() {
    return (names() + " / " + client.text("dialogTitle") + ": " + client.text("dialogMessage0")).toStdString();
  }

  QTemporaryDir home;
  std::unique_ptr<coretest::NetLab> lab;
  std::unique_ptr<helpertest::Sandbox> sandbox;
  std::unique_ptr<platform::servicemanagement::Spawner> spawner;
  int ownNamespace = -1;
  bool entered = false;
  QString stackDir, socket, controlUrl;
  bool started = false;
  QProcess app;
  testsupport::AutomationClient client;
};

TEST_F(HomeEndToEnd, SignInPickARegionConnectFetchThroughTheNodeAndDisconnect) {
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
  shot("home_disconnected");

  // Without an account the connect control asks for one; its second control signs in.
  ASSERT_TRUE(client.click("connectButton"));
  ASSERT_TRUE(client.waitForVisible("accountChoiceButton")) << dialog();
  ASSERT_TRUE(client.click("accountChoiceButton"));
  ASSERT_TRUE(client.waitForVisible("email_field")) << names().toStdString();
  ASSERT_TRUE(client.type("email_field", "demo"));
  ASSERT_TRUE(client.type("password_field", "plenvik-demo"));
  ASSERT_TRUE(client.click("login_button"));
  ASSERT_TRUE(client.waitForVisible("homeScreen", 30000)) << dialog();
  mirrorTokens();

  // Pick a region: the region test probes the node server and selects it.
  ASSERT_TRUE(client.waitForVisible("regionSelector")) << names().toStdString();
  ASSERT_TRUE(client.click("regionSelector"));
  ASSERT_TRUE(client.waitForVisible("nodesPage")) << names().toStdString();
  QString region;
  ASSERT_TRUE(testsupport::waitFor([&] {
    for (const QString& n : names().split(", "))
      if (n.startsWith("region_") && !n.startsWith("regionList") && !n.startsWith("regionSelector")) {
        region = n;
        return true;
      }
    return false;
  }, 30000)) << names().toStdString();
  ASSERT_TRUE(client.click(region));
  ASSERT_TRUE(client.waitForVisible("homeScreen", 30000)) << names().toStdString();
  ASSERT_TRUE(client.waitForText("regionSelectorType", [](const QString& t) { return !t.isEmpty(); }, 30000))
      << names().toStdString();

  // Connect, held at the user-status refresh by a slow backend, then through the helper and
  // the core to the node.
  const QString before = lab->clientNetworkState();
  const QString api = readJson(stackDir + "/devstack.json").value("hosts").toArray().first().toObject().value("name").toString();
  ASSERT_TRUE(control(controlUrl + "/control/host", QJsonObject{{"host", api}, {"delay_ms", 3000}}));
  ASSERT_TRUE(client.click("connectButton"));
  ASSERT_TRUE(client.waitForText("homeStatusText", [&](const QString& t) { return t != disconnected; }, 5000));
  const QString connecting = client.text("homeStatusText");
  shot("home_connecting");
  ASSERT_TRUE(control(controlUrl + "/control/host", QJsonObject{{"host", api}, {"delay_ms", 0}}));
  ASSERT_TRUE(client.waitForText("homeStatusText", [&](const QString& t) { return t == "Connected"; }, 60000))
      << client.text("homeStatusText").toStdString() << " / " << dialog();
  EXPECT_NE(connecting, disconnected);
  // The popular-sites page opens after the connect; the navigation bar leads home again.
  if (testsupport::waitFor([&] { return !client.visible("homeScreen"); }, 5000)) ASSERT_TRUE(client.click("nav_home"));
  ASSERT_TRUE(client.waitForVisible("connectButton", 10000)) << names().toStdString();
  shot("home_connected");

  // A page by address from the client namespace: the web server sees the node's address.
  const coretest::Fetch page = coretest::fetch(*lab, QStringLiteral("http://%1/whoami").arg(coretest::kWeb));
  EXPECT_EQ(page.status, 200) << page.error.toStdString();
  EXPECT_EQ(page.body, coretest::kNodeSeen);
  EXPECT_TRUE(coretest::waitForLogLine(*lab, "web.log", {coretest::kNodeSeen, "/whoami"}));

  // Disconnect: the word comes back and the client's routes are as they were. A tap right
  // after the connect's end is dropped as a repeat, so it is tapped until the word moves.
  bool tapped = false;
  for (int i = 0; i < 5 && !tapped; ++i) {
    ASSERT_TRUE(client.click("connectButton"));
    tapped = client.waitForText("homeStatusText", [](const QString& t) { return t != "Connected"; }, 1000);
  }
  ASSERT_TRUE(tapped);
  ASSERT_TRUE(client.waitForText("homeStatusText", [&](const QString& t) { return t == disconnected; }, 30000))
      << client.text("homeStatusText").toStdString() << " / " << dialog();
  EXPECT_TRUE(testsupport::waitFor([&] { return lab->clientNetworkState() == before; }, 10000))
      << lab->clientNetworkState().toStdString();
  const coretest::Fetch direct = coretest::fetch(*lab, QStringLiteral("http://%1/whoami").arg(coretest::kWeb));
  EXPECT_EQ(direct.body, coretest::kClientSeen) << direct.error.toStdString();
}

}  // namespace
