#pragma once
// The whole local arrangement for a real connect, in network namespaces: the network lab
// (client, node and internet namespaces; the node server in the node one, a web server at
// 203.0.113.10), this process moved into the client namespace, the development backend
// started there with its catalogue pointed at the lab's node, and the real helper in its
// root-owned sandbox (the test build of the core, the fake network tool), started on demand by
// the spawner. Writes Plenvik's configuration for it. Used by the end-to-end test and by
// plenvik-runlab (scripts/run as root). Needs root; everything goes again when it is destroyed.

#include "helper_fixture.h"
#include "netlab.h"

#include "platform/servicemanagement/spawner.h"

#include <QString>

#include <memory>

namespace e2e {

class RunLab {
 public:
  // Empty when root and network namespaces are available; otherwise why not.
  static QString unavailableReason() { return coretest::NetLab::unavailableReason(); }

  RunLab() = default;
  ~RunLab();
  RunLab(const RunLab&) = delete;
  RunLab& operator=(const RunLab&) = delete;

  // Builds everything under `workDir` (the stack in workDir/stack) and writes Plenvik's
  // configuration to `configPath` with the automation socket `automationSocket`. Empty on
  // success, otherwise what failed (what was built so far is removed by the destructor).
  QString start(const QString& workDir, const QString& configPath, const QString& automationSocket);

  coretest::NetLab& lab() { return *lab_; }
  QString stackDir() const { return stackDir_; }
  QString controlUrl() const { return controlUrl_; }
  QString helperLog() const;

 private:
  QString stackDir_, controlUrl_;
  std::unique_ptr<coretest::NetLab> lab_;
  std::unique_ptr<helpertest::Sandbox> sandbox_;
  std::unique_ptr<platform::servicemanagement::Spawner> spawner_;
  int ownNamespace_ = -1;
  bool entered_ = false;
  bool stackStarted_ = false;
};

}  // namespace e2e
