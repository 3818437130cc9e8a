#pragma once
// The host refresh and its dialogs and the privacy-policy consent. The host-failure dialog
// offers the network repair of the registered NetworkRepairService (diagnostics).
//
// A refresh forgets the chosen host, resolves one again and, once a host answers, reloads what
// depends on it (remote configuration, translations, the stored user and its status, nodes,
// owned plans). Visible refreshes show a busy indicator, a success or failure dialog and, when
// every host failed, the host-failure dialog; silent ones show nothing (except the consent
// dialog while the policy is not agreed).

#include "app/backend/host_choice.h"
#include "app/shell/shell_services.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace app {

// Where the platform's connectivity comes from: "none" when there is no connection, any
// other text (e.g. "ethernet", "wifi", "other") when there is one.
class ConnectivitySource {
 public:
  virtual ~ConnectivitySource() = default;
  virtual QCoro::Task<QString> check() = 0;
};
// The registered source, else the platform's (Qt's network information; "other" when it cannot
// tell).
ConnectivitySource& connectivitySource();
// The registered steps' wait (DeviceSteps, shell_services.h): checks the source above up to 10
// times, 2 seconds apart, until one reports a connection.
QCoro::Task<NetworkWait> waitForNetworkConnection();

// The privacy-policy consent.
bool isPrivacyPolicyAgreed();
// Shows the consent dialog on the root navigator; true when the user agreed.
QCoro::Task<bool> showPrivacyPolicyDialog(QString text);
QCoro::Task<> recordPrivacyConsent(bool answer);

// True while a refresh runs (set and tested without a wait between).
bool hostRefreshRunning();

// What the reload after a change of the backend host (or of the brand word) redoes.
struct HostReloadOptions {
  // The brand word before the change: when it differs now, the secure store's options are
  // registered again and the preference "app" follows (removed for "plenvik").
  QString brandBefore;
  // The preferences "hideRouteModeTip" and "hideDNSModeTip" go.
  bool resetTips = false;
  // A configuration that cannot be fetched from the new host fails the reload.
  bool raiseConfigFailure = false;
};
// Everything that depends on the chosen host, in order: the freshness marks cleared, the remote
// configuration, the secure store for a new brand, the translations, the stored user and its
// status (only "invalid token" or "invalid user" signs the user out; a network error keeps the
// user), the nodes, the owned plans. May throw.
QCoro::Task<> reloadHostDependents(HostReloadOptions options);

QCoro::Task<> refreshHubHosts(bool hostCheck = true,
                              std::optional<QString> extraMessage = std::nullopt,
                              bool silent = false);
QCoro::Task<> showHostGetFailed(std::vector<ProbeAnswer> failures,
                                std::optional<QString> extraMessage = std::nullopt,
                                bool waitForConnection = false);

// The host-failure dialog: the error image, the title "host_get_failed_title" in red, one line
// per message and one button ("repair_network" when repair is offered, else "retry_hosts_check"
// or "popup_dismiss"); completes with the dialog's answer.
QCoro::Task<QVariant> hostFailureDialog(QStringList messages, bool offerRepair);
QCoro::Task<> hostFailureDialogClosed(QVariant answer, bool offerRepair);
// The registered repair (NetworkRepairService): true when the chosen host answered again;
// false without one.
QCoro::Task<bool> runNetworkRepair(QPointer<QObject> context, bool quiet = false);
// Whether host failures of a network error offer the repair: on the helper back end, once a
// repair is registered.
bool networkRepairOffered();

}  // namespace app
