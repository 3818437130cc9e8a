/*
 * Runs one server process per eligible node and steers it through files in the node folder.
 * start() issues a certificate, writes the key and probe files and launches the process, then
 * waits for the port file that shows the server listens. setDown() and reset() go through the same
 * launch and wait, so a node's files and port carry over from one process to the next. start()
 * also sets the folder and program path that the later calls rely on.
 */
#include "node_fleet.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>

#include <sys/prctl.h>

#include <csignal>

namespace devstack {

// Outlives its process: each launch replaces the process, and it is null while the node is down.
struct NodeFleet::Node {
  QString id;
  QString host;
  QString listen;
  QStringList limits;  // further arguments: --linkup-limit, --linkdown-limit
  Json probe;          // the configured probe file content (null: none)
  // 0 leaves the choice to the server; once it listens, this holds the port it wrote, and a later
  // launch passes that one again.
  quint16 port = 0;
  bool down = false;
  std::unique_ptr<QProcess> process;

  QString file(const QString& dir, const char* suffix) const {
    return QDir(dir).filePath(id + QLatin1String(suffix));
  }
};

namespace {

// QSaveFile puts the file in place only on commit, so a server that reads its probe file during an
// update finds the old or the new content whole.
bool writeFile(const QString& path, const QByteArray& bytes, bool secret, QString* error) {
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit()) {
    if (error) *error = QStringLiteral("cannot write %1").arg(path);
    return false;
  }
  if (secret) QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  return true;
}

QByteArray tail(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray all = f.readAll();
  return all.right(2000);
}

// A node runs a server when it can be reached at all: an address, a host name, and neither
// disabled nor offline, unless its "devstack" member says otherwise.
bool runsServer(const Json& node) {
  if (!node.is_object() || textOf(node, "id").isEmpty() || textOf(node, "host").isEmpty() ||
      textOf(node, "ip").isEmpty())
    return false;
  const Json own = node.value("devstack", Json::object());
  // This member overrules "disable" and "status" both ways, but not a missing id, host or ip,
  // which the check above has already turned away.
  if (own.is_object() && own.contains("hive")) return own.value("hive", false);
  return textOf(node, "disable") != QLatin1String("true") &&
         textOf(node, "status") != QLatin1String("offline");
}

}  // namespace

NodeFleet::NodeFleet(QObject* parent) : QObject(parent) {}

NodeFleet::~NodeFleet() {
  for (auto& n : nodes_) stop(*n);
}

bool NodeFleet::start(const Json& nodes, const TlsMaterial& tls, const QString& dir,
                      const QString& program, QString* error) {
  dir_ = dir;
  program_ = program;
  if (!nodes.is_array()) return true;
  for (const Json& item : nodes) {
    if (!runsServer(item)) continue;
    auto node = std::make_unique<Node>();
    node->id = textOf(item, "id");
    node->host = textOf(item, "host");
    const Json own = item.value("devstack", Json::object());
    node->listen = textOf(own, "listen", textOf(item, "ip"));
    for (const char* limit : {"linkup_limit", "linkdown_limit"})
      if (own.contains(limit))
        node->limits << QStringLiteral("--") +
                            QString::fromLatin1(limit).replace(QLatin1Char('_'), QLatin1Char('-'))
                     << textOf(own, limit);
    node->probe = own.value("probe", Json());
    // The id names the node's files, so a second node with the same id would overwrite the first
    // one's certificate, key and port file.
    if (find(node->id)) {
      if (error) *error = QStringLiteral("node %1: the id is used twice").arg(node->id);
      return false;
    }
    // The files come before launch(), which passes their paths to the server. A failure returns at
    // once; servers launched earlier run on until the destructor stops them.
    auto issued = issueServerCertificate(tls, node->host, {node->listen}, {node->host}, 30, error);
    if (!issued || !writeFile(node->file(dir_, ".crt"), issued->certificatePem, false, error) ||
        !writeFile(node->file(dir_, ".key"), issued->keyPem, true, error) ||
        !writeProbe(*node, node->probe, error) || !launch(*node, error))
      return false;
    nodes_.push_back(std::move(node));
  }
  // Waiting only after every launch lets the servers start side by side.
  for (auto& n : nodes_)
    if (!waitUntilListening(*n, error)) return false;
  return true;
}

bool NodeFleet::writeProbe(const Node& node, const Json& probe, QString* error) const {
  // Null becomes {}, so the file named by --probe exists even when nothing is configured.
  const Json content = probe.is_object() ? probe : Json::object();
  return writeFile(node.file(dir_, ".probe.json"), QByteArray::fromStdString(content.dump()) + '\n',
                   false, error);
}

bool NodeFleet::launch(Node& node, QString* error) {
  const QString ready = node.file(dir_, ".port");
  // A port file left by an earlier process would make waitUntilListening() return before the new
  // server listens.
  QFile::remove(ready);
  QStringList args = {QStringLiteral("--host"), node.host, QStringLiteral("--cert"),
                      node.file(dir_, ".crt"), QStringLiteral("--key"), node.file(dir_, ".key"),
                      QStringLiteral("--listen"), node.listen, QStringLiteral("--port"),
                      QString::number(node.port), QStringLiteral("--tokens"),
                      QDir(dir_).filePath(QStringLiteral("tokens")), QStringLiteral("--probe"),
                      node.file(dir_, ".probe.json"), QStringLiteral("--ready"), ready,
                      QStringLiteral("--log"), node.file(dir_, ".log"),
                      // The stand-in internet of the stack is on loopback.
                      QStringLiteral("--allow-loopback")};
  args << node.limits;
  node.process = std::make_unique<QProcess>();
  node.process->setProgram(program_);
  node.process->setArguments(args);
  node.process->setProcessEnvironment(QProcessEnvironment());
  node.process->setStandardOutputFile(QProcess::nullDevice());
  // Appending keeps the output of earlier processes; waitUntilListening() quotes the end of this
  // log when the server ends too soon.
  node.process->setStandardErrorFile(node.file(dir_, ".log"), QIODevice::Append);
  // The node ends with the backend, even when the backend is killed.
  node.process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
  node.process->start();
  if (!node.process->waitForStarted(5000)) {
    if (error)
      *error = QStringLiteral("node %1: %2 does not start: %3")
                   .arg(node.id, program_, node.process->errorString());
    return false;
  }
  return true;
}

bool NodeFleet::waitUntilListening(Node& node, QString* error) {
  const QString ready = node.file(dir_, ".port");
  const QDeadlineTimer deadline(15000);
  for (;;) {
    QFile f(ready);
    if (f.open(QIODevice::ReadOnly)) {
      bool ok = false;
      const uint port = f.readAll().trimmed().toUInt(&ok);
      // Content that is not a number from 1 to 65535, such as a still empty file, counts as not
      // ready and is read again on the next round.
      if (ok && port > 0 && port < 65536) {
        node.port = static_cast<quint16>(port);
        return true;
      }
    }
    // The wait for the file is also the check that the server is still running.
    if (node.process->waitForFinished(20) || node.process->state() == QProcess::NotRunning) {
      if (error)
        *error = QStringLiteral("node %1 ended before it listened:\n%2")
                     .arg(node.id, QString::fromUtf8(tail(node.file(dir_, ".log"))));
      return false;
    }
    if (deadline.hasExpired()) {
      if (error) *error = QStringLiteral("node %1 does not listen within 15 s").arg(node.id);
      return false;
    }
  }
}

// Allows 3 s for an orderly end, then kills and waits up to 1 s more. Without a process it does
// nothing, so the destructor can call it for a node that is down.
void NodeFleet::stop(Node& node) {
  if (!node.process) return;
  if (node.process->state() != QProcess::NotRunning) {
    node.process->terminate();
    if (!node.process->waitForFinished(3000)) {
      node.process->kill();
      node.process->waitForFinished(1000);
    }
  }
  node.process.reset();
}

NodeFleet::Node* NodeFleet::find(const QString& id) const {
  for (const auto& n : nodes_)
    if (n->id == id) return n.get();
  return nullptr;
}

bool NodeFleet::has(const QString& id) const { return find(id) != nullptr; }

QHash<QString, quint16> NodeFleet::ports() const {
  QHash<QString, quint16> out;
  for (const auto& n : nodes_) out.insert(n->id, n->port);
  return out;
}

bool NodeFleet::setDown(const QString& id, bool down, QString* error) {
  Node* node = find(id);
  if (!node) {
    if (error) *error = QStringLiteral("no node server %1").arg(id);
    return false;
  }
  // A node already in the wanted state is left alone, so reset() can call this for every node
  // without restarting those that are up.
  if (down == node->down) return true;
  node->down = down;
  if (down) {
    stop(*node);
    return true;
  }
  return launch(*node, error) && waitUntilListening(*node, error);
}

bool NodeFleet::setProbe(const QString& id, const Json& probe, QString* error) {
  Node* node = find(id);
  if (!node) {
    if (error) *error = QStringLiteral("no node server %1").arg(id);
    return false;
  }
  if (!probe.is_null() && !probe.is_object()) {
    if (error) *error = QStringLiteral("probe must be an object or null");
    return false;
  }
  // Only the file changes; node->probe keeps the configured content for reset() to write back.
  return writeProbe(*node, probe, error);
}

void NodeFleet::reset() {
  for (auto& n : nodes_) {
    QString ignored;
    // The probe file comes first, so a server that setDown() starts finds the configured one.
    // Errors are dropped and the remaining nodes still get their turn.
    writeProbe(*n, n->probe, &ignored);
    setDown(n->id, false, &ignored);
  }
}

Json NodeFleet::describe() const {
  Json out = Json::array();
  for (const auto& n : nodes_) {
    // Read from disk because Node::probe does not follow setProbe(). A file that cannot be opened
    // or parsed is shown as null.
    QFile probe(n->file(dir_, ".probe.json"));
    Json current;
    if (probe.open(QIODevice::ReadOnly)) {
      const QByteArray b = probe.readAll();
      current = Json::parse(b.begin(), b.end(), nullptr, false);
    }
    out.push_back(Json{{"id", ss(n->id)},
                       {"host", ss(n->host)},
                       {"address", ss(n->listen)},
                       {"port", n->port},
                       {"pid", n->process ? n->process->processId() : 0},
                       {"down", n->down},
                       {"probe", current.is_discarded() ? Json() : current},
                       {"log", ss(n->file(dir_, ".log"))}});
  }
  return out;
}

}  // namespace devstack
