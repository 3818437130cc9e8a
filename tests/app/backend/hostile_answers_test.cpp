// Backend answers an attacker on the path could send: a redirect to another host or scheme, a
// body of hundreds of megabytes, JSON nested hundreds of thousands deep. Each call fails with
// an error; nothing is followed, held or walked past its bound.

#include "backend_world.h"

#include "app/backend/api_client.h"
#include "app/backend/socket_message.h"

#include "platform/config/settings.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace {

using backendtest::BackendWorld;

// A plain HTTP server on loopback. The n-th request is answered with the n-th head given (the
// last one for every request past them), followed, when `bodyBytes` is set, by that many zero
// bytes written as the peer reads them.
class RawHttpServer : public QObject {
 public:
  explicit RawHttpServer(QList<QByteArray> heads = {}, qint64 bodyBytes = 0)
      : heads_(std::move(heads)), bodyBytes_(bodyBytes) {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        ++connections_;
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
          QByteArray pending = s->property("pending").toByteArray() + s->readAll();
          for (qsizetype end; (end = pending.indexOf("\r\n\r\n")) >= 0;) {
            pending.remove(0, end + 4);
            s->write(heads_.value(std::min(requests_++, heads_.size() - 1)));
            s->setProperty("answered", true);
            feed(s);
          }
          s->setProperty("pending", pending);
        });
        QObject::connect(s, &QTcpSocket::bytesWritten, s, [this, s] { feed(s); });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  void setHeads(QList<QByteArray> heads) { heads_ = std::move(heads); }
  QString url(const QString& path = QStringLiteral("/api/v3/ping"),
              const QString& scheme = QStringLiteral("http")) const {
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(server_.serverPort()).arg(path);
  }
  int connections() const { return connections_; }
  qsizetype requests() const { return requests_; }
  qint64 written() const { return written_; }

 private:
  void feed(QTcpSocket* s) {
    if (bodyBytes_ == 0 || !s->property("answered").toBool()) return;
    while (written_ < bodyBytes_ && s->bytesToWrite() < (1 << 20)) {
      const qint64 n = std::min<qint64>(1 << 16, bodyBytes_ - written_);
      s->write(QByteArray(n, '\0'));
      written_ += n;
    }
    if (written_ >= bodyBytes_ && s->bytesToWrite() == 0) s->disconnectFromHost();
  }

  QTcpServer server_;
  QList<QByteArray> heads_;
  qint64 bodyBytes_;
  qint64 written_ = 0;
  qsizetype requests_ = 0;
  int connections_ = 0;
};

QByteArray redirectTo(const QString& location) {
  return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location.toUtf8() +
         "\r\nContent-Length: 0\r\n\r\n";
}
QByteArray okWith(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         QByteArray::number(static_cast<qsizetype>(body.size())) + "\r\n\r\n" +
         QByteArray::fromStdString(body);
}
// An answer whose arrays and objects sit `levels` deep, the outer object counted.
std::string nested(int levels) {
  return "{\"data\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

class HostileAnswers : public BackendWorld {
 protected:
  void SetUp() override {
    BackendWorld::SetUp();
    platform::Settings::instance().set(QStringLiteral("backend.http_answer_limit"), 1 << 20);
  }
  void TearDown() override {
    platform::Settings::instance().set(QStringLiteral("backend.http_answer_limit"), Json());
    BackendWorld::TearDown();
  }
  app::ApiResult get(const QString& url) { return await(api->sendGet(url, false, false, true)); }
};

TEST_F(HostileAnswers, EachFailsTheCallWithAnErrorAndNothingPastItsBoundIsFollowedOrRead) {
  RawHttpServer elsewhere({okWith("{\"data\":\"elsewhere\"}")});
  const qint64 huge = 300LL << 20;
  const QByteArray tooLarge = "The answer is larger than 1048576 bytes";
  struct Case {
    const char* what;
    QByteArray head;  // empty: a redirect to the server's own port over https, set below
    qint64 bodyBytes;
    QByteArray failure;
  };
  const Case cases[] = {
      {"a 307 to another host", redirectTo(elsewhere.url()), 0,
       "Redirect to another host or scheme refused"},
      {"a 307 to https on the same host and port",
       {},
       0,
       "Redirect to another host or scheme refused"},
      {"a 300 MB body of announced length",
       "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(huge) + "\r\n\r\n", huge,
       tooLarge},
      {"a 300 MB body that runs until the connection closes",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", huge, tooLarge},
      {"JSON nested 300,000 deep", okWith(nested(300000)), 0, "nests deeper than 128 levels"},
      {"JSON nested one level past the limit", okWith(nested(129)), 0,
       "nests deeper than 128 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawHttpServer server({c.head}, c.bodyBytes);
    if (c.head.isEmpty()) server.setHeads({redirectTo(server.url(QStringLiteral("/"), "https"))});
    const app::ApiResult r = get(server.url());
    EXPECT_TRUE(r.isError()) << r.value().dump();
    if (!r.isError()) continue;
    EXPECT_TRUE(r.error().fields.dump().find(c.failure.toStdString()) != std::string::npos)
        << r.error().fields.dump();
    EXPECT_LT(server.written(), 64LL << 20) << "the client stopped reading at the limit";
  }
  EXPECT_EQ(elsewhere.connections(), 0) << "the other host received nothing";
}

TEST_F(HostileAnswers, WithinTheBoundsTheSameAnswersAreTaken) {
  // A redirect on the same scheme, host and port is followed.
  RawHttpServer moving({redirectTo(QStringLiteral("/moved")), okWith("{\"data\":\"moved\"}")});
  app::ApiResult r = get(moving.url());
  ASSERT_FALSE(r.isError()) << r.error().fields.dump();
  EXPECT_EQ(r.data(), "moved");
  EXPECT_EQ(moving.requests(), 2);
  // An answer as large as the limit, and JSON nested as deep as it.
  RawHttpServer large({okWith("{\"data\":\"" + std::string((1 << 20) - 12, 'x') + "\"}")});
  r = get(large.url());
  EXPECT_FALSE(r.isError()) << r.error().fields.dump();
  RawHttpServer deep({okWith(nested(128))});
  r = get(deep.url());
  EXPECT_FALSE(r.isError()) << r.error().fields.dump();
}

// A download with a limit of its own (a chat video, larger than the setting's 1 MiB here)
// takes answers up to that limit and refuses one byte more, whether the length is announced
// or the body runs until the connection closes.
TEST_F(HostileAnswers, ARequestsOwnAnswerLimitReplacesTheSetting) {
  const qint64 own = 3LL << 20;
  struct Case {
    const char* what;
    qint64 bodyBytes;
    bool announced;
    bool taken;
  };
  const Case cases[] = {
      {"2 MiB of announced length", 2LL << 20, true, true},
      {"as large as the own limit, announced", own, true, true},
      {"as large as the own limit, until the close", own, false, true},
      {"one byte more, announced", own + 1, true, false},
      {"one byte more, until the close", own + 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QByteArray head =
        c.announced
            ? "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(c.bodyBytes) + "\r\n\r\n"
            : QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    RawHttpServer server({head}, c.bodyBytes);
    auto client = app::createHttpClient();
    app::HttpRequest request;
    request.url = QUrl(server.url(QStringLiteral("/video.mp4")));
    request.answerLimit = own;
    auto exchange = [&]() -> QCoro::Task<qint64> {
      try {
        const app::HttpResponse response = co_await client->send(std::move(request));
        co_return response.body.size();
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("larger than 3145728 bytes"), std::string::npos)
            << e.what();
        co_return -1;
      }
    };
    EXPECT_EQ(await(exchange()), c.taken ? c.bodyBytes : -1);
  }
  // Without one, the setting holds.
  RawHttpServer server({"HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n"}, 2LL << 20);
  auto client = app::createHttpClient();
  app::HttpRequest request;
  request.url = QUrl(server.url(QStringLiteral("/video.mp4")));
  auto exchange = [&]() -> QCoro::Task<bool> {
    try {
      co_await client->send(std::move(request));
      co_return true;
    } catch (const std::exception&) {
      co_return false;
    }
  };
  EXPECT_FALSE(await(exchange()));
}

TEST_F(HostileAnswers, ASocketReplyNestedDeepIsTheFormatFailure6007) {
  const app::MessageReply reply =
      app::MessageReply::fromBytes(QByteArray::fromStdString(nested(300000)));
  ASSERT_TRUE(reply.error);
  EXPECT_EQ((*reply.error)["code"], "6007");
  EXPECT_TRUE(app::MessageReply::fromBytes(QByteArray::fromStdString(nested(128))).data)
      << "nested as deep as the limit, it is an answer like any other";
}

}  // namespace
