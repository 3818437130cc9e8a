/*
 * Lets a test drive the app's chat code against a running development stack, with the route to the
 * chat service chosen by the test parameter. Setup starts the stack, puts the route into the
 * remote configuration, and registers the backend, the HTTP client and the chat in the service
 * locator, in that order. Client configurations built here share one token service, so an
 * unauthorized answer to one client clears the token for the others too. Tests run coroutine tasks
 * while moving the virtual clock, and read back over a separate real connection what the service
 * received.
 */
#pragma once
// The app's chat against the development stack's chat service, reached the three ways a client
// reaches it: directly, through a hub's "/proxy/wendle" in an HTTP API mode, and carried over
// the socket-message transport in the zelt mode. The hub is a known one, so the production
// deployment answers; virtual time for the client, real sockets for the exchanges.

#include "app/backend/tunnel_http_client.h"
#include "app/chat/chat.h"
#include "app/chat/wendle_core/chat_client.h"
#include "app/core/service_locator.h"

#include "../backend/backend_world.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>

namespace chattest {

struct ChatRoute {
  const char* name;
  const char* mode;  // the API mode of the stack
  bool viaProxy;
};
inline std::string routeName(const ::testing::TestParamInfo<ChatRoute>& info) {
  return info.param.name;
}

class ChatServiceWorld : public backendtest::BackendWorld,
                         public ::testing::WithParamInterface<ChatRoute> {
 protected:
  void SetUp() override {
    BackendWorld::SetUp();
    startStack(QString::fromLatin1(GetParam().mode), Json::object(), true,
               testsupport::outputDir() + QStringLiteral("/bin/plenvik-devstack-chat"));
    useHost(hub(0));
    const Json info = stack->info();
    // A failed assertion ends SetUp here, before the control address and the token service are
    // set. Google Test then skips the test body but still runs TearDown, where resetting the empty
    // pointer does nothing.
    ASSERT_TRUE(info.contains("chat")) << info.dump();
    control = QString::fromStdString(info["chat"]["control"].get<std::string>());
    auto& remote = app::service<app::RemoteConfig>();
    // The key map holds text, so the flag goes in as the word "true" or "false". It is set before
    // the chat is registered and taken out again in TearDown.
    remote.keyMap.insert(QStringLiteral("wendle_via_proxy"),
                         GetParam().viaProxy ? QStringLiteral("true") : QStringLiteral("false"));
    remote.wendleClientId = QString::fromStdString(info["chat"]["client_id"].get<std::string>());
    app::registerBackend(app::ServiceLocator::instance());
    auto http = std::make_shared<app::BackendTunnelAwareHttpClient>();
    // The base is a callable, so the address is worked out when the client asks for it and not
    // frozen during setup.
    http->baseUrl = [] { return app::chatServiceUrl(); };
    auto& locator = app::ServiceLocator::instance();
    locator.registerSingleton<app::TunnelAwareHttpClient>(http);
    app::registerChat(locator);
    tokens = app::chatTokenService();
  }
  void TearDown() override {
    tokens.reset();
    app::service<app::RemoteConfig>().keyMap.remove(QStringLiteral("wendle_via_proxy"));
    // SetUp does not insert this key. Removing it here covers a test that added it, so its domain
    // cannot leak into the next route.
    app::service<app::RemoteConfig>().keyMap.remove(QStringLiteral("hub_http_domain"));
    BackendWorld::TearDown();
  }

  bool carried() const { return QString::fromLatin1(GetParam().mode) == QLatin1String("zelt"); }

  // A signed-in customer of this installation.
  app::ChatCustomer customer(const QString& uid = QStringLiteral("42")) const {
    app::UserRecord user;
    user.uid = uid;
    user.token = QStringLiteral("login-") + uid;
    user.name = QStringLiteral("ann");
    return app::chatCustomerFor(&user, true, app::service<app::AppConfigService>().deviceId,
                                QStringLiteral("plenvik"));
  }
  app::ChatClientConfig clientConfig(const app::ChatCustomer& c) {
    app::ChatConfig config;
    config.customer = c;
    config.baseUrl = [] { return app::chatBaseUrl(); };
    // The lambdas copy this shared pointer instead of capturing the fixture, so a configuration
    // that outlives TearDown still holds a live token service.
    auto t = tokens;
    config.tokenFetcher = [t](app::ChatCustomer who) { return t->fetchToken(std::move(who)); };
    config.onUnauthorized = [t] { t->clear(); };
    config.language = QStringLiteral("en");
    config.httpClient = std::make_shared<app::SharedChatHttpClient>();
    return app::chatClientConfigFrom(config);
  }

  // The chat service's controls and request log.
  Json chatControl(const QString& path, const Json& body = Json::object()) {
    return exchange("POST", control + path, QByteArray::fromStdString(body.dump()));
  }
  Json chatLog(qint64 since = 0) {
    return exchange("GET", control + QStringLiteral("/control/requests?since=%1").arg(since), {});
  }
  // The log entries of one operation after `since`.
  Json entries(const char* op, qint64 since = 0) {
    Json out = Json::array();
    for (const Json& e : chatLog(since))
      if (e["op"] == op) out.push_back(e);
    return out;
  }
  // Taken before an action, this number serves as the `since` of a later `entries` call, which
  // then leaves out earlier traffic. An empty log gives 0, the same as the default.
  qint64 lastChatSeq() {
    const Json log = chatLog();
    return log.empty() ? 0 : log.back()["seq"].get<qint64>();
  }

  // Runs a task to its end; virtual time moves by `step` whenever nothing else happens.
  template <typename T>
  std::shared_ptr<coretest::detail::Outcome<T>> settle(QCoro::Task<T> task,
                                                       app::Milliseconds step = {}) {
    // The outcome is shared between the running task and this loop, so a task that ends after the
    // deadline still has somewhere to write its result.
    auto out = std::make_shared<coretest::detail::Outcome<T>>();
    coretest::detail::keep(std::move(task), out);
    // The limit is 20 seconds of real time, however far the virtual clock has moved.
    QDeadlineTimer deadline(20000);
    while (!out->done && !deadline.hasExpired()) {
      // With a step, each wait lasts at most 5 ms of real time, so a step of 1000 ms moves the
      // client a virtual second per quiet slice. The second check of `done` keeps the clock still
      // once the task has ended.
      testsupport::waitFor([&] { return out->done; }, step.count() > 0 ? 5 : 50);
      if (!out->done && step.count() > 0) clock->advance(step);
    }
    EXPECT_TRUE(out->done) << "the task did not finish";
    return out;
  }
  std::shared_ptr<coretest::detail::Outcome<coretest::detail::Done>> settle(
      QCoro::Task<> task, app::Milliseconds step = {}) {
    // Wrapping the valueless task gives it a result type, so both overloads share one loop.
    return settle(coretest::detail::asDone(std::move(task)), step);
  }
  template <typename T>
  static QString failure(const std::shared_ptr<coretest::detail::Outcome<T>>& out) {
    return out->error ? app::chatFailureText(out->error) : QString();
  }

  QString control;
  std::shared_ptr<app::AppChatTokenService> tokens;

 private:
  Json exchange(const QByteArray& method, const QString& url, const QByteArray& body) {
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    // The body is sent with a POST; a GET drops it, which is why `chatLog` passes an empty one.
    QNetworkReply* reply = method == "GET" ? nam.get(request) : nam.post(request, body);
    EXPECT_TRUE(testsupport::waitFor([&] { return reply->isFinished(); }, 10000))
        << url.toStdString();
    const Json answer = app::parseJson(reply->readAll());
    reply->deleteLater();
    return answer;
  }
};

}  // namespace chattest
