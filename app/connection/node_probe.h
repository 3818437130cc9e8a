#pragma once
// The node probe: one HTTP/1.1 request "GET /system/state?..." over TLS on the node's own
// port, and the node's JSON answer (its host in "t", the delay it reports and the tunnel
// parameters it wants), written into the node's record.
//
// Two safety rules beyond the wire format: the host name goes into the request line only when
// it is a plain DNS name (letters, digits, "-", "_" and dots; no blanks, CR, LF or "/"), and
// the answer is read up to a size cap (setting `connection.probe_answer_limit`, bytes).

#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/models/node.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace app {

class NodeTunnel;

// The client facts the request tells the node; empty ones are left out.
struct ProbeFacts {
  QString publicIp, isp, ispKeyword, country;
};

// Each character but A-Z, a-z, 0-9 and - _ . ! ~ * ' ( ) as "%XX" of its UTF-8 bytes.
QString percentEncodeProbeValue(const QString& value);
// The query after "?": "t=" + host, then "&ip=", "&isp=", "&isp_keyword=", "&country=".
QString probeQuery(const QString& host, const ProbeFacts& facts);
// The whole request as UTF-8 bytes.
QByteArray probeRequest(const QString& host, const ProbeFacts& facts);
// A host name that may stand in the request line and serve as the TLS server name.
bool isProbeHostName(const QString& host);

// The setting "connection.probe_answer_limit".
qsizetype probeAnswerLimit();

// A failure of one attempt; `addressInUse` is the socket layer's "address in use" refusal
// (the OS error 98 of a connect), after which the probe re-sends the node to the tunnel and
// retries.
class ProbeError : public std::runtime_error {
 public:
  explicit ProbeError(const QString& text, bool addressInUse = false, bool serverDown = false)
      : std::runtime_error(text.toStdString()),
        addressInUse(addressInUse),
        serverDown(serverDown) {}
  QString text() const { return QString::fromStdString(what()); }
  bool addressInUse;
  bool serverDown;
};

inline const QString kServerDown = QStringLiteral("server down");
inline const QString kSpeedTestCancelled = QStringLiteral("Speed test cancelled");

// The answer's body: the text after the first blank line and before the next one, "{}" when
// there is none. Throws ProbeError for bytes that are not UTF-8 and "server down" for a body
// that is not a JSON object or whose "t" is not `host`.
Json probeAnswerBody(const QByteArray& answer, const QString& host);
// Writes the body's fields into the node (tls mode, core versions and version, DNS protocol,
// link limits, IPv6, delay).
void applyProbeAnswer(Node& node, const Json& body);

using ProbeResult = std::function<void(const NodePtr&)>;
using ProbeFailure = std::function<void(const QString&)>;

// Probes the node: true when it answered correctly (then `onResult` ran once), false otherwise
// (then `onFailure`, when given, ran once with the error text). Callers start with
// `firstAttempt` true and no `startedAt`; the probe makes its one retry itself.
QCoro::Task<bool> probeNode(NodePtr node, std::shared_ptr<NodeTunnel> tunnel, ProbeResult onResult,
                            ProbeFailure onFailure = {}, bool firstAttempt = true,
                            std::optional<qint64> startedAt = std::nullopt);

}  // namespace app
