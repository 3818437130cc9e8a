/*
 * Measures how fast a node answers and reads its state, by sending one HTTP request over TLS and
 * parsing the JSON that comes back. probeNode() runs the steps in order: check the host, build the
 * request, connect, start TLS, exchange, then check the answer and copy it into the shared node
 * record. The record's start time and serial mark which probe owns it, and they are checked after
 * each network step, so an overtaken probe stops before writing its result. A failed first attempt
 * may be repeated once.
 */
#include "node_probe.h"

#include "connection_settings.h"

#include "node_catalogue.h"
#include "node_tunnel.h"
#include "probe_transport.h"

#include "app/core/async.h"
#include "app/core/locale_model.h"
#include "app/core/models/record_text.h"
#include "app/core/service_locator.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <cmath>

namespace app {

QString percentEncodeProbeValue(const QString& value) {
  static const QByteArray marks = "-_.!~*'()";
  QString out;
  for (const char c : value.toUtf8()) {
    // Made unsigned because UTF-8 bytes above 127 can be negative as plain char, which would spoil
    // the ranges and the hex digits.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
        marks.contains(c)) {
      out += QLatin1Char(c);
    } else {
      // Two padded digits for each byte: a space becomes "%20", a slash "%2F", and "é" its two
      // bytes "%C3%A9".
      out += QStringLiteral("%%1").arg(u, 2, 16, QLatin1Char('0')).toUpper();
    }
  }
  return out;
}

// The host goes in unencoded, so it must have passed isProbeHostName() first; empty facts are left
// out altogether.
QString probeQuery(const QString& host, const ProbeFacts& facts) {
  QString q = QStringLiteral("t=") + host;
  const auto add = [&q](const char* key, const QString& value) {
    if (!value.isEmpty())
      q +=
          QLatin1Char('&') + QLatin1String(key) + QLatin1Char('=') + percentEncodeProbeValue(value);
  };
  add("ip", facts.publicIp);
  add("isp", facts.isp);
  add("isp_keyword", facts.ispKeyword);
  add("country", facts.country);
  return q;
}

QByteArray probeRequest(const QString& host, const ProbeFacts& facts) {
  return (QStringLiteral("GET /system/state?") + probeQuery(host, facts) +
          QStringLiteral(" HTTP/1.1\r\nHost: ") + host +
          QStringLiteral("\r\nConnection: close\r\n\r\n"))
      .toUtf8();
}

bool isProbeHostName(const QString& host) {
  // A label has 1 to 63 characters (1 + 61 + 1) and no hyphen at either end. An empty label fails,
  // so "a..b" and a trailing dot are refused.
  static const QRegularExpression label(
      QStringLiteral("^[A-Za-z0-9_](?:[A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?$"));
  if (host.isEmpty() || host.size() > 253) return false;
  for (const QString& part : host.split(QLatin1Char('.')))
    if (!label.match(part).hasMatch()) return false;
  return true;
}

qsizetype probeAnswerLimit() {
  const qint64 limit = read(settings::kProbeAnswerLimit);
  return limit > 0 ? limit : settings::kProbeAnswerLimit.fallback;
}

Json probeAnswerBody(const QByteArray& answer, const QString& host) {
  // Stateless makes a character cut off at the end of the answer count as an error instead of
  // being held for more input.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(answer);
  if (decoder.hasError()) throw ProbeError(QStringLiteral("the answer is not UTF-8"));
  const QStringList parts = text.split(QStringLiteral("\r\n\r\n"));
  // Without a blank line after the headers the body becomes "{}", which has no "t" and so fails
  // the check below.
  const QString body = parts.size() > 1 ? parts[1] : QStringLiteral("{}");
  const Json parsed = parseJson(body.toUtf8());
  // The server has to repeat the requested host in "t"; any other answer does not come from this
  // node's service.
  if (!parsed.is_object() || !parsed.contains("t") || textForm(parsed["t"]) != host)
    throw ProbeError(kServerDown, false, true);
  return parsed;
}

void applyProbeAnswer(Node& node, const Json& body) {
  node.tlsMode = optionalText(body, "tls_mode");
  Json cores = Json::object();
  if (const Json& tree = memberOf(body, "node_tree"); tree.is_object())
    for (auto it = tree.begin(); it != tree.end(); ++it)
      if (it.value().is_object() && it.value().contains("version") &&
          !it.value()["version"].is_null())
        cores[it.key()] = toStd(textForm(it.value()["version"]));
  // An answer without any core version leaves the versions of an earlier probe in place. Otherwise
  // the core named by "hostname" gives the node's version, then a sole core; with several cores
  // and no match the version is cleared.
  if (!cores.empty()) {
    node.coreVersions = cores;
    const std::string name = toStd(textForm(memberOf(body, "hostname")));
    if (body.contains("hostname") && cores.contains(name))
      node.version = toQString(cores[name]);
    else if (cores.size() == 1)
      node.version = toQString(cores.begin().value());
    else
      node.version.reset();
  }
  node.dnsProtocol = optionalText(body, "dns_protocol");
  node.linkupLimit = optionalText(body, "linkup_limit");
  node.linkdownLimit = optionalText(body, "linkdown_limit");
  node.ipv6Enable = textForm(memberOf(body, "ip6")) == QLatin1String("true");
  qint64 delay = 0;
  if (const Json& d = memberOf(body, "delay"); !d.is_null()) {
    bool ok = false;
    const double v = textForm(d).trimmed().toDouble(&ok);
    // The bound keeps the cast within qint64. "12.9" gives 12, while a missing or unreadable delay
    // stays 0.
    if (ok && std::isfinite(v) && std::fabs(v) < 9.2e18) delay = static_cast<qint64>(std::trunc(v));
  }
  node.serverDelayMs = delay;
}

namespace {

// The serial is needed beside the time because two probes can start within the same millisecond.
void checkCurrent(const Node& node, qint64 start, quint64 serial) {
  if (node.probeStartedAt != start || node.probeSerial != serial)
    throw ProbeError(kSpeedTestCancelled);
}

}  // namespace

QCoro::Task<bool> probeNode(NodePtr node, std::shared_ptr<NodeTunnel> tunnel, ProbeResult onResult,
                            ProbeFailure onFailure, bool firstAttempt,
                            std::optional<qint64> startedAt) {
  const qint64 start = startedAt.value_or(clock().nowMs());
  const qint64 budget = std::llround(remoteNumber(QStringLiteral("node_test_timeout"), 30) * 1000);
  const qint64 floor = firstAttempt ? 1000 : 5000;
  // Worked out anew for each step, so the steps share one budget. With 30 s and 29.8 s used, 200
  // ms remain, raised to 1 s on the first attempt and to 5 s on the retry.
  const auto limit = [&] {
    return Milliseconds(std::max(budget + start - clock().nowMs(), floor));
  };
  // A retry passes the first start time and skips this block: it keeps the same serial, and its
  // round-trip time includes the failed attempt.
  if (!startedAt) {
    node->probeError.reset();
    node->probeStartedAt = start;
    node->rttMs.reset();
    node->serverDelayMs.reset();
    node->ispPenaltyMs.reset();
    ++node->probeSerial;
  }
  const quint64 serial = node->probeSerial;

  // The connection runs on the probes' worker thread; this coroutine only waits for its steps.
  const std::unique_ptr<ProbeLink> session = service<ProbeTransport>().open();
  // Filled in the handlers and used after them, because C++ allows no co_await inside a catch
  // block.
  QString failure;
  bool addressInUse = false;
  bool serverDown = false;
  try {
    const QString host = node->host.value_or(QString());
    if (!isProbeHostName(host))
      throw ProbeError(QStringLiteral("the node's host name is not usable"));
    const ProbeFacts facts{tunnel->publicIp(), tunnel->isp(), tunnel->ispKeyword(),
                           service<LocaleModel>().detectedCountry()};
    const QByteArray request = probeRequest(host, facts);
    const bool up = tunnel->tunnelUp();
    // With the tunnel up the first attempt goes to statusIp and the retry to ip; with it down both
    // use ip.
    const QString address = ((up && firstAttempt) ? node->statusIp : node->ip).value_or(QString());
    bool portOk = false;
    const int port = node->port.value_or(QString()).toInt(&portOk);
    if (!portOk || port <= 0 || port > 65535)
      throw ProbeError(QStringLiteral("the node's port is not a number"));
    co_await session->connectTo(address, static_cast<quint16>(port), limit());
    // While this coroutine waited, a newer probe may have claimed the record.
    checkCurrent(*node, start, serial);
    co_await session->startTls(host, limit());
    checkCurrent(*node, start, serial);
    const QByteArray answer = co_await session->exchange(request, limit(), probeAnswerLimit());
    checkCurrent(*node, start, serial);
    const Json body = probeAnswerBody(answer, host);
    applyProbeAnswer(*node, body);
    node->rttMs = clock().nowMs() - start;
    if (onResult) onResult(node);
    session->close();
    co_return true;
  } catch (const ProbeError& e) {
    failure = e.text();
    addressInUse = e.addressInUse;
    serverDown = e.serverDown;
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  session->close();

  // A newer probe of the record took over: this one neither retries (a retry would take the
  // newer probe's number and finish as if it were current) nor writes the record's error.
  const bool superseded = node->probeStartedAt != start || node->probeSerial != serial;
  if (firstAttempt && !serverDown && !superseded) {
    // With the same address on both attempts a retry would gain nothing, unless the address was in
    // use.
    const bool otherAddress = tunnel->tunnelUp() && node->statusIp != node->ip;
    if (addressInUse || otherAddress) {
      if (addressInUse) {
        std::optional<Node> resend = *node;
        try {
          co_await tunnel->applyNode(resend);
        } catch (const std::exception&) {
          // The retry tells whether the node can be reached.
        }
      }
      // Passing false ends the recursion after one retry. That call reports through the callbacks
      // itself, so returning here avoids a second onFailure.
      const bool retried = co_await probeNode(node, tunnel, onResult, onFailure, false, start);
      co_return retried;
    }
  }
  if (!superseded) node->probeError = failure;
  if (onFailure) onFailure(failure);
  co_return false;
}

}  // namespace app
