// Plenvik as a process: its command line, its refusal without a display and its log.

#include "automation_client.h"
#include "test_env.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

namespace {

QString plenvik() { return QDir(testsupport::outputDir()).filePath("bin/Plenvik"); }

// A configuration file in `home` that takes the built-in host lists to a closed port of this
// machine, with `extra` beside them. The start-up's host choice then fails at once, as it does
// offline, instead of waiting on the machine's resolver for made-up names: that resolver drops
// bursts of lookups, and each start asks it about twenty names twice.
QString writeConfig(const QTemporaryDir& home, QJsonObject extra = {}) {
  const QString closed = QStringLiteral("https://127.0.0.1:9");
  extra.insert("backend", QJsonObject{{"hub_hosts", QJsonArray{closed}},
                                      {"needle_pages", QJsonArray{closed + "/notes.html"}}});
  extra.insert("connection", QJsonObject{{"stun_servers", QJsonArray{"127.0.0.1:9"}}});
  QFile file(home.filePath("config.json"));
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QJsonDocument(extra).toJson());
  return file.fileName();
}

// The offscreen environment with that configuration.
QProcessEnvironment appEnvironment(const QTemporaryDir& home) {
  QProcessEnvironment env = testsupport::offscreenEnvironment(home.path());
  env.insert("PLENVIK_CONFIG", writeConfig(home));
  return env;
}

struct Finished {
  int exitCode = -1;
  QString err;
  qint64 ms = 0;
};

Finished run(const QStringList& args, const QProcessEnvironment& env) {
  QProcess p;
  p.setProcessEnvironment(env);
  QElapsedTimer t;
  t.start();
  p.start(plenvik(), args);
  EXPECT_TRUE(p.waitForFinished(20000));
  return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardError()), t.elapsed()};
}

TEST(HostProcessTest, UninstallDriverExitsZeroWithoutAWindowOrDisplay) {
  QTemporaryDir home;
  const Finished r = run({"--uninstallDriver"}, testsupport::isolatedEnvironment(home.path()));
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_LT(r.ms, 10000);
  EXPECT_FALSE(QFile::exists(home.filePath(".local/share/com.plenvik424.mac/logs.txt")))
      << "no start-up ran";
}

TEST(HostProcessTest, NoDisplayIsOneClearLineAndNonZero) {
  QTemporaryDir home;
  const Finished r = run({}, testsupport::isolatedEnvironment(home.path()));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(r.err.contains("no display")) << r.err.toStdString();
  EXPECT_EQ(r.err.trimmed().count('\n'), 0) << r.err.toStdString();
}

TEST(HostProcessTest, ADisplayThatDoesNotAnswerIsOneClearLineAndExitTwo) {
  QTemporaryDir home;
  auto env = testsupport::isolatedEnvironment(home.path());
  // A display number no X server uses here (its socket is not there).
  int number = 7300;
  while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number))) ++number;
  env.insert("DISPLAY", QStringLiteral(":%1").arg(number));
  const Finished r = run({}, env);
  EXPECT_EQ(r.exitCode, 2) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("no display")) << r.err.toStdString();
  EXPECT_EQ(r.err.trimmed().count('\n'), 0) << r.err.toStdString();
}

TEST(HostProcessTest, BadConfigurationFileIsRefused) {
  QTemporaryDir home;
  auto env = testsupport::isolatedEnvironment(home.path());
  env.insert("QT_QPA_PLATFORM", "offscreen");
  const Finished r = run({"--config", home.filePath("missing.json")}, env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.contains("missing.json")) << r.err.toStdString();
}

TEST(HostProcessTest, OffscreenStartWritesTheProductionLog) {
  QTemporaryDir home;
  auto env = testsupport::isolatedEnvironment(home.path());
  env.insert("QT_QPA_PLATFORM", "offscreen");
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(plenvik(), {"--lang=zh_hans"});
  ASSERT_TRUE(p.waitForStarted());
  const QString log = home.filePath(".local/share/com.plenvik424.mac/logs.txt");
  const bool reached =
      testsupport::waitFor([&] { return testsupport::readText(log).contains("r()e"); }, 20000);
  p.terminate();
  p.waitForFinished(5000);
  ASSERT_TRUE(reached) << testsupport::readText(log).toStdString()
                       << p.readAllStandardError().toStdString();
  const QString text = testsupport::readText(log);
  EXPECT_TRUE(text.startsWith("┌")) << text.left(200).toStdString();
  EXPECT_LT(text.indexOf("----------PROD LOGS----------"), text.indexOf("Ssc"));
  EXPECT_LT(text.indexOf("Ssc"), text.indexOf("Str()"));
}

TEST(HostProcessTest, TheDesktopEntryHandlesTheApplicationsLinks) {
  const QString entry = testsupport::readText(testsupport::outputDir() +
                                              "/share/applications/com.plenvik424.mac.desktop");
  EXPECT_TRUE(entry.contains("MimeType=x-scheme-handler/plenvik;")) << entry.toStdString();
  EXPECT_TRUE(entry.contains("/bin/Plenvik %u")) << entry.toStdString();
}

TEST(HostProcessTest, ASecondLaunchHandsItsLinkToTheRunningAppAndSigtermQuitsPromptly) {
  QTemporaryDir home;
  auto env = appEnvironment(home);
  // The privacy policy was agreed at an earlier start: the start-up screen goes on to the
  // first screen, after which handed-over links open.
  QDir().mkpath(home.filePath(".config/com.plenvik424.mac"));
  QFile prefs(home.filePath(".config/com.plenvik424.mac/shared_preferences.json"));
  ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
  prefs.write(R"({"privacyPolicyAgreed": true})");
  prefs.close();
  QProcess first;
  first.setProcessEnvironment(env);
  first.start(plenvik(), {});
  ASSERT_TRUE(first.waitForStarted());
  const QString log = home.filePath(".local/share/com.plenvik424.mac/logs.txt");
  ASSERT_TRUE(
      testsupport::waitFor([&] { return testsupport::readText(log).contains("r()e"); }, 20000));
  const Finished second = run({"plenvik:/open/store?type=vip"}, env);
  EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
  EXPECT_EQ(first.state(), QProcess::Running) << "the first instance keeps running";
  // The handed-over link reaches the application, which opens its route.
  EXPECT_TRUE(
      testsupport::waitFor([&] { return testsupport::readText(log).contains("nav store"); }, 20000))
      << testsupport::readText(log).right(2000).toStdString();
  QElapsedTimer t;
  t.start();
  first.terminate();
  ASSERT_TRUE(first.waitForFinished(20000));
  EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first.exitCode(), 0);
  EXPECT_LT(t.elapsed(), 15000) << "no helper: nothing to wait for";
}

// SIGTERM and SIGINT end Plenvik through the tray's quit sequence: its "qt" line reaches the
// log and the session trail is marked clean, so the next start records no crash. Also while
// the privacy-policy dialog waits for an answer: its route is still open when the process's
// objects are released, and the start-up steps behind it must not run on into them.
TEST(HostProcessTest, SigtermAndSigintQuitThroughTheQuitSequence) {
  struct Case {
    int signal;
    const char* waitFor;  // the log line after which the signal is sent
  };
  for (const auto& [signal, waitFor] :
       {Case{SIGTERM, "r()e"}, Case{SIGINT, "r()e"}, Case{SIGTERM, "Display privacy policy"}}) {
    SCOPED_TRACE(waitFor);
    QTemporaryDir home;
    QProcess app;
    app.setProcessEnvironment(appEnvironment(home));
    app.start(plenvik(), {});
    ASSERT_TRUE(app.waitForStarted());
    const QString dir = home.filePath(".local/share/com.plenvik424.mac");
    const QString trail = dir + "/session.json";
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          return testsupport::readText(dir + "/logs.txt").contains(waitFor) &&
                 testsupport::readText(trail).contains("\"clean\"");
        },
        20000))
        << testsupport::readText(dir + "/logs.txt").toStdString();
    ::kill(static_cast<pid_t>(app.processId()), signal);
    ASSERT_TRUE(app.waitForFinished(20000)) << signal;
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << signal;
    EXPECT_EQ(app.exitCode(), 0) << signal;
    const QJsonObject saved =
        QJsonDocument::fromJson(testsupport::readText(trail).toUtf8()).object();
    EXPECT_EQ(saved.value("current").toObject().value("clean"), QJsonValue(true))
        << signal << ": " << testsupport::readText(trail).toStdString();
    const QStringList lines = testsupport::readText(dir + "/logs.txt").split('\n');
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const QString& l) { return l.trimmed().endsWith(" qt"); }))
        << signal << ": " << testsupport::readText(dir + "/logs.txt").right(1000).toStdString();
  }
}

TEST(HostProcessTest, TheAutomationSocketDrivesTheRunningWindow) {
  QTemporaryDir home;
  auto env = testsupport::offscreenEnvironment(home.path());
  const QString socket = home.filePath("automation/plenvik.sock");
  const QString config = writeConfig(home, {{"automation", QJsonObject{{"socket", socket}}}});

  QProcess app;
  app.setProcessEnvironment(env);
  app.start(plenvik(), {"--config", config});
  ASSERT_TRUE(app.waitForStarted());
  testsupport::AutomationClient client;
  ASSERT_TRUE(client.connectTo(socket)) << app.readAllStandardError().toStdString();
  EXPECT_EQ(
      QFileInfo(QFileInfo(socket).path()).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
  // The start-up shows its first screen, which the socket finds and renders.
  const QJsonObject window = client.request({{"cmd", "window"}});
  EXPECT_TRUE(window.value("ok").toBool());
  EXPECT_EQ(window.value("width").toInt(), 420);
  QStringList names;
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        names = client.request({{"cmd", "names"}}).value("names").toVariant().toStringList();
        return names.contains("splashScreen") || names.contains("homeScreen");
      },
      20000))
      << names.join(", ").toStdString();
  const QImage shot = client.screenshot();
  EXPECT_FALSE(shot.isNull());
  EXPECT_TRUE(
      client.saveScreenshot(testsupport::testOutputDir("host") + "/automation_first_screen.png"));
  app.terminate();
  ASSERT_TRUE(app.waitForFinished(20000));
}

TEST(HostProcessTest, NoAutomationSocketUnlessConfigured) {
  QTemporaryDir home;
  auto env = appEnvironment(home);
  QProcess app;
  app.setProcessEnvironment(env);
  app.start(plenvik(), {});
  ASSERT_TRUE(app.waitForStarted());
  const QString log = home.filePath(".local/share/com.plenvik424.mac/logs.txt");
  ASSERT_TRUE(
      testsupport::waitFor([&] { return testsupport::readText(log).contains("r()e"); }, 20000));
  // Only the single-instance socket listens in the runtime folder.
  QStringList sockets;
  QDirIterator it(home.path(), QDir::System | QDir::Files | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    if (it.fileInfo().isSymLink() || it.fileInfo().isFile()) continue;
    sockets << it.fileInfo().fileName();
  }
  EXPECT_EQ(sockets, QStringList{"instance.sock"});
  app.terminate();
  ASSERT_TRUE(app.waitForFinished(20000));
}

}  // namespace
