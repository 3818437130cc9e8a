#pragma once
// Host choice and failover: makes sure a backend host is in use. It probes the known hubs
// first and falls back through four more groups of candidates: the needle pages the backend
// named, the channel's built-in hubs, the built-in hubs and the built-in needle pages
// (settings "backend.channel_hub_hosts", "backend.hub_hosts", "backend.needle_pages"). After
// a good pass it sends the hub report and adopts the hub and needle lists of its answer (the
// report is trusted as the backend speaks it: its hosts are only used once they answer a
// probe, except the chosen host, which already did). When every group fails the failures
// reach the caller grouped by error code.

#include "host_state.h"

#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/models/enums.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace app {

using ResolvedCallback = std::function<QCoro::Task<>()>;
using FailuresCallback = std::function<void(std::vector<ProbeAnswer> failures)>;

// The built-in candidate lists (settings).
QStringList builtInHubHosts();
QStringList channelHubHosts(const QString& channel);
QStringList builtInNeedlePages();

QCoro::Task<HostOutcome> resolveDomains(ResolvedCallback onResolved,
                                        FailuresCallback onFailures = {}, bool pinned = false,
                                        std::optional<Milliseconds> throttle = std::nullopt);

// The hub report: the fields with the device facts; the answer's data, or a failure.
QCoro::Task<Json> reportHubs(Json fields);
void reportDomainGroupFailure(const QStringList& hosts, const QString& label);

// The foreground host check: a resolution at most once every "domain_check_period" minutes
// (default 2) that keeps a host the user pinned.
void scheduleDomainCheck();
// The 60-second retry: while no host is resolved, the silent host refresh runs every 60
// seconds; the timer belongs to `owner` (a new call replaces the running one).
void startHostRetryTimer(QObject* owner);

// The device model name sent with the hub report.
QString deviceModel();

}  // namespace app
