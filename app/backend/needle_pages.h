#pragma once
// Needle pages: ordinary web pages (built-in ones, and pages the backend names in its hub
// reports) that carry an encrypted list of hub hosts between two markers, the Base64 forms of
// "zeltneedle" and "/zeltneedle". The payload is AES in counter mode under the application
// key, without padding. The pages are not authenticated beyond that, as the peers publish
// them: the hosts they name are only ever probed, and a host is used only once it answers
// the backend's ping.

#include "host_state.h"

#include "app/core/clock.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace app {

class BackendApiClient;

// Fetches every page at once and probes the hosts of each page as soon as it arrives (none
// once a host is resolved); the probes started, once every page has been delivered.
QCoro::Task<std::vector<ProbeHandle>> probeNeedles(QStringList urls, std::function<void()> onClaim,
                                                   bool pinned, QStringList excludedHosts,
                                                   std::optional<Milliseconds> timeout);

// The hosts of one page; never fails (the empty list instead).
QCoro::Task<QStringList> fetchNeedleHosts(QString url,
                                          std::optional<Milliseconds> timeout = std::nullopt);
QCoro::Task<QStringList> fetchNeedlePayloadHosts(std::shared_ptr<BackendApiClient> api, QString url,
                                                 std::optional<Milliseconds> timeout);

// The hosts named by the payloads of a page's text, each once, in order of first mention.
QStringList needleHostsInText(const QString& page);
// The text content of an HTML fragment: tags and comments dropped, character references
// decoded.
QString htmlTextContent(const QString& html);

}  // namespace app
