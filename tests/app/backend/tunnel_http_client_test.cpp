// The tunnel-aware HTTP client: which requests are carried over the socket transport, a chat
// request carried to the development backend's hub, the refusals, and the unpacking of hub
// answers into responses.

#include "backend_world.h"

#include "app/backend/tunnel_http_client.h"
#include "app/core/service_locator.h"

namespace backendtest {
namespace {

using app::BackendTunnelAwareHttpClient;
using app::HttpRequest;
using app::MessageReply;

// Drives the client in three ways: the rule that picks the transport, whole requests carried by a
// running hub, and toHttpResponse fed with replies made by hand. The rule depends on HostState,
// where the mode has to be recomputed after the chosen host changes. Failures arrive as
// HttpClientError, whose text tells the origin: "zelt tunnel:" for refusals on the client's side,
// "zelt hub:" for those of the hub, and the transport's own message otherwise.
class TunnelHttp : public BackendWorld {
 protected:
  std::optional<QString> failureOf(QCoro::Task<app::HttpResponse> task) {
    // The task is handed over as a parameter so that it lives in the coroutine's frame. Success
    // gives no value; exceptions of other types are not turned into text.
    auto run = [](QCoro::Task<app::HttpResponse> t) -> QCoro::Task<std::optional<QString>> {
      try {
        co_await std::move(t);
      } catch (const app::HttpClientError& e) {
        co_return e.message();
      }
      co_return std::nullopt;
    };
    return await(run(std::move(task)));
  }
};

TEST_F(TunnelHttp, WhichRequestsAreCarried) {
  auto& state = app::service<app::HostState>();
  state.chosenHost = QStringLiteral("zelt://hub.example:8443");
  state.recomputeApiMode();
  ASSERT_EQ(state.apiMode(), "zelt");
  // In mode zelt a request is carried when scheme, host and port all match the chosen host; tcp
  // addresses are carried in either mode.
  EXPECT_TRUE(app::usesTunnelTransport(QUrl("zelt://hub.example:8443/chat/api")));
  EXPECT_FALSE(app::usesTunnelTransport(QUrl("zelt://hub.example/chat/api"))) << "another port";
  EXPECT_FALSE(app::usesTunnelTransport(QUrl("https://hub.example:8443/chat/api")))
      << "another scheme";
  EXPECT_TRUE(app::usesTunnelTransport(QUrl("tcp://chat.example:7/x"))) << "tcp always";
  state.chosenHost = QStringLiteral("https://hub.example:8443");
  state.recomputeApiMode();
  EXPECT_FALSE(app::usesTunnelTransport(QUrl("https://hub.example:8443/chat/api")))
      << "not in mode zelt";
  EXPECT_TRUE(app::usesTunnelTransport(QUrl("tcp://chat.example:7/x")));
}

TEST_F(TunnelHttp, AChatRequestIsCarriedOverTheSocketTransportInModeZelt) {
  startStack(QStringLiteral("zelt"));
  useHost(hub(0));
  BackendTunnelAwareHttpClient client;
  const QString control = stack->controlUrl();
  // The base URL is a function, so replacing it later affects the next request of the same client.
  // It supplies the envelope's domain, while the request's own URL names the hub.
  client.baseUrl = [control] { return control; };
  HttpRequest request;
  request.method = "POST";
  request.url = QUrl(hub(0) + "/control/echo?status=201");
  request.headers = {{"Content-Type", "application/json"}, {"X-Chat", "1"}};
  request.body = R"({"text":"hello","n":2})";
  const app::HttpResponse response = await(client.send(request));
  EXPECT_EQ(response.statusCode, 201);
  const Json echoed = app::parseJson(response.body);
  // The echo shows what reached the far end: the path without its query, the body as parsed JSON
  // and the custom header.
  EXPECT_EQ(echoed["method"], "POST");
  EXPECT_EQ(echoed["path"], "/control/echo");
  EXPECT_EQ(echoed["body"], (Json{{"text", "hello"}, {"n", 2}}));
  EXPECT_EQ(echoed["headers"]["X-Chat"], "1");
  EXPECT_EQ(response.header("content-length"), QByteArray::number(response.body.size()));
  const Json log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["transport"], "tcp");
  EXPECT_EQ(log[0]["carried"], true);
  EXPECT_EQ(log[0]["domain"], control.toStdString());

  // Attachments cannot travel this way; a body that is not JSON never opens a connection.
  HttpRequest upload = request;
  // An empty form is enough for the refusal; what counts is that one is present.
  upload.multipart = app::MultipartForm{};
  EXPECT_EQ(failureOf(client.send(upload)), "zelt tunnel: attachments are not supported");
  HttpRequest text = request;
  text.body = "plain words";
  const auto refused = failureOf(client.send(text));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->startsWith("zelt tunnel: request body is not valid JSON ("))
      << refused->toStdString();
  // The count is still one, so neither refused request reached the hub.
  EXPECT_EQ(requests().size(), 1u);

  // A JSON list travels as an empty data object; the hub's refusal is the client's failure.
  HttpRequest list = request;
  list.body = "[1,2]";
  const Json listed = app::parseJson(await(client.send(list)).body);
  EXPECT_EQ(listed["body"], Json::object());
  // The hub does not accept this base URL, so the refusal comes back in its answer and not from
  // the client's own checks.
  client.baseUrl = [] { return QStringLiteral("https://chat.example"); };
  const auto hubRefusal = failureOf(client.send(request));
  ASSERT_TRUE(hubRefusal);
  EXPECT_TRUE(hubRefusal->startsWith("zelt hub: ")) << hubRefusal->toStdString();

  host(hub(0))->setDown(true);
  const auto down = failureOf(client.send(request));
  ASSERT_TRUE(down);
  EXPECT_TRUE(down->startsWith("SocketException: ")) << down->toStdString();
}

TEST_F(TunnelHttp, HubAnswersBecomeResponses) {
  BackendTunnelAwareHttpClient client;
  HttpRequest request;
  request.url = QUrl("tcp://h:1/x");
  MessageReply reply;
  // The data is written out as JSON, so a string body keeps its quotes. A status of 404 is still a
  // response, not a failure.
  reply.data = Json{{"status", 404}, {"data", "not found"}};
  app::HttpResponse r = client.toHttpResponse(reply, request);
  EXPECT_EQ(r.statusCode, 404);
  EXPECT_EQ(r.body, QByteArray("\"not found\""));

  // Without a status the response is a 200. Header lists are joined with a comma and numbers
  // become text. The length is counted from the rebuilt body, 7 bytes for {"a":1}, and the chunked
  // marking is dropped because it does not describe that body.
  reply.data = Json{{"data", {{"a", 1}}},
                    {"headers",
                     {{"Content-Length", "99"},
                      {"Set-Cookie", {"a=1", "b=2"}},
                      {"X-N", 5},
                      {"Transfer-Encoding", "chunked"}}}};
  r = client.toHttpResponse(reply, request);
  EXPECT_EQ(r.statusCode, 200);
  EXPECT_EQ(r.body, QByteArray(R"({"a":1})"));
  EXPECT_EQ(r.header("set-cookie"), "a=1, b=2");
  EXPECT_EQ(r.header("x-n"), "5");
  EXPECT_EQ(r.header("content-length"), "7") << "the hub's length is not copied";
  EXPECT_EQ(r.header("transfer-encoding"), "");

  // A fractional status is cut, 201.9 to 201, but a status given as text is an error. Missing data
  // leaves the body empty.
  reply.data = Json{{"status", 201.9}};
  r = client.toHttpResponse(reply, request);
  EXPECT_EQ(r.statusCode, 201);
  EXPECT_TRUE(r.body.isEmpty());
  reply.data = Json{{"status", "201"}};
  EXPECT_THROW(client.toHttpResponse(reply, request), app::AppError);

  // If nothing is thrown this returns an empty string, which then fails the comparison at the
  // caller.
  auto message = [&](const MessageReply& m) {
    try {
      client.toHttpResponse(m, request);
    } catch (const app::HttpClientError& e) {
      EXPECT_EQ(e.uri(), request.url);
      return e.message();
    }
    return QString();
  };
  // Both false and "fail" mark a refused request; the reason is used when there is one, and a
  // general text otherwise.
  reply.data = Json{{"ok", false}};
  EXPECT_EQ(message(reply), "zelt hub: request failed");
  reply.data = Json{{"ok", "fail"}, {"reason", "busy"}};
  EXPECT_EQ(message(reply), "zelt hub: busy");
  EXPECT_EQ(message(MessageReply::failure("Connection timeout", "6004", "TimeoutException")),
            "Connection timeout");
  // An error without a message still counts as a failure and gets a fallback text.
  MessageReply noMessage;
  noMessage.error = Json::object();
  EXPECT_EQ(message(noMessage), "zelt tunnel error");
}

TEST_F(TunnelHttp, TheRegisteredClientIsTheBackendsWithTheChatBaseUrl) {
  // The backend is registered first because the lazy registration asks serviceFactories for the
  // client when it is first needed.
  app::registerBackend(app::ServiceLocator::instance());
  app::ServiceLocator::instance().registerLazy<app::TunnelAwareHttpClient>(
      [] { return app::serviceFactories().tunnelAwareHttpClient(); });
  auto client = app::tunnelAwareHttpClient();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->timeout, app::Milliseconds(30000));
  EXPECT_TRUE(app::serviceFactories().isKnownHub);
  // The host is changed after registration, so apiHostUrl must read HostState at the time of the
  // call.
  app::service<app::HostState>().chosenHost = QStringLiteral("https://hub.example");
  EXPECT_EQ(app::serviceFactories().apiHostUrl(), "https://hub.example");
}

}  // namespace
}  // namespace backendtest
