/*
 * Carries a repair from the prompt to the outcome dialog. resetTunnelForRepair reports whether the
 * tunnel was up, and repairNetwork hands that flag to each repairAttempt, which reconnects once
 * the backend host has answered. The attempts speak in numbers, 1, 0 or -1, which repairNetwork
 * turns into a retry, a host resolution or an early end. The host comes from the shared HostState,
 * so a resolution can change what the next attempt probes.
 */
#include "network_repair.h"

#include "diagnostics_logging.h"

#include "app/backend/api_errors.h"
#include "app/backend/host_choice.h"
#include "app/backend/host_state.h"
#include "app/connection/connection_service.h"
#include "app/core/analytics.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/core/vpn_channel.h"
#include "app/shell/dialogs.h"
#include "app/shell/router.h"
#include "app/shell/theme.h"
#include "platform/config/tunnel_carrier.h"

namespace app {

namespace {

QString trOrEmpty(const QString& key) {
  return service<LocaleModel>().translate(key, TranslationLookup{.defaultText = QString()});
}

std::shared_ptr<TunnelConnectionService> tunnel() { return TunnelConnectionService::instance(); }

bool onHelperBackEnd() { return platform::tunnelCarrier() == platform::TunnelCarrier::Helper; }

}  // namespace

QCoro::Task<bool> resetTunnelForRepair() {
  auto service = tunnel();
  // Read before the disconnect: afterwards the answer would be "down", and no attempt would bring
  // the tunnel back.
  const bool wasUp = service && service->tunnelUp();
  if (service) co_await service->disconnect(false);
  if (onHelperBackEnd()) {
    // A failing reset does not stop the repair: the probes tell whether the network works.
    const VpnAnswer answer = co_await invokeVpnMethod(QStringLiteral("repair_network"));
    if (!answer.ok())
      qCInfo(lcDiagnostics).noquote()
          << QStringLiteral("repair_network failed: ") + answer.errorCode;
  }
  co_return wasUp;
}

QCoro::Task<int> repairAttempt(QPointer<QObject> context, bool tunnelWasUp) {
  // Read afresh in each attempt, so that a host claimed by the resolution is the one probed. With
  // no host chosen nothing is sent and the attempt counts as 0.
  const QString host = service<HostState>().chosenHost;
  std::optional<ProbeAnswer> answer;
  if (!host.isEmpty()) answer = co_await probeDomain(host, {});
  // The view can go away during the probe, so it is checked after the wait and ahead of the
  // answer: -1 wins even over a good ping.
  if (!context) co_return -1;
  if (!answer || !answer->hasMark()) co_return 0;
  auto service = tunnel();
  // The second look at tunnelUp keeps a later attempt of the same run from connecting again. The 1
  // below speaks of the backend host only; the outcome of the connect is not looked at.
  if (tunnelWasUp && service && !service->tunnelUp()) {
    auto token = service->sendTokenToNative();
    auto node = service->applyNode();
    auto routing = service->applyRoutingMode();
    // The calls above have already started all three tasks, so they overlap; each is awaited here
    // because the connect must come after token, node and routing mode.
    co_await std::move(token);
    co_await std::move(node);
    co_await std::move(routing);
    co_await service->connect(true);
  }
  co_return 1;
}

void showRepairResultDialog(bool success) {
  AppDialogOptions o;
  if (success) {
    o.topWidget = kSuccessIconUrl;
    o.titleColour = AppTheme::current().mainColour();
    o.title = trOrEmpty(QStringLiteral("repair_network_success_title"));
    o.message = trOrEmpty(QStringLiteral("repair_network_succes_desc"));
  } else {
    o.topWidget = kNoticeIconUrl;
    o.titleColour = QColor::fromRgba(kNoticeYellow);
    o.title = trOrEmpty(QStringLiteral("repair_network_fail_title"));
    o.message = trOrEmpty(QStringLiteral("repair_network_fail_msg"));
  }
  openAppDialog(o);
}

QCoro::Task<> DiagnosticsNetworkRepair::showRepairNetworkDialog(QPointer<QObject> context) {
  LocaleModel& locale = service<LocaleModel>();
  AppDialogOptions o;
  o.title = locale.translateFirst(
      {QStringLiteral("repair_network_title"), QStringLiteral("repair_network")});
  o.message = trOrEmpty(QStringLiteral("repair_network_desc"));
  o.dismissLabel = locale.translate(QStringLiteral("repair_network"));
  const QVariant answer = co_await showAppDialog(o);
  // Only a real boolean true starts the repair. The type is checked first because toBool also
  // turns other values, such as most non-empty strings, into true.
  if (!(answer.typeId() == QMetaType::Bool && answer.toBool())) co_return;
  // The lambda captures nothing: its arguments are copied into the coroutine's frame, while
  // captures would be gone once this function has returned.
  auto run = [](DiagnosticsNetworkRepair* self, QPointer<QObject> context) -> QCoro::Task<> {
    co_await self->repairNetwork(context, false);
  };
  runGuarded(run(this, context));
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
    analytics->logEvent(QStringLiteral("repair_network"));
}

QCoro::Task<bool> DiagnosticsNetworkRepair::repairNetwork(QPointer<QObject> context, bool quiet) {
  // Guarded by a QPointer because the dialog belongs to the router and may be deleted during the
  // waits below.
  QPointer<LoadingDialog> busy = new LoadingDialog(&service<AppRouter>());
  busy->show(context);
  const bool tunnelWasUp = co_await resetTunnelForRepair();
  int result = 0;
  for (int i = 0; i < kAttempts; ++i) {
    // Pauses lie only between attempts: ten attempts make nine pauses, 9 s in all besides the
    // probes.
    if (i > 0) co_await sleepFor(Milliseconds(1000));
    result = co_await repairAttempt(context, tunnelWasUp);
    if (result != 0) break;
  }
  // Also taken after a 1 when the domains were never resolved; if that resolution then fails
  // without a claim, the 1 stands. A vanished view (-1) skips it.
  if (result != -1 && (result == 0 || !service<HostState>().domainsResolved)) {
    // The chosen host stayed silent: look for one again; a claimed host is tried at once.
    auto last = std::make_shared<int>(result);
    // The result is shared with the callback, which overwrites it at each claim; the last attempt
    // made decides.
    ResolvedCallback onClaim = [context, tunnelWasUp, last]() -> QCoro::Task<> {
      *last = co_await repairAttempt(context, tunnelWasUp);
    };
    HostOutcome outcome = HostOutcome::failed;
    try {
      outcome = co_await resolveDomains(onClaim);
    } catch (...) {
      qCInfo(lcDiagnostics) << "the host resolution of the repair failed";
    }
    if (outcome == HostOutcome::kept) *last = co_await repairAttempt(context, tunnelWasUp);
    result = *last;
  }
  if (busy) {
    busy->close();
    busy->deleteLater();
  }
  const bool success = result == 1;
  qCInfo(lcDiagnostics).noquote() << QStringLiteral("network repair: ") +
                                         (success ? QStringLiteral("reached")
                                                  : QStringLiteral("not reached"));
  // quiet holds back the failure dialog only; a success is shown in both cases.
  if (context && (success || !quiet)) showRepairResultDialog(success);
  co_return success;
}

}  // namespace app
