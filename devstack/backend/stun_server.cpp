/*
 * Answers STUN Binding Requests over UDP, correctly or with a chosen misbehaviour, so that a
 * client's handling of both can be tried. After start binds the socket, arriving datagrams go
 * through answer, which builds the reply or returns nothing, and the reply is sent after the set
 * delay. The behaviour in force is shared state: answer counts down its limited uses and falls
 * back to the default, while reset restores it at once. Requests are counted and recently seen
 * ones kept for describe.
 */
#include "stun_server.h"

#include <QRandomGenerator>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

namespace devstack {

namespace {

// Message types and attribute numbers as STUN defines them. The two answer types are the request's
// method with class bits added: 0x0100 for success, 0x0110 for an error.
constexpr quint16 kBindingRequest = 0x0001;
constexpr quint16 kBindingSuccess = 0x0101;
constexpr quint16 kBindingError = 0x0111;
constexpr quint16 kMappedAddress = 0x0001;
constexpr quint16 kErrorCode = 0x0009;
constexpr quint16 kXorMappedAddress = 0x0020;
constexpr quint16 kSoftware = 0x8022;
constexpr quint32 kCookie = 0x2112A442;

// Writes the high byte first, as network order requires: 0x2112 goes out as 0x21, 0x12.
void putU16(QByteArray& out, quint16 v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

// The length field counts the value without its padding, while the next attribute starts on a
// multiple of four. A 15-byte value says 15 and is followed by one zero byte. This works because
// `out` holds nothing but attributes that are already padded.
void putAttribute(QByteArray& out, quint16 type, const QByteArray& value) {
  putU16(out, type);
  putU16(out, static_cast<quint16>(value.size()));
  out += value;
  while (out.size() % 4) out += '\0';
}

// Builds the value of both address attributes: a zero byte, the family, the port and the address.
// In the XOR form the port is mixed with the cookie's upper half, so 54321 (0xD431) becomes
// 0xF523.
QByteArray addressValue(const QHostAddress& address, quint16 port, const QByteArray& transaction,
                        bool xored) {
  QByteArray v;
  v += '\0';
  const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
  v += static_cast<char>(v6 ? 0x02 : 0x01);
  // Four cookie bytes and twelve of the transaction id make the 16 that an IPv6 address needs; an
  // IPv4 address uses just the cookie.
  QByteArray mask;  // the cookie, then the transaction id
  putU16(mask, kCookie >> 16);
  putU16(mask, kCookie & 0xffff);
  mask += transaction;
  putU16(v, xored ? static_cast<quint16>(port ^ (kCookie >> 16)) : port);
  QByteArray raw;
  if (v6) {
    const Q_IPV6ADDR a = address.toIPv6Address();
    raw = QByteArray(reinterpret_cast<const char*>(a.c), 16);
  } else {
    const quint32 a = address.toIPv4Address();
    raw.resize(4);
    // toIPv4Address gives a number in host order, so it is turned into network order before the
    // bytes are masked.
    qToBigEndian(a, raw.data());
  }
  if (xored)
    for (qsizetype i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(raw[i] ^ mask[i]);
  return v + raw;
}

// The length covers the attributes and not the 20-byte header, so pass attributes that are
// complete and padded.
QByteArray message(quint16 type, const QByteArray& transaction, const QByteArray& attributes) {
  QByteArray out;
  putU16(out, type);
  putU16(out, static_cast<quint16>(attributes.size()));
  putU16(out, kCookie >> 16);
  putU16(out, kCookie & 0xffff);
  return out + transaction + attributes;
}

QByteArray reasonOf(int code) {
  switch (code) {
    case 300:
      return "Try Alternate";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 420:
      return "Unknown Attribute";
    case 438:
      return "Stale Nonce";
    case 500:
      return "Server Error";
    default:
      return "Error";
  }
}

// The names knownMode accepts. "answer" has no branch of its own in answer(), which treats a mode
// it does not test for as the normal reply; a new mode needs an entry here and a branch there.
const QStringList kModes = {QStringLiteral("answer"), QStringLiteral("error"),
                            QStringLiteral("foreign_id"), QStringLiteral("no_xor"),
                            QStringLiteral("silent")};

}  // namespace

StunServer::StunServer(QString name, QHostAddress address, quint16 port,
                       std::function<QString(QAbstractSocket::NetworkLayerProtocol)> publicAddress,
                       QObject* parent)
    : QObject(parent),
      name_(std::move(name)),
      address_(std::move(address)),
      port_(port),
      publicAddress_(std::move(publicAddress)) {}

bool StunServer::start(QString* error) {
  socket_ = new QUdpSocket(this);
  if (!socket_->bind(address_, port_)) {
    if (error)
      *error = QStringLiteral("%1: cannot listen for STUN on %2:%3: %4")
                   .arg(name_, address_.toString())
                   .arg(port_)
                   .arg(socket_->errorString());
    return false;
  }
  // With port 0 the system picks a free one, so the real port is stored for entry and describe.
  port_ = socket_->localPort();
  connect(socket_, &QUdpSocket::readyRead, this, &StunServer::onReadyRead);
  return true;
}

// An IPv6 address contains colons itself and needs brackets to set it apart from the port.
QString StunServer::entry() const {
  const QString host = address_.protocol() == QAbstractSocket::IPv6Protocol
                           ? QLatin1Char('[') + address_.toString() + QLatin1Char(']')
                           : address_.toString();
  return host + QLatin1Char(':') + QString::number(port_);
}

bool StunServer::knownMode(const QString& mode) { return kModes.contains(mode); }

// The socket stays bound, and replies already waiting on their delay are still sent.
void StunServer::reset() {
  behaviour_ = StunBehaviour{};
  requests_ = 0;
  recent_ = Json::array();
}

Json StunServer::describe() const {
  return Json{{"name", ss(name_)},
              {"address", ss(address_.toString())},
              {"port", port_},
              {"entry", ss(entry())},
              {"mode", ss(behaviour_.mode)},
              {"error_code", behaviour_.errorCode},
              {"times", behaviour_.times},
              {"delay_ms", behaviour_.delayMs},
              {"requests", requests_},
              {"recent", recent_}};
}

// An empty result means that nothing is to be sent. Datagrams that fail the header checks return
// before the counting, so they use up none of the limited behaviour.
QByteArray StunServer::answer(const QByteArray& datagram, const QHostAddress& from,
                              quint16 fromPort) {
  // A Binding Request: 20 bytes of header with the cookie, attributes (ignored) within its length.
  if (datagram.size() < 20) return {};
  const auto* d = reinterpret_cast<const uchar*>(datagram.constData());
  const quint16 type = qFromBigEndian<quint16>(d);
  const quint16 length = qFromBigEndian<quint16>(d + 2);
  // Bytes beyond the stated length are tolerated; a datagram shorter than it is dropped.
  if (type != kBindingRequest || qFromBigEndian<quint32>(d + 4) != kCookie ||
      datagram.size() < 20 + length)
    return {};
  const QByteArray transaction = datagram.mid(8, 12);

  // The copy is taken before the countdown so that the last counted request still gets the
  // behaviour. With times at 2, two requests get it and the third gets the default; 0 means no
  // countdown.
  StunBehaviour now = behaviour_;
  if (behaviour_.times > 0 && --behaviour_.times == 0) behaviour_ = StunBehaviour{};
  ++requests_;
  recent_.push_back(Json{{"from", ss(from.toString())},
                         {"port", fromPort},
                         {"transaction", transaction.toHex().toStdString()},
                         {"mode", ss(now.mode)}});
  // Keeps the latest 50 by dropping the oldest, while requests_ goes on counting.
  if (recent_.size() > 50) recent_.erase(recent_.begin());

  const QString reported = publicAddress_ ? publicAddress_(from.protocol()) : QString();
  QHostAddress mapped(reported);
  // The sender's own address is reported when there is no public one, it does not parse, or it is
  // of the other IP family. The port is the sender's in either case.
  if (reported.isEmpty() || mapped.isNull() || mapped.protocol() != from.protocol()) mapped = from;

  QByteArray attributes;
  putAttribute(attributes, kSoftware, "plenvik devstack stun");  // an odd length: padded
  // Comes after the counting, so a request left without an answer still shows in describe.
  if (now.mode == QLatin1String("silent")) return {};
  if (now.mode == QLatin1String("error")) {
    QByteArray v;
    putU16(v, 0);
    // The code is split into its hundreds and the rest: 438 is sent as 4 and 38, followed by the
    // reason text.
    v += static_cast<char>(now.errorCode / 100);
    v += static_cast<char>(now.errorCode % 100);
    v += reasonOf(now.errorCode);
    putAttribute(attributes, kErrorCode, v);
    return message(kBindingError, transaction, attributes);
  }
  if (now.mode == QLatin1String("no_xor")) {
    putAttribute(attributes, kMappedAddress, addressValue(mapped, fromPort, transaction, false));
    return message(kBindingSuccess, transaction, attributes);
  }
  // For "foreign_id" the changed id is used in the header and in the XOR mask alike, so the reply
  // is sound in itself and differs just in not matching the request. Flipping bits with a nonzero
  // value guarantees that the id differs.
  QByteArray id = transaction;
  if (now.mode == QLatin1String("foreign_id"))
    for (char& c : id) c = static_cast<char>(c ^ 0x5a);
  putAttribute(attributes, kXorMappedAddress, addressValue(mapped, fromPort, id, true));
  putAttribute(attributes, kMappedAddress, addressValue(mapped, fromPort, id, false));
  return message(kBindingSuccess, id, attributes);
}

void StunServer::onReadyRead() {
  // Reads until the queue is empty, as one readyRead may stand for several datagrams.
  while (socket_->hasPendingDatagrams()) {
    // The pending size can be -1, which must not become a buffer size.
    QByteArray datagram(static_cast<qsizetype>(qMax<qint64>(socket_->pendingDatagramSize(), 0)),
                        Qt::Uninitialized);
    QHostAddress from;
    quint16 fromPort = 0;
    const qint64 n = socket_->readDatagram(datagram.data(), datagram.size(), &from, &fromPort);
    if (n < 0) continue;
    datagram.resize(n);
    // Read before answer is called, because answer may reset the behaviour on its last counted use
    // and the delay would be lost.
    const int delay = behaviour_.delayMs;
    const QByteArray reply = answer(datagram, from, fromPort);
    if (reply.isEmpty()) continue;
    // The lambda holds copies, since the locals are gone when it runs. Passing `this` as context
    // drops the pending reply if the server is destroyed first.
    QTimer::singleShot(delay, this, [this, reply, from, fromPort] {
      socket_->writeDatagram(reply, from, fromPort);
    });
  }
}

}  // namespace devstack
