/*
 * Measures how fast a DNS resolver answers over UDP. The page state builds its query once, at
 * construction; run() reads the resolver and port afresh, sends the query kAttempts times, one
 * after another with a pause between, and keeps an empty optional for each attempt without an
 * answer. dnsLatencyStats() then condenses the list into the figures shown, or the status turns to
 * the time-out message.
 */
#include "dns_latency_test.h"

#include "diagnostics_settings.h"

#include "app/core/app_config.h"
#include "app/core/async_later.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QUdpSocket>

#include <algorithm>
#include <memory>

namespace app {

QByteArray dnsLatencyQuery(const QString& name) {
  QByteArray out;
  out.append("\x19\x6B", 2);  // id 6507
  out.append("\x01\x00", 2);  // standard query, recursion desired
  out.append("\x00\x01", 2);  // one question
  // Zero counts of answer, authority and additional records end the 12-byte header.
  out.append(QByteArray(6, '\0'));
  for (const QString& label : name.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
    // A label is a length byte and at most 63 bytes of text. "apple.com" takes 6 + 4 bytes and the
    // closing zero, 11 in all; with the header and 4 bytes of type and class the query is 27.
    const QByteArray bytes = label.toLatin1().left(63);
    out.append(char(bytes.size()));
    out.append(bytes);
  }
  out.append('\0');
  out.append("\x00\x01", 2);  // type A
  out.append("\x00\x01", 2);  // class IN
  return out;
}

QCoro::Task<std::optional<double>> probeDnsLatency(QHostAddress resolver, quint16 port,
                                                   QByteArray query, Milliseconds limit) {
  auto socket = std::make_unique<QUdpSocket>();
  if (!socket->bind(QHostAddress(QHostAddress::AnyIPv4), 0)) co_return std::nullopt;
  const qint64 startNs = clock().monotonicNs();
  if (socket->writeDatagram(query, resolver, port) != query.size()) co_return std::nullopt;
  AsyncEvent done;
  std::optional<double> elapsed;
  bool timedOut = false;
  ClockTimer* timer = singleShot(limit, &done, [&] {
    if (elapsed) return;
    timedOut = true;
    setLater(&done);
  });
  QUdpSocket* s = socket.get();
  const auto connection = QObject::connect(s, &QUdpSocket::readyRead, &done, [&, s, timer] {
    while (s->hasPendingDatagrams()) {
      const QNetworkDatagram datagram = s->receiveDatagram();
      // Datagrams are still read after the outcome is settled, so none stays pending, but they no
      // longer change it.
      if (elapsed || timedOut) continue;
      // Only the resolver's own answer ends the attempt; anything else is someone else's.
      if (!datagram.senderAddress().isEqual(resolver, QHostAddress::TolerantConversion) ||
          datagram.senderPort() != port)
        continue;
      // Integer division drops the fraction: 12,900,000 ns counts as 12 ms.
      elapsed = double((clock().monotonicNs() - startNs) / 1000000);
      timer->stop();
      setLater(&done);
    }
  });
  co_await done.wait();
  // The handler refers to this coroutine's locals, so it is cut off before they go.
  QObject::disconnect(connection);
  socket->close();
  co_return elapsed;
}

// Unanswered attempts stay out of the figures: 10, none, 20 gives two answered, fastest 10,
// slowest 20, average 15.
std::optional<DnsLatencyStats> dnsLatencyStats(const QList<std::optional<double>>& times) {
  QList<double> answered;
  for (const auto& t : times)
    if (t) answered << *t;
  if (answered.isEmpty()) return std::nullopt;
  DnsLatencyStats s;
  s.answered = int(answered.size());
  s.fastest = *std::min_element(answered.begin(), answered.end());
  s.slowest = *std::max_element(answered.begin(), answered.end());
  double sum = 0;
  for (double t : answered) sum += t;
  s.average = sum / answered.size();
  return s;
}

DnsLatencyTestState::DnsLatencyTestState(QObject* parent)
    : ScreenState(parent), query_(dnsLatencyQuery(read(settings::kDnsTestName))) {}

DnsLatencyTestState::~DnsLatencyTestState() { dispose(); }

bool DnsLatencyTestState::largeScreen() const { return service<AppConfigService>().isLargeScreen; }

void DnsLatencyTestState::start() {
  if (running_) return;
  runGuarded(run());
}

void DnsLatencyTestState::setResultsForTests(const QList<std::optional<double>>& times) {
  if (const auto stats = dnsLatencyStats(times)) {
    stats_ = *stats;
    resultsReady_ = true;
    Q_EMIT changed();
  }
}

QCoro::Task<> DnsLatencyTestState::run() {
  if (running_) co_return;
  QPointer<DnsLatencyTestState> self(this);
  running_ = true;
  statusKey_ = QStringLiteral("dns_fast_test_running_msg");
  resultsReady_ = false;
  Q_EMIT changed();
  times_.clear();
  const QHostAddress resolver(read(settings::kDnsTestResolver));
  const quint16 port = quint16(read(settings::kDnsTestPort));
  const QByteArray query = query_;
  QList<std::optional<double>> times;
  for (int i = 0; i < kAttempts; ++i) {
    std::optional<double> t;
    // A resolver setting that is not an IPv4 address sends nothing, and every attempt counts as
    // unanswered.
    if (resolver.protocol() == QAbstractSocket::IPv4Protocol)
      t = co_await probeDnsLatency(resolver, port, query);
    times << t;
    if (self) self->times_ = times;
    co_await sleepFor(kPause);
  }
  // The loop works on local copies, so it runs to its end even when the page has gone.
  if (!self) co_return;
  running_ = false;
  if (const auto stats = dnsLatencyStats(times)) {
    stats_ = *stats;
    resultsReady_ = true;
  } else {
    statusKey_ = QStringLiteral("dns_fast_test_timeout");
  }
  Q_EMIT changed();
}

}  // namespace app
