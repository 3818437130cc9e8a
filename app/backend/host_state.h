#pragma once
// The backend is reached through one chosen host at a time. This is the process-wide host
// state (the chosen host and its API mode, whether a host is resolved, whether it is a known
// hub, whether socket hosts are preferred; the lists and probe records are AppConfigService
// values) and the operations that test hosts and choose one: the probe of one host with the
// backend's ping, the parallel probe of a list in which the first correct answer claims the
// host, the choice itself, and the ranking of probed hosts.

#include "api_result.h"

#include "app/core/clock.h"
#include "app/core/json.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace app {

class AsyncEvent;

class HostState {
 public:
  // Base of every API URL: scheme, host and optional port, no trailing "/" ("https://..." or
  // "tcp://host:port" for a socket host). Changed only through chooseDomain.
  QString chosenHost;
  // A host answered and is in use.
  bool domainsResolved = false;
  // The chosen host is one of the known hubs.
  bool isKnownHub = false;
  // Set once, at the first call that timed out: socket hosts are preferred from then on.
  bool preferSocketHosts = false;
  // The host resolution has taken in an answer of the hub with a non-empty host list.
  bool hubConfirmed = false;

  // The API mode of the chosen host: apiModeForHost(chosenHost) at its first read, recomputed
  // whenever the host or the remote API version changes.
  QString apiMode();
  void recomputeApiMode();

  void reset();

 private:
  std::optional<QString> apiMode_;
};

// "zelt" for a host that does not start with "http"; the remote API version otherwise (and for
// the empty host). Without a host: the chosen host.
QString apiModeForHost(const std::optional<QString>& host = std::nullopt);

// Makes `host` the chosen host (nothing when it already is), with its analytics event
// "chosen_domain", default parameter and error-report context.
void chooseDomain(const QString& host);
// isKnownHub for the host (default: the chosen one), and the analytics default "test_hub".
void updateTestHubFlag(const std::optional<QString>& host = std::nullopt);

// What a probe hands back. Success: the ping's data map, which holds "mark". Failure: a map
// whose "host" is the probed host, merged with the ping's data, or with "error" (the fields
// of the failing ApiException's error map; its failure object is `raw`).
struct ProbeAnswer {
  Json map = Json::object();
  std::exception_ptr raw;

  bool hasMark() const { return map.is_object() && map.contains("mark"); }
  std::optional<QString> host() const;
  bool hasError() const {
    return map.is_object() && map.contains("error") && map["error"].is_object();
  }
  ErrorMap error() const;
};

// A probe in flight; its answer once it has completed (none after a failure inside it).
class PendingProbe {
 public:
  PendingProbe();
  ~PendingProbe();
  bool isDone() const;
  const std::optional<ProbeAnswer>& answer() const { return answer_; }
  QCoro::Task<std::optional<ProbeAnswer>> wait();
  void complete(std::optional<ProbeAnswer> answer);

 private:
  std::unique_ptr<AsyncEvent> done_;
  std::optional<ProbeAnswer> answer_;
};
using ProbeHandle = std::shared_ptr<PendingProbe>;

// Waits for every probe; the answers in the same order (none for a probe without answer).
QCoro::Task<std::vector<std::optional<ProbeAnswer>>> waitForProbes(std::vector<ProbeHandle> probes);

// Probes one host with the backend's ping (60 seconds without a time-out, and whenever a host
// is already resolved). The record of the host is replaced; `onAnswer` gets the answer.
QCoro::Task<std::optional<ProbeAnswer>> probeDomain(
    QString host, std::function<void(const ProbeAnswer&)> onAnswer,
    std::optional<Milliseconds> timeout = std::nullopt);

// Probes every host at once (default: the known hubs); the first correct answer claims the
// host (socket hosts first while they are preferred) and runs `onClaim`. With
// claimWhenResolved false nothing is claimed while a host is resolved.
std::vector<ProbeHandle> probeHosts(std::function<void()> onClaim, bool pinned,
                                    std::optional<QStringList> hosts = std::nullopt,
                                    bool claimWhenResolved = true,
                                    std::optional<Milliseconds> timeout = std::nullopt);

// Probes the preference "host" for 10 seconds; an answer chooses it. None without a stored host.
ProbeHandle probeStoredHost();

// The fastest answered host (of that protocol; among the known hubs only, by default).
std::optional<QString> fastestDomain(const std::optional<QString>& protocol = std::nullopt,
                                     bool knownOnly = true);
std::optional<QString> fastestZeltDomain();
// Answered hosts first, fastest first; then pending or unprobed; then failed, fastest first.
int compareProbeResults(const QString& a, const QString& b);
QStringList& sortHostsByProbe(QStringList& hosts);

// The preference "host": the host the user chose, none when there is none.
std::optional<QString> storedHost();
// A remote-log event flag of the remote configuration; an absent flag counts as on.
bool remoteLogEventOn(const char* name);

// The remote error-log hook of the remote log service. It records nothing on this platform;
// tests register a sink to see the records.
class DomainFailureSink {
 public:
  virtual ~DomainFailureSink() = default;
  virtual void report(const Json& record) = 0;
};
void reportDomainFailure(const Json& record);

// Writes the saved hub list (sorted by probe) to the secure value "hostList" (not awaited by
// callers); the needle list goes to "needleList" in its own order.
void saveHostList();
void saveNeedleList();
// Fills the saved lists from the secure values "hostList" and "needleList" (each, when absent,
// from the preference string list of the same name); a value that is a non-empty list
// replaces the list.
QCoro::Task<> loadHostLists();

}  // namespace app
