#include "runlab.h"

#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>

#include <unistd.h>
#include <csignal>

namespace e2e {
namespace {

QJsonObject readJson(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(f.readAll()).object();
}

bool writeJson(const QString& path, const QJsonObject& o) {
  QFile out(path);
  return out.open(QIODevice::WriteOnly) && out.write(QJsonDocument(o).toJson()) > 0;
}

// The built-in node catalogue with every node pointed at the one node server of the
// arrangement (which the backend does not run itself): its address, host name and port.
QJsonObject catalogueOverlay(const QString& address, const QString& port) {
  QJsonObject builtIn = readJson(testsupport::sourceDir() + "/devstack/backend/backend.json");
  QJsonArray nodes;
  for (const QJsonValue& v : builtIn.value("catalogue").toObject().value("nodes").toArray()) {
    QJsonObject node = v.toObject();
    node.insert("ip", address);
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

// A loopback port free at the moment (the web server takes it right after).
quint16 freeLoopbackPort() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
  return probe.serverPort();
}

std::unique_ptr<QProcess> startServer(const QString& program, const QStringList& args,
                                      const QString& log) {
  auto p = std::make_unique<QProcess>();
  p->setProgram(program);
  p->setArguments(args);
  p->setStandardOutputFile(QProcess::nullDevice());
  p->setStandardErrorFile(log, QIODevice::Append);
  // The server ends with this process, even when it is killed.
  p->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
  p->start();
  if (!p->waitForStarted(5000)) return nullptr;
  return p;
}

void stopServer(std::unique_ptr<QProcess>& p) {
  if (!p) return;
  p->terminate();
  if (!p->waitForFinished(5000)) {
    p->kill();
    p->waitForFinished(5000);
  }
  p.reset();
}

}  // namespace

QString RunLab::start(const QString& workDir, const QString& configPath,
                      const QString& automationSocket, Mode mode) {
  mode_ = mode;
  workDir_ = workDir;
  stackDir_ = QDir(workDir).filePath("stack");
  QDir(stackDir_).removeRecursively();
  QDir().mkpath(stackDir_);
  sandbox_ = std::make_unique<helpertest::Sandbox>();
  QString error = mode == Mode::Namespaces ? startInNamespaces(workDir) : startOnLoopback(workDir);
  if (error.isEmpty()) error = writeClientConfig(configPath, automationSocket);
  return error;
}

QString RunLab::startInNamespaces(const QString& workDir) {
  lab_ = std::make_unique<coretest::NetLab>();
  if (::testing::Test::HasFailure()) return QStringLiteral("the network lab did not come up");

  // From here on this process, and everything it starts, lives in the client namespace.
  ownNamespace_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int client =
      ::open(("/run/netns/" + lab_->client.toStdString()).c_str(), O_RDONLY | O_CLOEXEC);
  if (client < 0) return QStringLiteral("the client namespace cannot be opened");
  const int entered = ::setns(client, CLONE_NEWNET);
  ::close(client);
  if (entered != 0) return QStringLiteral("cannot enter the client namespace");
  entered_ = true;

  const QString port = lab_->logLines("hive.port").value(0).trimmed();
  if (port.isEmpty()) return QStringLiteral("the lab's node server gave no port");
  QString error = startStack(workDir, coretest::kNodeSeen, port);
  if (!error.isEmpty()) return error;

  // The node server reads its token file at every hello: the lab's node reads the backend's
  // own file (each token under the account's number and its sign-in name).
  QFile::remove(lab_->path("tokens"));
  if (!QFile::link(stackDir_ + "/nodes/tokens", lab_->path("tokens")))
    return QStringLiteral("cannot link the node's token file");
  // The helper's DNS guard runs the same stand-in as the core, over the same state (the guard
  // gives its tools a clean environment, so the state is found beside the tool's link).
  const std::string tool = sandbox_->config().networkTool;
  ::unlink(tool.c_str());
  if (::symlink(PLENVIK_FAKES_DIR "/fake-networksetup", tool.c_str()) != 0 ||
      ::symlink(lab_->toolState().toUtf8().constData(), (tool + ".state").c_str()) != 0)
    return QStringLiteral("cannot point the helper at the lab's network tool");
  return startHelper("PLENVIK_FAKE_NETTOOL_STATE=" + lab_->toolState().toStdString());
}

QString RunLab::startOnLoopback(const QString& workDir) {
  // The node server with a certificate of the authority the test build of the core trusts,
  // reading the backend's token file (written when the backend starts, read at every hello).
  const QString portFile = QDir(workDir).filePath("hive.port");
  QFile::remove(portFile);
  node_ = startServer(PLENVIK_HIVE,
                      {"--host", "node1.test", "--ca-cert", PLENVIK_TEST_PKI "/ca.pem", "--ca-key",
                       PLENVIK_TEST_PKI "/ca.key", "--listen", "127.0.0.1", "--port", "0",
                       "--tokens", stackDir_ + "/nodes/tokens",
                       // The web server the pages come from is on loopback too.
                       "--allow-loopback", "--ready", portFile},
                      QDir(workDir).filePath("hive.log"));
  if (!node_) return QStringLiteral("the node server does not start");
  QString port;
  const bool listening = testsupport::waitFor(
      [&] {
        port = testsupport::readText(portFile).trimmed();
        return !port.isEmpty() || node_->state() == QProcess::NotRunning;
      },
      15000);
  if (!listening || port.isEmpty())
    return QStringLiteral("the node server did not start listening: ") + nodeLog().right(2000);

  const quint16 webPort = freeLoopbackPort();
  web_ = startServer(PLENVIK_NETLAB,
                     {"web", "--listen", "127.0.0.1", "--port", QString::number(webPort), "--log",
                      QDir(workDir).filePath("web.log")},
                     QDir(workDir).filePath("web.err"));
  if (!web_ || webPort == 0) return QStringLiteral("the web server does not start");
  webUrl_ = QStringLiteral("http://127.0.0.1:%1/whoami").arg(webPort);

  QString error = startStack(workDir, QStringLiteral("127.0.0.1"), port);
  if (!error.isEmpty()) return error;
  return startHelper("PLENVIK_FAKE_PROXY_STATE=" + sandbox_->path("system-proxy"));
}

QString RunLab::startStack(const QString& workDir, const QString& nodeAddress,
                           const QString& nodePort) {
  const QString overlay = QDir(workDir).filePath("backend-overlay.json");
  if (!writeJson(overlay, catalogueOverlay(nodeAddress, nodePort)))
    return QStringLiteral("cannot write ") + overlay;
  QProcess devstack;
  devstack.setProcessChannelMode(QProcess::ForwardedOutputChannel);
  devstack.start(testsupport::sourceDir() + "/scripts/devstack",
                 {"start", "--dir", stackDir_, "--config", overlay});
  if (!devstack.waitForFinished(60000) || devstack.exitCode() != 0)
    return QStringLiteral("the development backend did not start: ") +
           QString::fromUtf8(devstack.readAllStandardError());
  stackStarted_ = true;
  controlUrl_ = readJson(stackDir_ + "/devstack.json").value("control").toString();
  return {};
}

// The helper: its sandbox (root's as root, this user's otherwise) with the test build of the
// core (which trusts the node's certificate), started on demand by the spawner.
QString RunLab::startHelper(const std::string& environment) {
  QFile::remove(QString::fromStdString(sandbox_->corePath()));
  if (!QFile::copy(PLENVIK_CORE_TEST_LIB, QString::fromStdString(sandbox_->corePath())))
    return QStringLiteral("cannot install the test build of the core");
  const std::string helperExe =
      testsupport::outputDir().toStdString() + "/bin/com.plenvik424.mac.helper";
  const std::string command = environment + " exec " + helperExe + " --config " +
                              sandbox_->writeConfigFile() + " 2>>" + sandbox_->path("helper.log");
  spawner_ = std::make_unique<platform::servicemanagement::Spawner>(
      platform::xpc::socketPathFor(sandbox_->config().xpc, shared::kHelperServiceName),
      std::vector<std::string>{"/bin/sh", "-c", command});
  std::string error;
  if (!spawner_->start(&error))
    return QStringLiteral("the helper's spawner did not start: ") + QString::fromStdString(error);
  return {};
}

// Plenvik's configuration: the stack's, the automation socket, the helper's socket and the
// core it loads, and the node's authority next to the stack's.
QString RunLab::writeClientConfig(const QString& configPath, const QString& automationSocket) {
  QJsonObject config = readJson(stackDir_ + "/client.json");
  if (config.isEmpty()) return QStringLiteral("the stack wrote no client.json");
  config.insert("automation", QJsonObject{{"socket", automationSocket}});
  QJsonObject helper = config.value("helper").toObject();
  helper.insert("install_path", testsupport::outputDir() + "/bin/com.plenvik424.mac.helper");
  helper.insert("socket_dir", QString::fromStdString(sandbox_->config().xpc.socketDirectory));
  if (mode_ == Mode::User) helper.insert("user_mode", true);
  config.insert("helper", helper);
  QJsonObject host = config.value("host").toObject();
  host.insert("core_path", QString::fromStdString(sandbox_->corePath()));
  config.insert("host", host);
  QJsonObject backend = config.value("backend").toObject();
  backend.insert("trusted_root", backend.value("trusted_root").toString() + "\n" +
                                     testsupport::readText(PLENVIK_TEST_PKI "/ca.pem"));
  config.insert("backend", backend);
  if (mode_ == Mode::Namespaces) {
    // The node resolves a session's names with the DNS server Plenvik names for it; the lab's
    // internet has one resolver (the built-in default is not there), so that one is named.
    QJsonObject connection = config.value("connection").toObject();
    connection.insert("default_dns_server", QString::fromLatin1(coretest::kDns));
    config.insert("connection", connection);
  }
  if (!writeJson(configPath, config)) return QStringLiteral("cannot write ") + configPath;
  return {};
}

RunLab::~RunLab() {
  if (stackStarted_) {
    QProcess stop;
    stop.start(testsupport::sourceDir() + "/scripts/devstack", {"stop", "--dir", stackDir_});
    stop.waitForFinished(30000);
  }
  spawner_.reset();
  sandbox_.reset();
  stopServer(web_);
  stopServer(node_);
  if (entered_) ::setns(ownNamespace_, CLONE_NEWNET);
  if (ownNamespace_ >= 0) ::close(ownNamespace_);
  lab_.reset();
}

void RunLab::killHelper() {
  if (spawner_ && spawner_->helperPid() > 0) ::kill(spawner_->helperPid(), SIGKILL);
}

pid_t RunLab::helperPid() const { return spawner_ ? spawner_->helperPid() : -1; }

QString RunLab::helperLog() const {
  return sandbox_ ? testsupport::readText(QString::fromStdString(sandbox_->path("helper.log")))
                  : QString();
}

QString RunLab::nodeLog() const {
  return lab_ ? testsupport::readText(lab_->path("hive.log"))
              : testsupport::readText(QDir(workDir_).filePath("hive.log"));
}

QString RunLab::webLog() const {
  return lab_ ? testsupport::readText(lab_->path("web.log"))
              : testsupport::readText(QDir(workDir_).filePath("web.log"));
}

QString RunLab::systemProxyState() const {
  const QString state =
      sandbox_ ? testsupport::readText(QString::fromStdString(sandbox_->path("system-proxy")))
               : QString();
  return state.isEmpty() ? QStringLiteral("none") : state;
}

}  // namespace e2e
