/*
 * Builds a small internet out of network namespaces, runs real servers in it, and drives the core
 * there as a child process. The NetLab constructor works in a fixed order: namespaces, links,
 * addresses, resolver file, servers, fake tool state, then a wait until a fetch gets through.
 * CoreDriver holds a reference to its lab, which must therefore outlive it, and talks to its
 * process in lock step, one written line for one answer line. Results from the servers come back
 * through files in the lab's temporary folder, which the helpers read afresh at each look.
 */
#include "netlab.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <unistd.h>

namespace coretest {
namespace {

// The process id keeps test programs running side by side apart: with id 4321 the client namespace
// is "pvk4321c". Two labs alive in one process would get the same names.
QString nameFor(char role) {
  return QStringLiteral("pvk%1%2").arg(getpid()).arg(QChar::fromLatin1(role));
}

}  // namespace

// Gives the first obstacle found, cheap checks before the one that starts a program. An empty text
// means no obstacle, and SKIP_WITHOUT_NAMESPACES turns any other into a skip.
QString NetLab::unavailableReason() {
  if (geteuid() != 0) return QStringLiteral("needs root (network namespaces)");
  if (!QFile::exists(QStringLiteral("/dev/net/tun"))) return QStringLiteral("no /dev/net/tun");
  QProcess p;
  p.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("list")});
  // The wait also fails when `ip` could not be started, so a missing program ends here like a
  // hanging or failing one.
  if (!p.waitForFinished(5000) || p.exitCode() != 0)
    return QStringLiteral("ip netns is not usable");
  return {};
}

NetLab::NetLab(const QStringList& hiveArgs)
    : client(nameFor('c')), node(nameFor('n')), internet(nameFor('i')) {
  for (const auto& ns : {client, node, internet}) {
    // A leftover namespace of the same name would make the add below fail. Usually there is none,
    // so the delete goes through run(), which lets a failure pass, and not through ip().
    run(QString(), QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("del"), ns});
    ip(QString(), {QStringLiteral("netns"), QStringLiteral("add"), ns});
    ip(ns, {"link", "set", "lo", "up"});
    // Link-local IPv6 addresses would appear at their own pace and blur the comparisons.
    run(ns, QStringLiteral("sysctl"), {"-qw", "net.ipv6.conf.default.addr_gen_mode=1"});
  }
  // The peer end is created directly inside the internet namespace, so one command joins the two
  // namespaces.
  ip(client, {"link", "add", "c0", "type", "veth", "peer", "name", "i0", "netns", internet});
  ip(node, {"link", "add", "n0", "type", "veth", "peer", "name", "i1", "netns", internet});
  ip(client, {"addr", "add", "192.0.2.2/24", "dev", "c0"});
  ip(client, {"link", "set", "c0", "up"});
  // The kernel takes a gateway only when it is reachable over a link that is up, so this has to
  // follow the address and the "up" of c0.
  ip(client, {"route", "add", "default", "via", "192.0.2.1"});
  ip(internet, {"addr", "add", "192.0.2.1/24", "dev", "i0"});
  ip(internet, {"link", "set", "i0", "up"});
  ip(internet, {"addr", "add", "198.51.100.1/24", "dev", "i1"});
  ip(internet, {"link", "set", "i1", "up"});
  ip(node, {"addr", "add", "198.51.100.2/24", "dev", "n0"});
  ip(node, {"link", "set", "n0", "up"});
  ip(node, {"route", "add", "default", "via", "198.51.100.1"});
  // As /32 addresses on the loopback device they belong to the internet namespace itself. The
  // client and the node reach them through their default routes, without further links.
  for (const char* a : {"203.0.113.10", "203.0.113.11", "203.0.113.12", "203.0.113.53"})
    ip(internet, {"addr", "add", QString::fromLatin1(a) + "/32", "dev", "lo"});
  // Without forwarding this namespace would still answer for its own addresses but pass nothing
  // between client and node.
  run(internet, QStringLiteral("sysctl"), {"-qw", "net.ipv4.ip_forward=1"});

  // The client's own resolver (for its direct lookups): `ip netns exec` mounts this file over
  // /etc/resolv.conf for processes of this namespace only.
  QDir().mkpath(QStringLiteral("/etc/netns/") + client);
  QFile conf(QStringLiteral("/etc/netns/%1/resolv.conf").arg(client));
  if (conf.open(QIODevice::WriteOnly)) {
    conf.write("nameserver 203.0.113.53\n");
    // This folder lies outside the temporary one, which removes itself, so the destructor has to
    // be told to delete it.
    resolvConf_ = true;
  }

  start(internet, QStringLiteral(PLENVIK_NETLAB),
        {"web", "--listen", "0.0.0.0", "--port", "80", "--log", path("web.log")});
  start(
      internet, QStringLiteral(PLENVIK_NETLAB),
      {"dns", "--listen", "203.0.113.53", "--record", "white.test=203.0.113.10", "--record",
       "black.test=203.0.113.11", "--record", "other.test=203.0.113.12", "--log", path("dns.log")});
  QFile tokens(path("tokens"));
  tokens.open(QIODevice::WriteOnly);
  // The pair of user and token must match the "UID" and "Token" options that connectTo() sends.
  // The file is closed before the node server starts, so its content is on disk by then.
  tokens.write(QByteArray("# uid token\nuser-1 ") + kToken + "\n");
  tokens.close();
  // No port is passed here; connectTo() reads the one to use from hive.port.
  start(node, QStringLiteral(PLENVIK_HIVE),
        QStringList{"--host", "node1.test", "--ca-cert", PLENVIK_TEST_PKI "/ca.pem", "--ca-key",
                    PLENVIK_TEST_PKI "/ca.key", "--tokens", path("tokens"), "--dns", "203.0.113.53",
                    "--tun", "hive0", "--linkup-limit", "0", "--log", path("hive.log"), "--ready",
                    path("hive.port")} +
            hiveArgs);

  QDir().mkpath(toolState());
  QFile services(toolState() + "/services");
  services.open(QIODevice::WriteOnly);
  // The asterisk marks a disabled service, as in the real tool's list. It has a DNS server of its
  // own in dns.tsv, so a change made to it by mistake would show.
  services.write("Wired Ethernet\n*Disabled Wi-Fi\n");
  services.close();
  QFile dns(toolState() + "/dns.tsv");
  dns.open(QIODevice::WriteOnly);
  dns.write("Wired Ethernet\t203.0.113.53\nDisabled Wi-Fi\t192.0.2.99\n");
  dns.close();

  // Ready when the web server answers and the node listens.
  QDeadlineTimer deadline(10000);
  bool ready = false;
  // The fetch proves the client's link, route and web server together, and hive.port stands for
  // the node. The deadline is looked at between tries, so the wait can overrun 10 s by one fetch.
  while (!deadline.hasExpired() && !ready) {
    int code = -1;
    const QString out = run(client, QStringLiteral(PLENVIK_NETLAB),
                            {"fetch", "http://203.0.113.10/", "--timeout", "1"}, &code);
    ready = code == 0 && QFile::exists(path("hive.port"));
    if (!ready) QThread::msleep(20);
  }
  // A fatal assertion cannot be used in a constructor, so the failure is recorded and construction
  // completes.
  EXPECT_TRUE(ready) << "the lab's servers did not start";
}

NetLab::~NetLab() {
  // Each process gets 3 s to end by itself before it is killed. The processes go before the
  // namespaces because a namespace lives on, even without its name, while a process is in it.
  for (auto& p : processes_) {
    p->terminate();
    if (!p->waitForFinished(3000)) {
      p->kill();
      p->waitForFinished(3000);
    }
  }
  processes_.clear();
  // Deleting a namespace takes its veth ends along, and with them their peers, so the links need
  // no removal of their own.
  for (const auto& ns : {client, node, internet})
    run(QString(), QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("del"), ns});
  if (resolvConf_) QDir(QStringLiteral("/etc/netns/") + client).removeRecursively();
}

QString NetLab::run(const QString& ns, const QString& program, const QStringList& args,
                    int* exitCode, int timeoutMs) const {
  QProcess p;
  p.setProcessEnvironment(coreEnvironment());
  if (ns.isEmpty())
    p.start(program, args);
  else
    p.start(QStringLiteral("ip"), QStringList{"netns", "exec", ns, program} + args);
  if (!p.waitForFinished(timeoutMs)) {
    p.kill();
    p.waitForFinished();
  }
  // A program that crashed or was killed at the timeout has no exit code of its own and reports
  // -1, which no normal exit gives.
  if (exitCode) *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  return QString::fromUtf8(p.readAllStandardOutput());
}

void NetLab::ip(const QString& ns, const QStringList& args) const {
  int code = -1;
  // For a namespace this becomes, for example, "ip -n pvk4321c link set lo up". The netns commands
  // themselves pass an empty name and run outside the lab.
  run(QString(), QStringLiteral("ip"), ns.isEmpty() ? args : QStringList{"-n", ns} + args, &code);
  // The assertion returns from this method only; the caller goes on with its next step.
  ASSERT_EQ(code, 0) << "ip " << args.join(' ').toStdString();
}

QProcess* NetLab::start(const QString& ns, const QString& program, const QStringList& args) {
  // The lab owns the process. Since it is held by pointer, the address returned stays valid while
  // the vector grows, until the lab is destroyed.
  auto p = std::make_unique<QProcess>();
  p->setProcessEnvironment(coreEnvironment());
  p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // Nobody reads the output of these servers; a pipe left unread could fill up and block them.
  p->setStandardOutputFile(QProcess::nullDevice());
  p->start(QStringLiteral("ip"), QStringList{"netns", "exec", ns, program} + args);
  p->waitForStarted();
  processes_.push_back(std::move(p));
  return processes_.back().get();
}

QString NetLab::clientNetworkState() const {
  QStringList lines;
  // "table all" includes routes outside the main table, and "-o" puts each link or address on one
  // line, so the filter below drops whole records.
  for (const QStringList& args : {QStringList{"route", "show", "table", "all"},
                                  QStringList{"-6", "route", "show", "table", "all"},
                                  QStringList{"-o", "link"}, QStringList{"-o", "addr"}}) {
    QProcess p;
    p.start(QStringLiteral("ip"), QStringList{"-n", client} + args);
    p.waitForFinished(5000);
    for (const QString& l :
         QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
      if (!l.contains(QStringLiteral("fe80::")) && !l.contains(QStringLiteral("ff00::")))
        lines << l.trimmed();
  }
  return lines.join('\n');
}

QStringList NetLab::logLines(const QString& file) const {
  QFile f(path(file));
  // A file not created yet counts as empty, which lets callers poll before the server has written
  // anything.
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

QProcessEnvironment NetLab::coreEnvironment() const {
  // run(), start() and CoreDriver all take this environment, so the fake tools they lead to share
  // one state.
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("PLENVIK_FAKE_NETTOOL_STATE"), toolState());
  env.insert(QStringLiteral("PLENVIK_FAKE_PROXY_STATE"), proxyState());
  return env;
}

bool waitForLogLine(const NetLab& lab, const QString& file, const QStringList& parts,
                    int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  // The whole file is read again on each try, so lines from before the call match too. The log is
  // looked at once even with a timeout of 0.
  for (;;) {
    for (const QString& line : lab.logLines(file)) {
      bool all = true;
      for (const QString& p : parts) all = all && line.contains(p);
      if (all) return true;
    }
    if (deadline.hasExpired()) return false;
    QThread::msleep(10);
  }
}

CoreDriver::CoreDriver(NetLab& lab, const QJsonObject& settings)
    : lab_(lab), errorFile_(lab.path(QStringLiteral("core-%1.log").arg(quintptr(this)))) {
  auto env = lab.coreEnvironment();
  if (!settings.isEmpty()) {
    QFile base(QStringLiteral(PLENVIK_CORE_TEST_SETTINGS_FILE));
    base.open(QIODevice::ReadOnly);
    QJsonObject merged = QJsonDocument::fromJson(base.readAll()).object();
    // The overlay works on top-level members: a given key replaces the whole value of the base
    // file.
    for (auto it = settings.begin(); it != settings.end(); ++it) merged[it.key()] = it.value();
    const QString file = lab.path(QStringLiteral("core-settings-%1.json").arg(quintptr(this)));
    // Leaving this block closes the file, so it is complete before the core starts.
    QFile out(file);
    out.open(QIODevice::WriteOnly);
    out.write(QJsonDocument(merged).toJson());
    env.insert(QStringLiteral("PLENVIK_TEST_CORE_SETTINGS"), file);
  }
  process_.setProcessEnvironment(env);
  process_.setStandardErrorFile(errorFile_, QIODevice::Append);
  process_.start(QStringLiteral("ip"),
                 {"netns", "exec", lab.client, PLENVIK_CORE_RUN, PLENVIK_CORE_TEST_LIB});
  EXPECT_TRUE(process_.waitForStarted(5000));
  send(QStringLiteral("init\tPlenvik\tTest Mac\tApple\tMacBookPro18,3\t14.5"));
  send(QStringLiteral("loop"));
}

CoreDriver::~CoreDriver() {
  // End of input ends the command loop of plenvik-core-run, which then calls TunnelClose and
  // exits. A core that hangs in its close shows up here.
  process_.closeWriteChannel();
  if (!process_.waitForFinished(15000)) {
    ADD_FAILURE() << "the core did not end after TunnelClose";
    process_.kill();
    process_.waitForFinished();
  }
}

QString CoreDriver::send(const QString& line, int timeoutMs) {
  process_.write((line + "\n").toUtf8());
  QDeadlineTimer deadline(timeoutMs);
  // Arriving bytes may be half a line, so the loop waits until a full one is there. After a failed
  // wait it looks once more before giving up.
  while (!process_.canReadLine()) {
    if (deadline.hasExpired() ||
        !process_.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())))) {
      if (!process_.canReadLine()) {
        ADD_FAILURE() << "no answer to " << line.toStdString();
        return {};
      }
    }
  }
  const QString answer = QString::fromUtf8(process_.readLine()).trimmed();
  // Trimming turns the answer "= " for an empty value into "=", hence the second case. "= off"
  // gives "off", while "ok" and "unknown" come back as they are.
  return answer.startsWith(QStringLiteral("= ")) ? answer.mid(2)
         : answer == QStringLiteral("=")         ? QString()
                                                 : answer;
}

QString CoreDriver::settledState(const QString& expected) {
  QDeadlineTimer deadline(10000);
  QString state = property("state");
  while (state != expected && !deadline.hasExpired()) {
    QThread::msleep(20);
    state = property("state");
  }
  return state;
}

void CoreDriver::connectTo(const QString& token) {
  option("HiveIP", "198.51.100.2");
  option("Hive", "node1.test");
  // The first line of the file holds the port. A missing file gives an empty option, not a failure
  // here.
  option("HivePort", QString::fromUtf8(lab_.logLines("hive.port").value(0).toUtf8()).trimmed());
  option("App", "plenvik");
  option("Token", token);
  option("UID", "user-1");
  option("Device", "device-1");
  option("Version", "1.0.0");
  option("DNSServer", "203.0.113.53");
  option("LinkupLimit", "0");
}

QString CoreDriver::errors() const {
  QFile f(errorFile_);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

qint64 CoreDriver::residentKiB() const {
  QFile f(QStringLiteral("/proc/%1/status").arg(process_.processId()));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  // From "VmRSS:   20480 kB" the label's six characters are cut off and the first field, 20480, is
  // kept. Without such a line the result is -1.
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  return -1;
}

namespace {

// Absent members become 0 or empty, so output that is not JSON yields status 0. Nested answers of
// parallel requests are read by recursion.
Fetch fromJson(const QJsonObject& j) {
  Fetch f;
  f.status = j.value("status").toInt();
  f.bytes = qint64(j.value("bytes").toDouble());
  f.body = j.value("body").toString();
  f.error = j.value("error").toString();
  f.sha256 = j.value("sha256").toString();
  for (const auto& e : j.value("each").toArray()) f.each.push_back(fromJson(e.toObject()));
  return f;
}

}  // namespace

Fetch parseFetch(const QByteArray& json) {
  return fromJson(QJsonDocument::fromJson(json).object());
}

// The process gets 20 s more than the fetch itself, 30 s by default, so a slow request can report
// its own error before it is killed.
Fetch fetch(const NetLab& lab, const QString& url, const QStringList& how, int timeoutS) {
  int code = -1;
  const QString out =
      lab.run(lab.client, QStringLiteral(PLENVIK_NETLAB),
              QStringList{"fetch", url, "--timeout", QString::number(timeoutS)} + how, &code,
              (timeoutS + 20) * 1000);
  return parseFetch(out.toUtf8());
}

}  // namespace coretest
