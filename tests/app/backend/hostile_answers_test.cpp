// Backend answers an attacker on the path could send: a redirect to another host, a body of
// hundreds of megabytes, JSON nested hundreds of thousands deep. Each call fails with an error;
// nothing is followed, held or walked past its bound.

#include "backend_world.h"

#include "app/backend/api_client.h"
#include "app/backend/api_errors.h"
#include "app/backend/http_client.h"
#include "app/backend/socket_message.h"

#include "platform/config/settings.h"
#include "test_env.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace {

using backendtest::BackendWorld;

// A plain HTTP server on loopback that answers every request with `head` and then, when
// `bodyBytes` is set, that many zero bytes written as the peer reads them.
class RawHttpServer : public QObject {
 public:
  explicit RawHttpServer(QByteArray head, qint64 bodyBytes = 0)
      : head_(std::move(head)), bodyBytes_(bodyBytes) {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        ++connections_;
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
          if (!s->readAll().contains("\r\n\r\n") || s->property("answered").toBool()) return;
          s->setProperty("answered", true);
          s->write(head_);
          feed(s);
        });
        QObject::connect(s, &QTcpSocket::bytesWritten, s, [this, s] { feed(s); });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  QString url(const QString& path = QStringLiteral("/api/v3/ping")) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
  }
  int connections() const { return connections_; }
  qint64 written() const { return written_; }

 private:
  void feed(QTcpSocket* s) {
    if (!s->property("answered").toBool()) return;
    while (written_ < bodyBytes_ && s->bytesToWrite() < (1 << 20)) {
      const qint64 n = std::min<qint64>(1 << 16, bodyBytes_ - written_);
      s->write(QByteArray(n, '\0'));
      written_ += n;
    }
    if (written_ >= bodyBytes_ && s->bytesToWrite() == 0) s->disconnectFromHost();
  }

  QTcpServer server_;
  QByteArray head_;
  qint64 bodyBytes_;
  qint64 written_ = 0;
  int connections_ = 0;
};

class HostileAnswers : public BackendWorld {
 protected:
  // The failure of one GET through the backend's HTTP client (empty: it succeeded).
  QString failureOf(const QString& url) {
    auto client = app::createHttpClient();
    app::HttpRequest request;
    request.url = QUrl(url);
    auto out = std::make_shared<backendtest::detail::Outcome<app::HttpResponse>>();
    backendtest::detail::keep(client->send(request), out);
    EXPECT_TRUE(testsupport::waitFor([&] { return out->done; }, 20000));
    if (!out->error) return {};
    try {
      std::rethrow_exception(out->error);
    } catch (const app::HttpClientError& e) {
      return e.message();
    } catch (const std::exception& e) {
      return QString::fromUtf8(e.what());
    }
  }
};

TEST_F(HostileAnswers, ARedirectToAnotherHostFailsAndThatHostReceivesNothing) {
  RawHttpServer elsewhere("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  RawHttpServer redirecting("HTTP/1.1 307 Temporary Redirect\r\nLocation: " +
                            elsewhere.url().toUtf8() + "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(failureOf(redirecting.url()), "Redirect to another host or scheme refused");
  EXPECT_EQ(elsewhere.connections(), 0);
  // Nor to another scheme of the same host.
  RawHttpServer toTls(
      "HTTP/1.1 307 Temporary Redirect\r\nLocation: https://127.0.0.1:1/\r\n"
      "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(failureOf(toTls.url()), "Redirect to another host or scheme refused");
}

TEST_F(HostileAnswers, A300MegabyteAnswerFailsAndIsNeitherReadNorHeld) {
  platform::Settings::instance().set(QStringLiteral("backend.http_answer_limit"), 1 << 20);
  const qint64 huge = 300LL << 20;
  RawHttpServer announced("HTTP/1.1 200 OK\r\nContent-Length: 314572800\r\n\r\n", huge);
  EXPECT_EQ(failureOf(announced.url()), "The answer is larger than 1048576 bytes");
  RawHttpServer unannounced("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", huge);
  EXPECT_EQ(failureOf(unannounced.url()), "The answer is larger than 1048576 bytes");
  EXPECT_LT(unannounced.written(), 64LL << 20) << "the client stopped reading at the limit";
  platform::Settings::instance().set(QStringLiteral("backend.http_answer_limit"), Json());
}

TEST_F(HostileAnswers, AnswersNestedDeepFailWithAFormatErrorOverEitherTransport) {
  const std::string deep = "{\"data\":" + std::string(300000, '[') + std::string(300000, ']') + "}";
  // Over HTTP (parsed on a worker: the text is long).
  auto out = std::make_shared<backendtest::detail::Outcome<std::optional<Json>>>();
  backendtest::detail::keep(app::BackendApiClient::decodeBody(QString::fromStdString(deep)), out);
  ASSERT_TRUE(testsupport::waitFor([&] { return out->done; }));
  ASSERT_TRUE(out->error);
  EXPECT_THROW(std::rethrow_exception(out->error), app::FormatError);
  // Over the socket-message transport.
  const app::MessageReply reply = app::MessageReply::fromBytes(QByteArray::fromStdString(deep));
  ASSERT_TRUE(reply.error);
  EXPECT_EQ((*reply.error)["code"], "6007");
  // Nested as deep as the limit, it is an answer like any other.
  const std::string deepest = "{\"data\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(app::MessageReply::fromBytes(QByteArray::fromStdString(deepest)).data);
}

}  // namespace
