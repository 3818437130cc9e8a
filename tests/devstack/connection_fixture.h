#pragma once
// The connection side of the development stack from the wire: API calls with the common
// parameters, HTTP from a chosen source address, STUN binding requests and their decoding, the
// node probe over TLS and the node protocol's hello. Everything here is written from the wire
// formats, not taken from the backend.

#include "backend_fixture.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtEndian>

#include <optional>
#include <string>

namespace devstacktest {

// The tunnel core's guest signature over the device texts, keyed with the stack's proof secret.
inline std::string guestSign(const std::string& secret, const std::string& version,
                             const std::string& name, const std::string& model,
                             const std::string& os) {
  const QByteArray message =
      QByteArray::fromStdString(version + "|" + name + "|" + model + "|" + os);
  return QMessageAuthenticationCode::hash(message, QByteArray::fromStdString(secret),
                                          QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

// One decoded STUN message.
struct StunMessage {
  quint16 type = 0;
  QByteArray transaction;
  std::vector<std::pair<quint16, QByteArray>> attributes;

  std::optional<QByteArray> attribute(quint16 t) const {
    for (const auto& [type, value] : attributes)
      if (type == t) return value;
    return std::nullopt;
  }
};

inline constexpr quint32 kStunCookie = 0x2112A442;

inline QByteArray stunBindingRequest(const QByteArray& transaction) {
  QByteArray r(8, '\0');
  qToBigEndian<quint16>(0x0001, r.data());
  qToBigEndian<quint16>(0, r.data() + 2);
  qToBigEndian<quint32>(kStunCookie, r.data() + 4);
  return r + transaction;
}

inline QByteArray randomTransaction() {
  QByteArray id(12, '\0');
  for (char& c : id) c = static_cast<char>(QRandomGenerator::global()->bounded(256));
  return id;
}

inline std::optional<StunMessage> decodeStun(const QByteArray& d) {
  if (d.size() < 20) return std::nullopt;
  const auto* p = reinterpret_cast<const uchar*>(d.constData());
  StunMessage m;
  m.type = qFromBigEndian<quint16>(p);
  const quint16 length = qFromBigEndian<quint16>(p + 2);
  if (qFromBigEndian<quint32>(p + 4) != kStunCookie || d.size() != 20 + length || length % 4)
    return std::nullopt;
  m.transaction = d.mid(8, 12);
  for (int off = 20; off + 4 <= 20 + length;) {
    const quint16 t = qFromBigEndian<quint16>(p + off);
    const quint16 n = qFromBigEndian<quint16>(p + off + 2);
    if (off + 4 + n > 20 + length) return std::nullopt;
    m.attributes.emplace_back(t, d.mid(off + 4, n));
    off += 4 + n + (4 - n % 4) % 4;
  }
  return m;
}

// (address, port) of an address attribute; `mask` is the cookie and the transaction id for
// XOR-MAPPED-ADDRESS, empty for MAPPED-ADDRESS.
inline std::pair<QHostAddress, quint16> decodeAddress(const QByteArray& v, const QByteArray& mask) {
  const bool x = !mask.isEmpty();
  const quint16 port =
      qFromBigEndian<quint16>(reinterpret_cast<const uchar*>(v.constData()) + 2) ^ (x ? 0x2112 : 0);
  QByteArray raw = v.mid(4);
  if (x)
    for (qsizetype i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(raw[i] ^ mask[i]);
  if (v[1] == 0x01)
    return {QHostAddress(qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(raw.constData()))),
            port};
  return {QHostAddress(reinterpret_cast<const quint8*>(raw.constData())), port};
}

inline QByteArray stunMask(const QByteArray& transaction) {
  QByteArray m(4, '\0');
  qToBigEndian<quint32>(kStunCookie, m.data());
  return m + transaction;
}

// A UDP client of one STUN server.
struct StunClient {
  QUdpSocket socket;
  QHostAddress server;
  quint16 port = 0;

  explicit StunClient(const std::string& entry) {
    const QString e = q(entry);
    const qsizetype colon = e.lastIndexOf(QLatin1Char(':'));
    QString host = e.left(colon);
    if (host.startsWith(QLatin1Char('['))) host = host.mid(1, host.size() - 2);
    server = QHostAddress(host);
    port = static_cast<quint16>(e.mid(colon + 1).toUInt());
    socket.bind(server.protocol() == QAbstractSocket::IPv6Protocol ? QHostAddress::AnyIPv6
                                                                   : QHostAddress::AnyIPv4,
                0);
  }
  void send(const QByteArray& datagram) { socket.writeDatagram(datagram, server, port); }
  // The next datagram, or none within the time.
  std::optional<QByteArray> receive(int timeoutMs = 5000) {
    if (!testsupport::waitFor([&] { return socket.hasPendingDatagrams(); }, timeoutMs))
      return std::nullopt;
    QByteArray d(static_cast<qsizetype>(socket.pendingDatagramSize()), '\0');
    socket.readDatagram(d.data(), d.size());
    return d;
  }
};

// What a raw TLS or TCP exchange brought back.
struct RawAnswer {
  bool connected = false;
  bool encrypted = false;
  QString tlsError;
  QByteArray bytes;

  // The body of an HTTP answer: after the first blank line.
  QByteArray body() const {
    const qsizetype at = bytes.indexOf("\r\n\r\n");
    return at < 0 ? QByteArray() : bytes.mid(at + 4);
  }
  QByteArray statusLine() const { return bytes.left(bytes.indexOf("\r\n")); }
};

// Writes `request` after an optional TLS handshake (validated against `verifyName` with the
// stack's CA) and reads until the peer closes, or until `complete` says the answer is whole.
// `source` binds the client side first.
inline RawAnswer rawExchange(const QString& host, quint16 port, const QByteArray& request,
                             const QSslConfiguration* tls, const QString& verifyName = {},
                             const QString& source = {},
                             const std::function<bool(const QByteArray&)>& complete = {},
                             int timeoutMs = 10000) {
  QSslSocket socket;
  RawAnswer a;
  if (!source.isEmpty()) socket.bind(QHostAddress(source), 0);
  bool failed = false;
  QObject::connect(&socket, &QAbstractSocket::errorOccurred, [&](QAbstractSocket::SocketError e) {
    if (e != QAbstractSocket::RemoteHostClosedError) failed = true;
  });
  QObject::connect(&socket, &QSslSocket::sslErrors, [&](const QList<QSslError>& errors) {
    a.tlsError = errors.isEmpty() ? QStringLiteral("?") : errors.first().errorString();
  });
  if (tls) {
    socket.setSslConfiguration(*tls);
    socket.setPeerVerifyName(verifyName);
    socket.connectToHostEncrypted(host, port, verifyName);
    testsupport::waitFor([&] { return socket.isEncrypted() || failed; }, timeoutMs);
    a.connected = socket.state() == QAbstractSocket::ConnectedState;
    a.encrypted = socket.isEncrypted();
    if (!a.encrypted) return a;
  } else {
    socket.connectToHost(host, port);
    testsupport::waitFor(
        [&] { return socket.state() == QAbstractSocket::ConnectedState || failed; }, timeoutMs);
    a.connected = socket.state() == QAbstractSocket::ConnectedState;
    if (!a.connected) return a;
  }
  QObject::connect(&socket, &QIODevice::readyRead, [&] { a.bytes += socket.readAll(); });
  socket.write(request);
  testsupport::waitFor(
      [&] {
        return socket.state() == QAbstractSocket::UnconnectedState || failed ||
               (complete && complete(a.bytes));
      },
      timeoutMs);
  a.bytes += socket.readAll();
  return a;
}

// The probe request exactly as a client sends it.
inline QByteArray probeRequest(const std::string& host, const std::string& query = {}) {
  return QByteArray::fromStdString("GET /system/state?t=" + host + query +
                                   " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
}

// The node protocol's hello and its answer: "PVN1", a 4-byte big-endian length, JSON; the
// answer a 4-byte length and JSON.
inline QByteArray helloFrame(const Json& hello) {
  const QByteArray text = bytes(hello);
  QByteArray frame("PVN1");
  QByteArray length(4, '\0');
  qToBigEndian<quint32>(static_cast<quint32>(text.size()), length.data());
  return frame + length + text;
}
inline bool helloAnswered(const QByteArray& b) {
  return b.size() >= 4 &&
         b.size() >=
             4 + qint64(qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(b.constData())));
}
inline Json helloAnswer(const QByteArray& b) {
  if (!helloAnswered(b)) return Json();
  const quint32 n = qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(b.constData()));
  return parse(b.mid(4, n));
}

class ConnectionTest : public BackendTest {
 protected:
  // A call with the common parameters (of device `device`), signed, on hub1.
  Json api(const char* path, const Json& own = Json::object(), const std::string& hub = "hub1") {
    Json params = commonParams();
    for (auto it = own.begin(); it != own.end(); ++it) params[it.key()] = it.value();
    return postSigned(url(hub) + path, params).json();
  }
  // The same call in the legacy form: a GET with every parameter in the signed query.
  Json legacy(const QByteArray& path, const Json& own = Json::object(),
              const std::string& hub = "hub2") {
    Json params = commonParams();
    for (auto it = own.begin(); it != own.end(); ++it) params[it.key()] = it.value();
    QList<QByteArray> pairs;
    for (auto it = params.begin(); it != params.end(); ++it) {
      const std::string value = it->is_string() ? it->get<std::string>() : it->dump();
      pairs << QUrl::toPercentEncoding(q(it.key())) + "=" + QUrl::toPercentEncoding(q(value));
    }
    return getSigned(url(hub), path + (path.contains('?') ? "&" : "?") + pairs.join('&')).json();
  }

  // Signs in the account `name` on device `device` and gives its login token.
  std::string signIn(const char* name, const char* password,
                     const char* device = "dddddddddddddddddddddddddddddddd") {
    Json params = commonParams();
    params["device"] = device;
    params.update(Json{{"name", name},
                       {"password", password},
                       {"type", "username"},
                       {"device_model", "pc"},
                       {"device_name", "box"},
                       {"device_os_version", "debian 12"}});
    const Json data = postSigned(url("hub1") + "/api/v3/user/signin", params).json()["data"];
    EXPECT_EQ(data["status"], "ok") << data.dump();
    return data["token"].value("token", std::string());
  }

  // The guest request of a device, with the proof the tunnel core gives for it.
  Json guestParams(const std::string& name = "box", const std::string& model = "pc",
                   const std::string& os = "debian 12") {
    Json p = commonParams();
    const std::string secret = stack->configuration()["guest"]["proof_secret"].get<std::string>();
    p.update(Json{{"security_version", "1"},
                  {"device_name", name},
                  {"device_brand", "apple"},
                  {"device_model", model},
                  {"device_os_version", os},
                  {"sign", guestSign(secret, "1", name, model, os)}});
    return p;
  }
  // An unsigned JSON POST of the guest path, over plain HTTP from `source`.
  Json guest(const Json& params, const QString& source = QStringLiteral("127.0.0.1")) {
    const QUrl u(url("hub1", "http"));
    const QByteArray body = bytes(params);
    const QByteArray request =
        "POST /api/v3/guest/get HTTP/1.1\r\nHost: " + u.host().toLatin1() +
        "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
        QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    const RawAnswer a =
        rawExchange(u.host(), static_cast<quint16>(u.port()), request, nullptr, {}, source);
    return parse(a.body());
  }

  // A control call whose answer may be a refusal (400).
  HttpAnswer controlAnswer(const QString& path, const Json& body) {
    return http("POST", q(info["control"].get<std::string>()) + path, bytes(body));
  }
  Json accountsControl(const char* action, const Json& body) {
    return control("POST", QStringLiteral("/control/accounts/") + QLatin1String(action), body);
  }

  // A web service's base URL from client.json.
  QString setting(const char* key) const {
    return q(client["connection"].value(key, std::string()));
  }
};

}  // namespace devstacktest
