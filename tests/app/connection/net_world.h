#pragma once
// The world of the connection's network tests: the backend world with the development stack's
// "connection" settings (STUN servers, outside web services) taken from its client.json, and
// ways to drive a coroutine whose waits are timers of the virtual clock while its datagrams and
// HTTP exchanges travel for real.

#include "../backend/backend_world.h"

#include "connection_stack.h"
#include "stun_server.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace nettest {

using backendtest::BackendWorld;
using backendtest::q;

class NetWorld : public BackendWorld {
 protected:
  void startNetStack(Json overlay = Json::object()) {
    startStack(QStringLiteral("3"), std::move(overlay));
    if (!stack) return;
    client = stack->clientConfig();
    auto& settings = platform::Settings::instance();
    for (auto it = client["connection"].begin(); it != client["connection"].end(); ++it)
      settings.set(QStringLiteral("connection.") + QString::fromStdString(it.key()), it.value());
  }

  // The STUN server entries of client.json, in order.
  QStringList stunEntries() const {
    QStringList out;
    for (const Json& e : client["connection"]["stun_servers"]) out << q(e);
    return out;
  }
  devstack::StunServer* stunServer(const QString& name) const {
    return stack->connection()->stunServer(name);
  }
  qint64 stunRequests(const QString& name) const {
    return stunServer(name)->describe().value("requests", qint64(0));
  }
  // Posts to a control of the stack (GET without a body) and gives its answer.
  Json control(const QString& path, const Json& body = Json()) {
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(stack->controlUrl() + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply = body.is_null()
                               ? manager.get(request)
                               : manager.post(request, QByteArray::fromStdString(body.dump()));
    EXPECT_TRUE(testsupport::waitFor([reply] { return reply->isFinished(); }, 10000))
        << path.toStdString();
    const QByteArray answer = reply->readAll();
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200)
        << path.toStdString() << ": " << answer.toStdString();
    reply->deleteLater();
    return Json::parse(answer.begin(), answer.end(), nullptr, false);
  }

  // Lets real events run until `condition` holds (at most `realMs`).
  static bool settle(const std::function<bool()>& condition, int realMs = 5000) {
    return testsupport::waitFor(condition, realMs);
  }
  // Lets real events run for a short while: answers already sent on loopback arrive.
  static void drain(int realMs = 60) {
    QDeadlineTimer t(realMs);
    while (!t.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }

  Json client = Json::object();
};

// A task kept running in the background with its outcome readable at any time.
template <typename T>
struct Running {
  std::shared_ptr<coretest::detail::Outcome<T>> out =
      std::make_shared<coretest::detail::Outcome<T>>();
  bool done() const { return out->done; }
  T value() const {
    if (out->error) std::rethrow_exception(out->error);
    return *out->value;
  }
  std::exception_ptr error() const { return out->error; }
};
template <typename T>
Running<T> start(QCoro::Task<T> task) {
  Running<T> r;
  coretest::detail::keep(std::move(task), r.out);
  return r;
}
inline Running<coretest::detail::Done> start(QCoro::Task<> task) {
  return start(coretest::detail::asDone(std::move(task)));
}

}  // namespace nettest
