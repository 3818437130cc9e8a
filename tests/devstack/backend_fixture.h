#pragma once
// Talks to the development backend from the wire side, as a client would: its own signing,
// scrambling, HTTP and socket exchanges, written here from the wire format and not taken from
// the backend. Only the stack's start and its published addresses come from the backend.

#include "stack.h"

#include "test_env.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QUrl>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <memory>

namespace devstacktest {

using Json = nlohmann::ordered_json;

inline QString q(const std::string& s) { return QString::fromStdString(s); }
inline QByteArray bytes(const Json& j) { return QByteArray::fromStdString(j.dump()); }
inline Json parse(const QByteArray& b) { return Json::parse(b.begin(), b.end(), nullptr, false); }

inline QByteArray md5(const QByteArray& text) {
  return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
}

// The map form: "timestamp" set (in place when present), the members sorted by the UTF-16 code
// units of their keys, compact JSON, the constant appended; "sign" added last.
inline Json signMap(Json params, const QByteArray& constant,
                    qint64 timestamp = QDateTime::currentMSecsSinceEpoch()) {
  params["timestamp"] = timestamp;
  std::vector<std::pair<QString, Json>> members;
  for (auto it = params.begin(); it != params.end(); ++it)
    members.emplace_back(q(it.key()), it.value());
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json sorted = Json::object();
  for (const auto& [k, v] : members) sorted[k.toStdString()] = v;
  params["sign"] = md5(bytes(sorted) + constant).toStdString();
  return params;
}

// The query form over an encoded path and query: the timestamp suffix, then "&" and the digits
// replaced through the table, digested; the URL carries the unreplaced text.
inline QByteArray signQuery(const QByteArray& pathAndQuery, const QString& table,
                            qint64 timestamp = QDateTime::currentMSecsSinceEpoch()) {
  const QByteArray suffix = QByteArray(pathAndQuery.contains('?') ? "&" : "?") +
                            "timestamp=" + QByteArray::number(timestamp);
  QString text = QString::fromUtf8(pathAndQuery + suffix);
  text.replace(QLatin1Char('&'), table[0]);
  for (int d = 0; d < 10; ++d) text.replace(QLatin1Char(char('0' + d)), table[d + 1]);
  return pathAndQuery + suffix + "&sign=" + md5(text.toUtf8());
}

inline QByteArray scrambleRequest(const QByteArray& plain) {
  QByteArray out = plain;
  const char k = static_cast<char>(plain.size() % 256);
  for (char& c : out) c = static_cast<char>(c ^ k);
  return out;
}

inline QByteArray unscrambleReply(const QByteArray& wire) {
  QByteArray out = wire;
  const char k = static_cast<char>(wire.size() % 256);
  for (qsizetype i = 1; i < out.size(); ++i) out[i] = static_cast<char>(wire[i] ^ k ^ out[i - 1]);
  return out;
}

// The common parameters, in their order.
inline Json commonParams(const char* lang = "en") {
  return Json{{"app", "plenvik"},
              {"version", "1.0.0"},
              {"lang", lang},
              {"platform", "macos"},
              {"device", "0123456789abcdef0123456789abcdef"},
              {"channel", "plenvik"}};
}
inline QByteArray commonQuery(const char* lang = "en") {
  return QByteArray("app=plenvik&version=1.0.0&lang=") + lang +
         "&platform=macos&device=0123456789abcdef0123456789abcdef&channel=plenvik";
}

struct HttpAnswer {
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  int status = 0;
  QByteArray body;
  QList<QNetworkReply::RawHeaderPair> headers;
  Json json() const { return parse(body); }
};

struct SocketAnswer {
  bool connected = false;
  bool closedByServer = false;
  QAbstractSocket::SocketError error = QAbstractSocket::UnknownSocketError;
  QByteArray wire;  // as received
  Json json() const { return parse(unscrambleReply(wire)); }
};

class BackendTest : public ::testing::Test {
 protected:
  void TearDown() override { stack.reset(); }

  void start(const QString& mode = QStringLiteral("3"), Json overlay = Json::object()) {
    devstack::StackOptions options;
    options.apiMode = mode;
    options.overlay = std::move(overlay);
    start(options);
  }
  void start(const devstack::StackOptions& options) {
    stack.reset();
    stack = std::make_unique<devstack::BackendStack>();
    QString error;
    ASSERT_TRUE(stack->start(options, &error)) << error.toStdString();
    info = stack->info();
    client = stack->clientConfig();
    constant = QByteArray::fromStdString(client["backend"]["sign_constant"].get<std::string>());
    table = q(client["backend"]["sign_substitutions"].get<std::string>());
    tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromData(
        QByteArray::fromStdString(client["backend"]["trusted_root"].get<std::string>())));
  }

  // A host's URL by name and kind ("https", "http", "tcp").
  QString url(const std::string& name, const char* kind = "https") const {
    for (const Json& h : info["hosts"])
      if (h["name"] == name) return q(h.value(kind, std::string()));
    if (name == "pages") return q(info["pages"].value(kind, std::string()));
    return {};
  }

  HttpAnswer http(const QByteArray& method, const QString& target, const QByteArray& body = {},
                  const QByteArray& contentType = "application/json; charset=utf-8",
                  int timeoutMs = 10000) {
    QList<QPair<QByteArray, QByteArray>> headers;
    if (!body.isEmpty()) headers.append({QByteArray("Content-Type"), contentType});
    return send(method, target, headers, body, timeoutMs);
  }
  // Any request with the headers given.
  HttpAnswer send(const QByteArray& method, const QString& target,
                  const QList<QPair<QByteArray, QByteArray>>& headers = {},
                  const QByteArray& body = {}, int timeoutMs = 10000) {
    QNetworkRequest request(QUrl::fromEncoded(target.toUtf8(), QUrl::StrictMode));
    request.setSslConfiguration(tls);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    // HEAD through its own operation: as a custom verb the reply would wait for a body.
    QNetworkReply* reply =
        method == "HEAD" ? nam.head(request) : nam.sendCustomRequest(request, method, body);
    EXPECT_TRUE(testsupport::waitFor([reply] { return reply->isFinished(); }, timeoutMs))
        << target.toStdString();
    HttpAnswer a;
    a.error = reply->error();
    a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    a.body = reply->readAll();
    a.headers = reply->rawHeaderPairs();
    reply->deleteLater();
    return a;
  }
  HttpAnswer postSigned(const QString& url, Json params) {
    return http("POST", url, bytes(signMap(std::move(params), constant)));
  }
  HttpAnswer getSigned(const QString& base, const QByteArray& pathAndQuery) {
    return http("GET", base + QString::fromUtf8(signQuery(pathAndQuery, table)));
  }

  // One socket-message exchange: the bytes written as they are (already scrambled), the reply
  // read until the server closes.
  // With `halfClose` the sending side is shut after the last chunk.
  SocketAnswer exchange(const QString& tcpUrl, const QList<QByteArray>& chunks,
                        int timeoutMs = 10000, bool halfClose = false) {
    const QUrl u(tcpUrl);
    QTcpSocket socket;
    SocketAnswer a;
    socket.connectToHost(u.host(), static_cast<quint16>(u.port()));
    bool failed = false;
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, [&](QAbstractSocket::SocketError e) {
      if (e != QAbstractSocket::RemoteHostClosedError) failed = true;
      a.error = e;
    });
    if (!testsupport::waitFor(
            [&] { return socket.state() == QAbstractSocket::ConnectedState || failed; }, timeoutMs))
      return a;
    if (failed) return a;
    a.connected = true;
    for (const QByteArray& chunk : chunks) {
      socket.write(chunk);
      EXPECT_TRUE(
          testsupport::waitFor([&] { return socket.bytesToWrite() == 0 || failed; }, timeoutMs));
    }
    if (halfClose) ::shutdown(static_cast<int>(socket.socketDescriptor()), SHUT_WR);
    QObject::connect(&socket, &QIODevice::readyRead, [&] { a.wire += socket.readAll(); });
    a.closedByServer = testsupport::waitFor(
        [&] { return socket.state() == QAbstractSocket::UnconnectedState || failed; }, timeoutMs);
    if (socket.isOpen()) a.wire += socket.readAll();
    return a;
  }
  SocketAnswer message(const QString& tcpUrl, const QString& path, const Json& data) {
    const QUrl u(tcpUrl);
    Json envelope = {{"domain", u.host().toStdString()},
                     {"path", path.toStdString()},
                     {"data", data},
                     {"timestamp", QDateTime::currentMSecsSinceEpoch()}};
    return exchange(tcpUrl, {scrambleRequest(bytes(envelope))});
  }

  Json control(const QByteArray& method, const QString& path, const Json& body = Json()) {
    const HttpAnswer a = http(method, q(info["control"].get<std::string>()) + path,
                              body.is_null() ? QByteArray() : bytes(body));
    EXPECT_EQ(a.status, 200) << path.toStdString() << ": " << a.body.toStdString();
    return a.json();
  }
  // The request log entries after `since`.
  Json requests(qint64 since = 0) {
    return control("GET", QStringLiteral("/control/requests?since=%1").arg(since));
  }

  std::unique_ptr<devstack::BackendStack> stack;
  Json info;
  Json client;
  QByteArray constant;
  QString table;
  QSslConfiguration tls;
  QNetworkAccessManager nam;
};

}  // namespace devstacktest
