// Each API mode's transport against the hosts, the socket-message wire format, TLS with the
// stack's own authority, and carried HTTP requests answered in the hub form.

#include "backend_fixture.h"

#include <QStringDecoder>

namespace devstacktest {
namespace {

// Speaks to the stack as a client of each API mode would, over HTTPS, plain HTTP and the raw TCP
// socket, and checks the answers. A test first calls start(), which brings up the stack with a
// mode and optional settings, and then takes host addresses from url() or the client
// configuration. HTTP calls wrap their result in "data", while socket replies carry it directly.
// After the exchange, requests() returns the backend's log, which shows what the server understood
// and not only what it replied.
class Transports : public BackendTest {};

// What a client in each mode sends for the heartbeat and the configuration.
TEST_F(Transports, EveryApiModeIsSpokenOnItsOwnTransportAndPath) {
  // In mode "zelt" only the transport differs: it uses the paths of mode "3" and is told version
  // "3" by the remote configuration.
  const struct {
    const char* mode;
    const char* hubScheme;
    const char* remoteVersion;
    const char* transport;
    const char* pingPath;
  } modes[] = {
      {"1", "https://", "1", "https", "/light/link"},
      {"get", "https://", "get", "https", "/api/v3/ping"},
      {"3", "https://", "3", "https", "/api/v3/ping"},
      {"zelt", "tcp://", "3", "tcp", "/api/v3/ping"},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    // Each start begins with an empty request log, which the count of exactly two entries further
    // down depends on.
    start(QString::fromLatin1(m.mode));
    const Json hubs = client["backend"]["hub_hosts"];
    ASSERT_EQ(hubs.size(), 3u);
    for (const Json& h : hubs)
      EXPECT_TRUE(q(h.get<std::string>()).startsWith(QLatin1String(m.hubScheme)));
    const QString hub = q(hubs[0].get<std::string>());
    const std::string mode = m.mode;

    Json pingData, config;
    // Socket answers are read as they are, while the HTTP branches take "data" out first, so the
    // checks after the branches work on the same shape.
    if (mode == "zelt") {
      pingData =
          message(hub, QStringLiteral("/api/v3/ping"), signMap(Json::object(), constant)).json();
      config =
          message(hub, QStringLiteral("/api/v3/configurations"), signMap(commonParams(), constant))
              .json();
    } else if (mode == "1" || mode == "get") {
      pingData = getSigned(hub, m.pingPath).json()["data"];
      // Each path ends in the separator that commonQuery() needs: "&" where the path already has a
      // query, "?" where it does not.
      const QByteArray configPath =
          mode == "1" ? "/light/dispatch/v2?cmd=const&" : "/api/v3/configurations?";
      config = getSigned(hub, configPath + commonQuery()).json()["data"];
    } else {
      pingData = postSigned(hub + m.pingPath, Json::object()).json()["data"];
      config = postSigned(hub + "/api/v3/configurations", commonParams()).json()["data"];
    }
    EXPECT_EQ(pingData.value("mark", std::string()), "plenvik-devstack") << pingData.dump();
    EXPECT_EQ(config["status"], "ok");
    // The legacy configuration keeps its keys under "const" and "kv", the newer ones under
    // "config".
    const Json keys = mode == "1" ? config["const"]["kv"] : config["config"];
    EXPECT_EQ(keys["api_version"], m.remoteVersion) << config.dump();

    const Json log = requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["transport"], m.transport);
    EXPECT_EQ(log[0]["path"], m.pingPath);
    EXPECT_EQ(log[0]["sign"], "ok");
    EXPECT_EQ(log[1]["sign"], "ok");
    // Checked on the configuration request only, since the heartbeat is sent without the common
    // parameters in some modes.
    for (const char* key : {"app", "version", "lang", "platform", "device", "channel"})
      EXPECT_TRUE(log[1]["params"].contains(key)) << key;
  }
}

TEST_F(Transports, PlainHttpAnswersLikeHttps) {
  start();
  const HttpAnswer a = postSigned(url("hub3", "http") + "/api/v3/ping", commonParams());
  EXPECT_EQ(a.json()["data"]["host"], "hub3");
  EXPECT_EQ(requests().back()["transport"], "http");
}

TEST_F(Transports, TlsIsTrustedThroughTheStacksAuthorityOnly) {
  start();
  for (const char* host : {"hub1", "seo1", "needle2", "pages"}) {
    SCOPED_TRACE(host);
    // The pages host has no heartbeat: any HTTP status shows the TLS session stood.
    const HttpAnswer a = http("GET", url(host) + "/api/v3/ping");
    // Status 0 means that no HTTP answer arrived at all, as when the handshake fails.
    EXPECT_NE(a.status, 0) << a.error;
  }
  tls.setCaCertificates({});
  // Without this, the connection to hub1 opened in the loop could be reused, and no new handshake
  // would test the emptied certificate list.
  nam.clearConnectionCache();
  const HttpAnswer untrusted = http("GET", url("hub1") + "/api/v3/ping");
  EXPECT_EQ(untrusted.error, QNetworkReply::SslHandshakeFailedError);
}

TEST_F(Transports, ScrambleVectors) {
  start();
  const QString hub = url("hub1", "tcp");
  // A request of exactly 300 bytes: every byte XOR 44.
  auto envelopeOf = [&](int padding) {
    // The padding goes in before signing, so the signature covers it and the server accepts the
    // padded request.
    Json data = commonParams();
    data["pad"] = std::string(static_cast<size_t>(padding), 'x');
    return bytes(Json{{"domain", "127.0.0.11"},
                      {"path", "/api/v3/ping"},
                      {"data", signMap(data, constant)},
                      {"timestamp", QDateTime::currentMSecsSinceEpoch()}});
  };
  // Measures the envelope without padding and fills the rest; each "x" adds one byte. This relies
  // on the signature and timestamp keeping their length between the calls, which the assertion
  // below confirms.
  const int padding = 300 - static_cast<int>(envelopeOf(0).size());
  const QByteArray plain = envelopeOf(padding);
  ASSERT_EQ(plain.size(), 300);
  const QByteArray wire = scrambleRequest(plain);
  // The key is the length modulo 256: 300 - 256 = 44. The first and the last byte are checked, so
  // '{' (123) goes out as 87 and '}' (125) as 81.
  EXPECT_EQ(static_cast<unsigned char>(wire[0]), static_cast<unsigned char>('{' ^ 44));
  EXPECT_EQ(static_cast<unsigned char>(wire[299]), static_cast<unsigned char>('}' ^ 44));
  // Sending the bytes to a hub shows that the server's unscrambling agrees with scrambleRequest(),
  // not just that the helper agrees with itself.
  const SocketAnswer answered = exchange(hub, {wire});
  EXPECT_EQ(answered.json().value("mark", std::string()), "plenvik-devstack");

  // Replies of 256 bytes (k = 0: only the chaining) and of one byte (unchanged).
  const QByteArray reply256 = QByteArray("\"") + QByteArray(254, 'r') + "\"";
  const struct {
    const char* name;
    QByteArray plain;
  } replies[] = {{"256 bytes", reply256}, {"one byte", "7"}};
  for (const auto& r : replies) {
    SCOPED_TRACE(r.name);
    // The fault makes the hub send the given body once in place of its normal answer, which is the
    // way to get a reply of an exact length.
    control("POST", QStringLiteral("/control/host"),
            Json{{"host", "hub1"},
                 {"fault", {{"kind", "garbage"}, {"body", r.plain.toStdString()}, {"times", 1}}}});
    const SocketAnswer a =
        message(hub, QStringLiteral("/api/v3/ping"), signMap(Json::object(), constant));
    ASSERT_EQ(a.wire.size(), r.plain.size());
    EXPECT_EQ(a.wire[0], r.plain[0]);
    for (qsizetype i = 1; i < a.wire.size(); ++i)
      ASSERT_EQ(a.wire[i], static_cast<char>(r.plain[i] ^ r.plain[i - 1])) << i;
    EXPECT_EQ(unscrambleReply(a.wire), r.plain);
  }
}

TEST_F(Transports, TheServerFindsTheEndOfARequestByItself) {
  start();
  const QByteArray wire =
      scrambleRequest(bytes(Json{{"domain", "127.0.0.12"},
                                 {"path", "/api/v3/translations"},
                                 {"data", signMap(commonParams("zh_hans"), constant)},
                                 {"timestamp", QDateTime::currentMSecsSinceEpoch()}}));
  // Written in three pieces, with the connection left open: each prefix, unscrambled with
  // its own length, is no JSON, so only the whole request is answered.
  const qsizetype third = wire.size() / 3;
  const SocketAnswer a =
      exchange(url("hub2", "tcp"), {wire.left(third), wire.mid(third, third), wire.mid(2 * third)});
  ASSERT_TRUE(a.closedByServer);
  EXPECT_EQ(a.json().value("devstack_hello", std::string()),
            "\xe6\x9d\xa5\xe8\x87\xaa\xe5\xbc\x80\xe5\x8f\x91\xe5\x90\x8e\xe7\xab\xaf\xe7\x9a\x84"
            "\xe9\x97\xae\xe5\x80\x99");
  // Three writes give one log entry, so the incomplete prefixes were not recorded as requests of
  // their own.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(Transports, ARequestThatCannotCompleteEndsItsConnectionWithoutAReply) {
  start(QStringLiteral("3"), Json{{"socket", {{"max_request_bytes", 512}}}});
  // The first 20 bytes of a scrambled request, well under the limit, so it is the client closing
  // its side that ends the wait and not the size.
  const QByteArray half =
      scrambleRequest(bytes(Json{{"domain", "127.0.0.11"}, {"path", "/api/v3/ping"}})).left(20);
  // The two ways a request can never complete: 1000 bytes exceed the 512 allowed, and after a half
  // close no more bytes can come.
  const struct {
    const char* name;
    QByteArray bytes;
    bool halfClose;
  } cases[] = {{"larger than the limit", QByteArray(1000, 'j'), false},
               {"the client closes its side before the end", half, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SocketAnswer a = exchange(url("hub1", "tcp"), {c.bytes}, 10000, c.halfClose);
    EXPECT_TRUE(a.connected);
    EXPECT_TRUE(a.closedByServer);
    EXPECT_TRUE(a.wire.isEmpty());
  }
  // A request that was never read whole leaves no log entry either.
  EXPECT_TRUE(requests().empty());
}

TEST_F(Transports, CarriedHttpRequestsAreAnsweredInTheHubForm) {
  start(QStringLiteral("zelt"));
  const QString hub = url("hub1", "tcp");
  // These envelopes add "method" and "headers" to the usual fields, and "domain" names the server
  // that the hub is to call.
  auto carry = [&](const Json& envelope) {
    return exchange(hub, {scrambleRequest(bytes(envelope))}).json();
  };

  const Json echoed =
      carry(Json{{"domain", info["control"]},
                 {"path", "/control/echo?status=404&x=1"},
                 {"method", "POST"},
                 {"headers", {{"X-Chat", "one"}, {"Content-Type", "application/json"}}},
                 {"data", {{"message", "hello"}, {"n", 2}}},
                 {"timestamp", QDateTime::currentMSecsSinceEpoch()}});
  // The echo path answers with the status named in its query, so 404 here is the forwarded
  // server's status passed through, not a failure of the hub.
  EXPECT_EQ(echoed["status"], 404) << echoed.dump();
  EXPECT_TRUE(echoed["headers"].is_object());
  EXPECT_EQ(echoed["data"]["method"], "POST");
  // The echo reports path and query separately, which shows that the hub forwarded the query
  // instead of treating it as part of the path.
  EXPECT_EQ(echoed["data"]["path"], "/control/echo");
  EXPECT_EQ(echoed["data"]["query"], "status=404&x=1");
  EXPECT_EQ(echoed["data"]["headers"]["X-Chat"], "one");
  EXPECT_EQ(echoed["data"]["body"], (Json{{"message", "hello"}, {"n", 2}}));

  // Over HTTPS to one of the stack's own hosts: the forwarded GET has no body.
  const Json ping = carry(Json{{"domain", url("hub2").toStdString()},
                               {"path", "/api/v3/ping"},
                               {"method", "GET"},
                               {"headers", Json::object()},
                               {"data", Json::object()},
                               {"timestamp", 1}});
  EXPECT_EQ(ping["status"], 200);
  // The outer "data" is the carried body, the inner one the hub's own HTTP wrapper. Nothing signs
  // a carried request on its way, so the heartbeat refuses it, yet with HTTP status 200.
  EXPECT_EQ(ping["data"]["data"]["reason"], "missing sign");

  const Json outside = carry(Json{{"domain", "https://chat.example.invalid"},
                                  {"path", "/api/v1/x"},
                                  {"method", "GET"},
                                  {"headers", Json::object()},
                                  {"data", Json::object()},
                                  {"timestamp", 1}});
  // A host outside the stack gets a plain failure whose reason names the host, with no carried
  // status or headers to read.
  EXPECT_EQ(outside["ok"], "fail");
  EXPECT_TRUE(
      q(outside["reason"].get<std::string>()).contains(QLatin1String("chat.example.invalid")));

  const Json log = requests();
  ASSERT_FALSE(log.empty());
  // The first entry is the echo request: the log marks it as carried and records the forwarded
  // status.
  EXPECT_EQ(log[0]["carried"], true);
  EXPECT_EQ(log[0]["status"], 404);
}

}  // namespace
}  // namespace devstacktest

namespace devstacktest {
namespace {

TEST_F(Transports, ConfiguredPortsAreUsedAndKeptAcrossARestartOfTheHost) {
  // An address no other test uses, so the fixed ports cannot clash with theirs.
  start(QStringLiteral("3"), Json{{"hosts", Json::array({{{"name", "fixed"},
                                                          {"role", "hub"},
                                                          {"address", "127.0.0.201"},
                                                          {"https_port", 18443},
                                                          {"http_port", 18080},
                                                          {"tcp_port", 18637}}})}});
  EXPECT_EQ(url("fixed"), QStringLiteral("https://127.0.0.201:18443"));
  EXPECT_EQ(url("fixed", "http"), QStringLiteral("http://127.0.0.201:18080"));
  EXPECT_EQ(url("fixed", "tcp"), QStringLiteral("tcp://127.0.0.201:18637"));
  // The configured list replaces the default hosts, so the client is offered this single hub.
  EXPECT_EQ(client["backend"]["hub_hosts"], Json::array({"https://127.0.0.201:18443"}));
  // Takes the host down and up again. The address used afterwards is still the configured one, so
  // a host that came back on another port would not answer the ping.
  control("POST", QStringLiteral("/control/host"), Json{{"host", "fixed"}, {"down", true}});
  control("POST", QStringLiteral("/control/host"), Json{{"host", "fixed"}, {"down", false}});
  EXPECT_EQ(postSigned(url("fixed") + "/api/v3/ping", commonParams()).json()["data"]["host"],
            "fixed");
}

}  // namespace
}  // namespace devstacktest
