#pragma once
// The whole local arrangement for a real connect, in one of two forms.
//
// In network namespaces (root): the network lab (client, node and internet namespaces; the
// node server in the node one, a web server at 203.0.113.10), this process moved into the
// client namespace, the development backend started there with its catalogue pointed at the
// lab's node, and the real helper in its root-owned sandbox (the test build of the core, the
// fake network tool), started on demand by the spawner.
//
// As the user (no root needed): the node server and a web server on loopback, the development
// backend with its catalogue pointed at that node, and the real helper run by this user in a
// sandbox of this user's; Plenvik trusts that helper ("helper.user_mode") and connects in proxy
// mode (the core's HTTP and SOCKS proxies on loopback; the test build's system-proxy command
// is a stand-in that only writes a file). Nothing of the machine's routes, DNS or proxy
// settings changes.
//
// Writes Plenvik's configuration for it. Used by the end-to-end tests and by plenvik-runlab
// (scripts/run). Everything goes again when it is destroyed.

#include "helper_fixture.h"
#include "netlab.h"

#include "platform/servicemanagement/spawner.h"

#include <QProcess>
#include <QString>

#include <memory>

namespace e2e {

class RunLab {
 public:
  enum class Mode { Namespaces, User };

  // Empty when root and network namespaces are available; otherwise why not.
  static QString unavailableReason() { return coretest::NetLab::unavailableReason(); }

  RunLab() = default;
  ~RunLab();
  RunLab(const RunLab&) = delete;
  RunLab& operator=(const RunLab&) = delete;

  // Builds everything under `workDir` (the stack in workDir/stack) and writes Plenvik's
  // configuration to `configPath` with the automation socket `automationSocket`. Empty on
  // success, otherwise what failed (what was built so far is removed by the destructor).
  QString start(const QString& workDir, const QString& configPath, const QString& automationSocket,
                Mode mode = Mode::Namespaces);

  Mode mode() const { return mode_; }
  // Namespaces only.
  coretest::NetLab& lab() { return *lab_; }
  // User mode only: the web server's page that answers the caller's address, the node server's
  // and the web server's logs, and the stand-in system-proxy setting ("none" while unset).
  QString webUrl() const { return webUrl_; }
  QString nodeLog() const;
  QString webLog() const;
  QString systemProxyState() const;
  QString stackDir() const { return stackDir_; }
  QString controlUrl() const { return controlUrl_; }
  QString helperLog() const;
  // The helper the spawner started (-1 while none runs), and its end without any clean-up.
  pid_t helperPid() const;
  void killHelper();

 private:
  QString startStack(const QString& workDir, const QString& nodeAddress, const QString& nodePort);
  QString startInNamespaces(const QString& workDir);
  QString startOnLoopback(const QString& workDir);
  QString startHelper(const std::string& environment);
  QString writeClientConfig(const QString& configPath, const QString& automationSocket);

  Mode mode_ = Mode::Namespaces;
  QString stackDir_, controlUrl_, workDir_, webUrl_;
  std::unique_ptr<QProcess> node_, web_;
  std::unique_ptr<coretest::NetLab> lab_;
  std::unique_ptr<helpertest::Sandbox> sandbox_;
  std::unique_ptr<platform::servicemanagement::Spawner> spawner_;
  int ownNamespace_ = -1;
  bool entered_ = false;
  bool stackStarted_ = false;
};

}  // namespace e2e
