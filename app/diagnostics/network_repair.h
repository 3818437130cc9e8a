#pragma once
// The network repair: the tunnel goes down and, on the privileged-helper back end, the helper
// resets the system DNS ("repair_network"); then the chosen backend host is probed until it
// answers (ten attempts a second apart, then a host resolution), the tunnel comes back when it
// was up, and the outcome is shown. Offered by the menus' "repairNetwork" (with its prompt)
// and by the host-failure dialog (quiet), through the shell's NetworkRepairService.
//
// Only a ping answer that carries "mark" counts as reached: a time-out, a TLS failure or a 5xx
// is retried as a connection error is, so a repair never reports success while the backend is
// not there.

#include "app/shell/shell_services.h"

#include <QObject>
#include <QPointer>

#include <functional>

#include <qcoro/qcorotask.h>

namespace app {

class DiagnosticsNetworkRepair final : public NetworkRepairService {
 public:
  static constexpr int kAttempts = 10;

  QCoro::Task<> showRepairNetworkDialog(QPointer<QObject> context) override;
  QCoro::Task<bool> repairNetwork(QPointer<QObject> context, bool quiet) override;
};

// The steps of one run, for tests.
// 1 reached, 0 not reached (retry), -1 the starting view is gone.
QCoro::Task<int> repairAttempt(QPointer<QObject> context, bool tunnelWasUp);
// Takes the tunnel down (without telling listeners) and, on the helper back end, asks for the
// DNS reset; whether the tunnel was up.
QCoro::Task<bool> resetTunnelForRepair();
// The outcome dialog: the accent-coloured success icon and title, or the notice icon with the
// yellow failure title.
void showRepairResultDialog(bool success);

}  // namespace app
