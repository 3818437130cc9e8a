#include "runlab.h"

#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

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

// The built-in node catalogue with every node pointed at the lab's one node server (which the
// backend does not run itself): its address in the node namespace, its host name and port.
QJsonObject catalogueOverlay(const QString& port) {
  QJsonObject builtIn = readJson(testsupport::sourceDir() + "/devstack/backend/backend.json");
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

}  // namespace

QString RunLab::start(const QString& workDir, const QString& configPath, const QString& automationSocket) {
  lab_ = std::make_unique<coretest::NetLab>();
  if (::testing::Test::HasFailure()) return QStringLiteral("the network lab did not come up");
  stackDir_ = QDir(workDir).filePath("stack");
  QDir(stackDir_).removeRecursively();
  QDir().mkpath(stackDir_);

  // From here on this process, and everything it starts, lives in the client namespace.
  ownNamespace_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int client = ::open(("/run/netns/" + lab_->client.toStdString()).c_str(), O_RDONLY | O_CLOEXEC);
  if (client < 0) return QStringLiteral("the client namespace cannot be opened");
  const int entered = ::setns(client, CLONE_NEWNET);
  ::close(client);
  if (entered != 0) return QStringLiteral("cannot enter the client namespace");
  entered_ = true;

  const QString port = lab_->logLines("hive.port").value(0).trimmed();
  if (port.isEmpty()) return QStringLiteral("the lab's node server gave no port");
  const QString overlay = QDir(workDir).filePath("backend-overlay.json");
  if (!writeJson(overlay, catalogueOverlay(port))) return QStringLiteral("cannot write ") + overlay;
  QProcess devstack;
  devstack.setProcessChannelMode(QProcess::ForwardedOutputChannel);
  devstack.start(testsupport::sourceDir() + "/scripts/devstack", {"start", "--dir", stackDir_, "--config", overlay});
  if (!devstack.waitForFinished(60000) || devstack.exitCode() != 0)
    return QStringLiteral("the development backend did not start: ") + QString::fromUtf8(devstack.readAllStandardError());
  stackStarted_ = true;

  // The node server reads its token file at every hello: the lab's node reads the backend's
  // own file (each token under the account's number and its sign-in name).
  QFile::remove(lab_->path("tokens"));
  if (!QFile::link(stackDir_ + "/nodes/tokens", lab_->path("tokens")))
    return QStringLiteral("cannot link the node's token file");

  // The helper: its root-owned sandbox with the test build of the core (which trusts the
  // lab's node certificate), started on demand by the spawner.
  sandbox_ = std::make_unique<helpertest::Sandbox>();
  QFile::remove(QString::fromStdString(sandbox_->corePath()));
  if (!QFile::copy(PLENVIK_CORE_TEST_LIB, QString::fromStdString(sandbox_->corePath())))
    return QStringLiteral("cannot install the test build of the core");
  const std::string helperExe = testsupport::outputDir().toStdString() + "/bin/com.plenvik424.mac.helper";
  const std::string command = "PLENVIK_FAKE_NETTOOL_STATE=" + lab_->toolState().toStdString() + " exec " + helperExe +
                              " --config " + sandbox_->writeConfigFile() + " 2>>" + sandbox_->path("helper.log");
  spawner_ = std::make_unique<platform::servicemanagement::Spawner>(
      platform::xpc::socketPathFor(sandbox_->config().xpc, shared::kHelperServiceName),
      std::vector<std::string>{"/bin/sh", "-c", command});
  std::string error;
  if (!spawner_->start(&error)) return QStringLiteral("the helper's spawner did not start: ") + QString::fromStdString(error);

  // Plenvik's configuration: the stack's, the automation socket, the helper's socket and the
  // core it loads, and the lab's authority next to the stack's.
  QJsonObject config = readJson(stackDir_ + "/client.json");
  if (config.isEmpty()) return QStringLiteral("the stack wrote no client.json");
  config.insert("automation", QJsonObject{{"socket", automationSocket}});
  QJsonObject helper = config.value("helper").toObject();
  helper.insert("install_path", QString::fromStdString(helperExe));
  helper.insert("socket_dir", QString::fromStdString(sandbox_->config().xpc.socketDirectory));
  helper.insert("installer", QJsonObject{{"pkexec", "/bin/false"}});
  config.insert("helper", helper);
  QJsonObject host = config.value("host").toObject();
  host.insert("core_path", QString::fromStdString(sandbox_->corePath()));
  config.insert("host", host);
  QJsonObject backend = config.value("backend").toObject();
  backend.insert("trusted_root", backend.value("trusted_root").toString() + "\n" +
                                     testsupport::readText(PLENVIK_TEST_PKI "/ca.pem"));
  config.insert("backend", backend);
  if (!writeJson(configPath, config)) return QStringLiteral("cannot write ") + configPath;
  controlUrl_ = readJson(stackDir_ + "/devstack.json").value("control").toString();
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
  if (entered_) ::setns(ownNamespace_, CLONE_NEWNET);
  if (ownNamespace_ >= 0) ::close(ownNamespace_);
  lab_.reset();
}

QString RunLab::helperLog() const {
  return sandbox_ ? testsupport::readText(QString::fromStdString(sandbox_->path("helper.log"))) : QString();
}

}  // namespace e2e
