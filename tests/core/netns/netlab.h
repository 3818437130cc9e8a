// A small internet of network namespaces for the tests of the real core:
//
//   client (192.0.2.2/24) ── internet (192.0.2.1, 198.51.100.1; web and DNS on 203.0.113.0/24) ──
//   node (198.51.100.2)
//
// The internet namespace routes between the two and holds a web server (203.0.113.10, .11,
// .12 answer to white.test, black.test and other.test) and a DNS server (203.0.113.53). The
// node namespace runs the node server with its tunnel device and NAT. Nothing leaves these
// namespaces: the internet namespace has no route anywhere else. Everything is removed again
// when the lab is destroyed.
#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

// Skips a test where the lab cannot be built (no root, no namespaces).
#define SKIP_WITHOUT_NAMESPACES()                              \
  do {                                                         \
    const QString why = coretest::NetLab::unavailableReason(); \
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();     \
  } while (0)

namespace coretest {

inline const char* kWeb = "203.0.113.10";
inline const char* kDns = "203.0.113.53";       // the internet's one DNS server
inline const char* kNodeSeen = "198.51.100.2";  // where traffic through the node comes from
inline const char* kClientSeen = "192.0.2.2";   // where direct traffic comes from
inline const char* kToken = "token-of-the-test-user";

class NetLab {
 public:
  // Root and namespaces available; otherwise the tests skip.
  static QString unavailableReason();

  // `hiveArgs`: more arguments for the node server (for example "--no-offload").
  explicit NetLab(const QStringList& hiveArgs = {});
  ~NetLab();

  QString client, node, internet;
  QString dir() const { return dir_.path(); }
  QString path(const QString& name) const { return dir_.filePath(name); }

  // Runs a program in a namespace and waits for it; its standard output (and exit code).
  QString run(const QString& ns, const QString& program, const QStringList& args,
              int* exitCode = nullptr, int timeoutMs = 30000) const;
  // `ip` in a namespace; fails the test when it fails.
  void ip(const QString& ns, const QStringList& args) const;
  // Starts a long-running program in a namespace; it is ended with the lab.
  QProcess* start(const QString& ns, const QString& program, const QStringList& args);

  // The client's routes, links and addresses, for comparing before and after.
  QString clientNetworkState() const;
  // Lines of a log file (the web server's: "peer host path"; the DNS server's: "peer name type").
  QStringList logLines(const QString& file) const;

  // The fake network tool's state folder and the fake proxy command's file, as the core's
  // processes see them through their environment.
  QString toolState() const { return path("nettool"); }
  QString proxyState() const { return path("system-proxy"); }
  QProcessEnvironment coreEnvironment() const;

 private:
  QTemporaryDir dir_;
  std::vector<std::unique_ptr<QProcess>> processes_;
  bool resolvConf_ = false;
};

// plenvik-core-run in the client namespace with the test build of libcore.
class CoreDriver {
 public:
  // `settings`: members laid over the test settings of the core (a file of the lab's).
  explicit CoreDriver(NetLab& lab, const QJsonObject& settings = {});
  // The core's process, for its memory.
  qint64 pid() const { return process_.processId(); }
  // Resident memory of the core in KiB.
  qint64 residentKiB() const;
  ~CoreDriver();
  // Sends one command and waits for its answer line; the text after "= " for a value.
  QString send(const QString& line, int timeoutMs = 20000);
  void option(const QString& key, const QString& value) {
    send(QStringLiteral("opt\t") + key + "\t" + value);
  }
  QString property(const QString& key) { return send(QStringLiteral("prop\t") + key); }
  // Proxy mode returns from its start at once and opens the node sessions behind it: the state
  // passes "connecting" (and, while the node is not listening yet, a failed try) first. Polls
  // until the state is `expected` or 10 s passed, and gives the last state seen.
  QString settledState(const QString& expected);
  // The standard options of a session with the test node, before a start.
  void connectTo(const QString& token = QString::fromLatin1(kToken));
  QString errors() const;

 private:
  NetLab& lab_;
  QProcess process_;
  QString errorFile_;
};

// plenvik-netlab fetch in the client namespace; the parsed JSON answer (with --parallel, each
// request's answer in `each`).
struct Fetch {
  int status = 0;
  qint64 bytes = 0;
  QString body, error, sha256;
  std::vector<Fetch> each;
};
Fetch fetch(const NetLab& lab, const QString& url, const QStringList& how = {}, int timeoutS = 10);
Fetch parseFetch(const QByteArray& json);

// Waits (with a deadline) for a log line that contains every one of `parts`.
bool waitForLogLine(const NetLab& lab, const QString& file, const QStringList& parts,
                    int timeoutMs = 5000);

}  // namespace coretest
