/*
 * Asks one STUN server which address our datagrams come from. run() turns the host into a single
 * address and passes it to attempt(), which sends one request from its own socket and waits until
 * an answer passes parseResponse or the timer fires. A failed first attempt pauses and calls
 * itself with n = 1; when that fails too, the caller gets the StunError. Callbacks store their
 * outcome before they set the AsyncEvent, so the resumed coroutine finds it in place.
 */
#include "stun_client.h"

#include "app/core/async_later.h"

#include <QHostInfo>
#include <QNetworkDatagram>
#include <QPointer>
#include <QRandomGenerator>
#include <QUdpSocket>
#include <QtEndian>

#include <cstring>
#include <memory>

namespace app {

namespace {

constexpr quint16 kBindingRequest = 0x0001;

}  // namespace

// Type, body length and cookie fill 8 bytes and the id brings the request to 20. A longer id is
// cut to 12 bytes but a shorter one is not padded, so the caller must pass all 12.
QByteArray stunBindingRequest(const QByteArray& transactionId) {
  QByteArray request(8, '\0');
  qToBigEndian<quint16>(kBindingRequest, request.data());
  qToBigEndian<quint16>(0, request.data() + 2);
  qToBigEndian<quint32>(kStunMagicCookie, request.data() + 4);
  return request + transactionId.left(12);
}

// The bracketed and bare IPv6 forms are tried before the split at the last colon, which would cut
// an address apart. "[::1]:5000" gives host "::1" and port 5000; "[::1]" keeps the default port.
StunServerEntry parseStunServer(const QString& entry) {
  StunServerEntry out;
  QString text = entry;
  // A bracketed IPv6 literal, with or without a port after the closing bracket.
  if (text.startsWith(QLatin1Char('['))) {
    const qsizetype close = text.indexOf(QLatin1Char(']'));
    if (close > 0) {
      out.host = text.mid(1, close - 1);
      const QString rest = text.mid(close + 1);
      if (rest.startsWith(QLatin1Char(':'))) {
        bool ok = false;
        const int port = rest.mid(1).toInt(&ok);
        if (ok) out.port = port;
      }
      return out;
    }
  }
  // A bare IPv6 literal has several colons and no port.
  if (text.count(QLatin1Char(':')) >= 2 &&
      QHostAddress(text).protocol() == QAbstractSocket::IPv6Protocol) {
    // Split at its last colon, "2001:db8::1" would become host "2001:db8:" with port 1.
    out.host = text;
    return out;
  }
  const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
  if (colon >= 0) {
    bool ok = false;
    const int port = text.mid(colon + 1).toInt(&ok);
    // Text after the colon that is no number is still cut from the host: "host:abc" gives "host"
    // with port 3478. The range is not checked here; attempt() refuses a port outside 0 to 65535.
    out.port = ok ? port : kStunDefaultPort;
    text = text.left(colon);
  }
  if (text.startsWith(QLatin1Char('['))) text.remove(0, 1);
  if (text.endsWith(QLatin1Char(']'))) text.chop(1);
  out.host = text;
  return out;
}

StunRandom secureStunRandom() {
  return [](quint32 bound) { return QRandomGenerator::system()->bounded(bound); };
}

StunProbe::StunProbe(QString host, int port, bool preferIpv6, StunRandom random)
    : host_(std::move(host)), port_(port), preferIpv6_(preferIpv6), random_(std::move(random)) {}

Milliseconds StunProbe::retransmitTimeout(int n) const {
  // Attempt 0 waits 700 to 849 ms and attempt 1 waits 1400 to 1549 ms. The cap applies before the
  // random part is added.
  const qint64 base = std::min<qint64>(700LL << n, 5000);
  return Milliseconds(base + random_(150));
}

Milliseconds StunProbe::retryBackoff(int n) const {
  return Milliseconds((200LL << n) + random_(200));
}

QByteArray StunProbe::newTransactionId() const {
  QByteArray id(12, '\0');
  for (char& c : id) c = static_cast<char>(random_(256));
  return id;
}

std::optional<QHostAddress> StunProbe::pickAddress(const QList<QHostAddress>& addresses,
                                                   bool preferIpv6) {
  if (addresses.isEmpty()) return std::nullopt;
  const auto wanted = preferIpv6 ? QAbstractSocket::IPv6Protocol : QAbstractSocket::IPv4Protocol;
  for (const QHostAddress& a : addresses)
    if (a.protocol() == wanted) return a;
  // The other family is better than no address; only an empty list gives none.
  return addresses.first();
}

std::optional<std::pair<QHostAddress, quint16>> StunProbe::parseResponse(
    const QByteArray& datagram, const QByteArray& transactionId) {
  return parseStunBindingResponse(datagram, transactionId);
}

QCoro::Task<StunResult> StunProbe::run() {
  QList<QHostAddress> addresses;
  QHostAddress literal;
  if (literal.setAddress(host_)) {
    addresses << literal;
  } else {
    struct Lookup {
      AsyncEvent done;
      QList<QHostAddress> addresses;
    };
    // The lookup callback shares ownership, so the list and event it writes to exist for as long
    // as it can run.
    auto lookup = std::make_shared<Lookup>();
    QPointer<AsyncEvent> event(&lookup->done);
    const int id = QHostInfo::lookupHost(host_, &lookup->done, [lookup](const QHostInfo& info) {
      lookup->addresses = info.addresses();
      setLater(&lookup->done);
    });
    bool timedOut = false;
    // A single-shot timer deletes itself once it fired: held weakly.
    QPointer<ClockTimer> limit = singleShot(kLookupLimit, &lookup->done, [&timedOut, event] {
      timedOut = true;
      if (event) setLater(event);
    });
    co_await lookup->done.wait();
    // The timer's callback writes to the local timedOut, so it must not fire once this scope is
    // left.
    if (limit) limit->stop();
    // Addresses that came in along with the time limit are still used. A lookup that ends empty in
    // time is reported below as unresolved instead.
    if (timedOut && lookup->addresses.isEmpty()) {
      QHostInfo::abortHostLookup(id);
      throw StunError(QStringLiteral("Timeout"), true, kLookupLimit);
    }
    addresses = lookup->addresses;
  }
  const std::optional<QHostAddress> address = pickAddress(addresses, preferIpv6_);
  if (!address) throw StunError(QStringLiteral("Could not resolve STUN server ") + host_);
  co_return co_await attempt(*address, 0);
}

QCoro::Task<StunResult> StunProbe::attempt(QHostAddress address, int n) {
  // Failures are stored, not thrown, so that a bind, port, send or time-out failure reaches the
  // one retry decision after the socket's scope has closed.
  std::optional<StunResult> result;
  std::optional<StunError> failure;
  {
    auto socket =
        std::unique_ptr<QUdpSocket, void (*)(QUdpSocket*)>(new QUdpSocket, [](QUdpSocket* s) {
          // Closing gives up the port at once, while deleteLater keeps the object until the event
          // loop runs, so a handler of its signal never returns into a deleted socket.
          s->close();
          s->deleteLater();
        });
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    if (!socket->bind(
            v6 ? QHostAddress(QHostAddress::AnyIPv6) : QHostAddress(QHostAddress::AnyIPv4), 0)) {
      failure.emplace(QStringLiteral("Could not bind the STUN socket: ") + socket->errorString());
    } else if (port_ < 0 || port_ > 65535) {
      // Checked before the cast to quint16, which would turn 65536 into 0.
      failure.emplace(QStringLiteral("Invalid STUN server port ") + QString::number(port_));
    } else {
      const QByteArray id = newTransactionId();
      const QByteArray request = stunBindingRequest(id);
      if (socket->writeDatagram(request, address, static_cast<quint16>(port_)) != request.size()) {
        failure.emplace(QStringLiteral("Could not send the STUN request: ") +
                        socket->errorString());
      } else {
        AsyncEvent done;
        const Milliseconds wait = retransmitTimeout(n);
        bool timedOut = false;
        ClockTimer* timer = singleShot(wait, &done, [&] {
          if (result) return;
          timedOut = true;
          setLater(&done);
        });
        QUdpSocket* s = socket.get();
        const auto connection = QObject::connect(s, &QUdpSocket::readyRead, &done, [&, s, timer] {
          // All waiting datagrams are read, even after the decision, because readyRead is not
          // emitted again while one is left unread.
          while (s->hasPendingDatagrams()) {
            const QByteArray datagram = s->receiveDatagram().data();
            if (result || timedOut) continue;  // the attempt is already decided
            std::optional<std::pair<QHostAddress, quint16>> mapped;
            try {
              mapped = parseResponse(datagram, id);
            } catch (...) {
              mapped.reset();
            }
            // A datagram that does not match leaves the timer running, so stray traffic cannot end
            // the attempt early.
            if (!mapped) continue;
            result = StunResult{mapped->first};
            timer->stop();
            setLater(&done);
          }
        });
        co_await done.wait();
        // The handler refers to locals of this block and must not run after it.
        QObject::disconnect(connection);
        if (!result) failure.emplace(QStringLiteral("Timeout"), true, wait);
      }
    }
  }
  if (result) co_return *result;
  if (n >= 1) throw *failure;
  // If both attempts time out, the two waits and this pause of 200 to 399 ms add up to 2300 to
  // 2797 ms.
  co_await sleepFor(retryBackoff(0));
  co_return co_await attempt(address, 1);
}

}  // namespace app
