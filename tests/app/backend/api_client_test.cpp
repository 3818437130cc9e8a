// The API client against the development backend: each API mode's transport, path, common
// parameters and accepted signature; the answer forms; the failure codes with their texts;
// the retries of 503; launch extras; and the freshness bookkeeping.

#include "backend_world.h"

#include "app/backend/remote_config.h"
#include "app/backend/signing.h"
#include "app/core/prod_log.h"
#include "app/core/service_locator.h"

#include <QSemaphore>
#include <QThreadPool>

namespace backendtest {
namespace {

// Drives the API client against a development backend in this process and checks both ends of a
// call: the result handed to the caller, and the request log and reported events left behind. A
// test starts a stack in one API mode, chooses host 0, makes its calls and then reads requests(),
// lastSeq() or events(). Calls are awaited with an optional step that moves the virtual clock,
// which is how pauses and time limits pass without real waiting. Host faults, delays and the down
// state stay in force until they are used up or taken back, so the order of the steps inside a
// test matters.
class ApiClientTest : public BackendWorld {
 protected:
  // Puts the backend and the client into the same mode. The host is chosen last, after the version
  // is set; a test that changes the version with a host already chosen calls recomputeApiMode()
  // afterwards.
  void useMode(const QString& mode) {
    startStack(mode);
    // "zelt" names a transport rather than a version, so the configured version is "3" there; the
    // other modes are their own version.
    app::service<app::RemoteConfig>().apiVersion =
        mode == QLatin1String("zelt") ? QStringLiteral("3") : mode;
    useHost(hub(0));
  }
  // One call on the chosen host. A step of 0 suits calls that need no virtual time; a call that
  // has to sit out pauses needs a positive step.
  app::ApiResult call(const QString& path, Json params = Json(),
                      app::Milliseconds step = app::Milliseconds(0)) {
    app::RequestOptions options;
    // Null means that no parameters were given and leaves the default in place; an empty object
    // would be passed on.
    if (!params.is_null()) options.params = std::move(params);
    return await(api->request(path, options), step);
  }
  // Expected messages come from the same locale model the client's texts are compared with, so a
  // changed wording does not break the tests.
  QString text(const char* key) const {
    return app::service<app::LocaleModel>().translate(QString::fromLatin1(key));
  }
  // Gives the keys in the object's own order. The comparisons with unsorted lists rely on Json
  // keeping the order of insertion.
  static QStringList keysOf(const Json& object) {
    QStringList keys;
    for (auto it = object.begin(); it != object.end(); ++it)
      keys << QString::fromStdString(it.key());
    return keys;
  }
};

const QStringList kCommon = {"app", "version", "lang", "platform", "device", "channel"};

// Makes the same logical call in four modes. The caller's "lang" collides with the common "lang"
// on purpose, to show how a query and a body resolve it differently.
TEST_F(ApiClientTest, EveryApiModeSendsSignedCallsWithTheCommonParameters) {
  const struct {
    const char* mode;
    const char* transport;
    const char* method;
    const char* path;
  } modes[] = {{"1", "https", "GET", "/api/all/translation"},
               {"get", "https", "GET", "/api/v3/translations"},
               {"3", "https", "POST", "/api/v3/translations"},
               {"zelt", "tcp", "", "/api/v3/translations"}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    // Each pass starts a new stack, so the host chosen in the pass before must not carry over.
    forgetHostChoice();
    useMode(QString::fromLatin1(m.mode));
    // No mode is given, so the current one decides; this has to come after useMode(). Only mode
    // "1" takes the second path.
    const QString path = app::pickApiPath(QStringLiteral("/api/v3/translations"),
                                          QStringLiteral("/api/all/translation"));
    const app::ApiResult result = call(path, Json{{"scope", "all"}, {"lang", "zh_hans"}});
    ASSERT_FALSE(result.isError()) << result.value().dump();
    EXPECT_EQ(result.data()["devstack_hello"], "Hello from the development backend")
        << "the common language replaced the caller's \"lang\"";
    const Json log = requests();
    // The new stack begins with an empty log, hence exactly one entry in each pass.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["transport"], m.transport);
    EXPECT_EQ(log[0]["method"], m.method);
    EXPECT_EQ(log[0]["path"], m.path);
    // This is the backend's own verdict on the signature, not the client's.
    EXPECT_EQ(log[0]["sign"], "ok");
    const Json& params = log[0]["params"];
    EXPECT_EQ(params["app"], "plenvik");
    EXPECT_EQ(params["version"], "1.0.0");
    EXPECT_EQ(params["platform"], "macos");
    EXPECT_EQ(params["device"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(params["channel"], "plenvik");
    if (std::string(m.method) == "GET") {
      EXPECT_TRUE(
          q(log[0]["target"])
              .contains("?scope=all&lang=zh_hans&app=plenvik&version=1.0.0&lang=en&platform=macos"))
          << "in a query both \"lang\" appear: " << log[0]["target"];
    } else {
      // "lang" is still second although its value is now "en": setting a key that exists changes
      // the value and keeps the place.
      EXPECT_EQ(keysOf(params), (QStringList{"scope", "lang", "app", "version", "platform",
                                             "device", "channel", "timestamp", "sign"}))
          << "the caller's keys first, the common ones after, the signature last";
      EXPECT_EQ(params["lang"], "en");
    }

    // The heartbeat of the host in its own mode.
    const Json ping = await(api->ping(std::nullopt, hub(1)));
    // The ping names host 1 while host 0 is the chosen one.
    EXPECT_EQ(ping["mark"], "plenvik-devstack");
    // Passing the sequence number of the first call leaves only the entries logged after it.
    const Json pingLog = requests(log[0]["seq"].get<qint64>());
    ASSERT_EQ(pingLog.size(), 1u);
    EXPECT_EQ(pingLog[0]["path"], std::string(m.mode) == "1" ? "/light/link" : "/api/v3/ping");
    EXPECT_EQ(pingLog[0]["sign"], "ok");
    EXPECT_FALSE(pingLog[0]["params"].contains("app")) << "no common parameters on the heartbeat";
  }
}

// Covers characters that a per-value encoder would treat differently. Whole-URI encoding leaves
// reserved characters such as "+", "@" and "$" as they are, while a space, a percent sign and
// non-ASCII letters are escaped.
TEST_F(ApiClientTest, GetParametersAreEncodedAsAWholeUriAndTheSignatureCoversTheEncodedText) {
  useMode(QStringLiteral("get"));
  // The path has no leading slash here; the backend still sees "/api/v3/ping".
  const app::ApiResult result =
      call(QStringLiteral("api/v3/ping"),
           Json{{"q", "a b"}, {"u", "für"}, {"keep", "it's(1)!*,;:@$+~"}, {"pct", "50%"}});
  ASSERT_FALSE(result.isError()) << result.value().dump();
  const Json log = requests();
  ASSERT_EQ(log.size(), 1u);
  const QString target = q(log[0]["target"]);
  // "für" becomes "f%C3%BCr", the two UTF-8 bytes of the letter, and "50%" becomes "50%25".
  EXPECT_TRUE(
      target.startsWith("/api/v3/ping?q=a%20b&u=f%C3%BCr&keep=it's(1)!*,;:@$+~&pct=50%25&app="))
      << target.toStdString();
  EXPECT_EQ(log[0]["sign"], "ok");

  // The separators "/", "?", "=", "&" and "#" survive, but square brackets do not: "[x]" turns
  // into "%5Bx%5D".
  EXPECT_EQ(app::encodeWholeUri(QStringLiteral("/a b/[x]?y=%&z=é#f")),
            "/a%20b/%5Bx%5D?y=%25&z=%C3%A9#f");
}

// The transport follows the mode of the host that is called, not the transport the caller asks
// for.
TEST_F(ApiClientTest, TransportAndUrlChoice) {
  useMode(QStringLiteral("zelt"));
  app::RequestOptions post;
  post.transport = QStringLiteral("post");
  ASSERT_FALSE(await(api->request(QStringLiteral("/api/v3/ping"), post)).isError());
  EXPECT_EQ(requests().back()["transport"], "tcp")
      << "in mode \"zelt\" a \"post\" still goes over the socket";

  // An absolute call with its own base goes by that host's mode.
  const QString https = q(stack->info()["hosts"][1]["https"]);
  // The second host is addressed by its https URL, so this call leaves the socket although the
  // client is in mode "zelt".
  app::RequestOptions based;
  based.absolute = true;
  based.base = https;
  based.commonParams = false;
  ASSERT_FALSE(await(api->request(https + "/api/v3/ping", based)).isError());
  EXPECT_EQ(requests().back()["transport"], "https");
  EXPECT_EQ(requests().back()["method"], "POST");

  // A base that is not the beginning of the path is refused before anything is sent.
  based.base = QStringLiteral("https://elsewhere.invalid");
  // Only the base differs from the call that just succeeded. The unchanged sequence number below
  // proves that no request arrived.
  const qint64 before = lastSeq();
  const app::ApiResult refused = await(api->request(https + "/api/v3/ping/long/enough", based));
  ASSERT_TRUE(refused.isError());
  // The code carries the "error_" prefix here, unlike the bare "7400" or "9500" of failures met
  // while sending or reading.
  EXPECT_EQ(refused.error().fields["error_code"], "error_9500");
  EXPECT_EQ(q(refused.error().fields["message"]), text("error_9500"));
  EXPECT_EQ(lastSeq(), before);
  EXPECT_TRUE(events("error_app_api").isEmpty()) << "a format failure is not reported";
}

// The configured proxy points at a port where no one is expected to listen, so a call that uses it
// must fail and one that does not must succeed.
TEST_F(ApiClientTest, CallsAskingForTheLocalProxyGoThroughIt) {
  useMode(QStringLiteral("3"));
  platform::Settings::instance().set(QStringLiteral("backend.local_proxy"), "127.0.0.1:1");
  // Having the setting is not enough to use the proxy: this ping does not ask for it and reaches
  // the host.
  const Json direct = await(api->ping(std::nullopt, hub(0)));
  EXPECT_EQ(direct["mark"], "plenvik-devstack");
  app::RequestOptions proxied;
  proxied.viaLocalProxy = true;
  const app::ApiResult r = await(api->request(QStringLiteral("/api/v3/ping"), proxied));
  ASSERT_TRUE(r.isError());
  EXPECT_EQ(r.error().fields["error_code"], "7400") << "the proxy is not there; the host is";
  // The one logged request is the direct ping; a silent fallback to the host would have made it
  // two.
  EXPECT_EQ(requests().size(), 1u) << "nothing reached the host past the proxy";
}

// Walks through what an HTTP answer turns into: wrapped data, an error built from the status, or
// the server's own error object.
TEST_F(ApiClientTest, AnswerFormsAndStatusFailures) {
  useMode(QStringLiteral("3"));
  auto* h = host(hub(0));
  // Each fault serves a single request, so every call below needs its own and the last one meets
  // the normal backend again.
  auto fault = [&](int status, Json body) {
    devstack::HostFault f;
    f.kind = QStringLiteral("status");
    f.status = status;
    f.body = std::move(body);
    f.times = 1;
    h->setFault(f);
  };

  fault(200, Json{{"x", 1}});
  app::ApiResult r = call(QStringLiteral("/api/v3/ping"));
  EXPECT_EQ(r.value(), (Json{{"data", {{"x", 1}}}}))
      << "an object without \"data\" becomes the data";
  EXPECT_FALSE(r.hasRawResponse);

  // The error starts with code, reason and message taken from the status, then the body's entries
  // are laid over it. So "code" goes from 502 to "x" in first place, and the new "data" is
  // appended.
  fault(502, Json{{"data", "d"}, {"code", "x"}});
  r = call(QStringLiteral("/api/v3/ping"));
  ASSERT_TRUE(r.isError());
  const Json e = r.value()["error"];
  EXPECT_EQ(keysOf(e), (QStringList{"code", "reason", "message", "data"}));
  EXPECT_EQ(e["code"], "x") << "an entry of the body replaces the one set before, in its place";
  EXPECT_EQ(e["reason"], "Bad Gateway");
  EXPECT_EQ(e["data"], "d");
  // The message was built from the status, so it still names 502 after the code has been replaced.
  EXPECT_TRUE(q(e["message"]).contains("502: Bad Gateway")) << e["message"];
  ASSERT_TRUE(r.hasRawResponse && r.rawResponse);
  EXPECT_EQ(r.rawResponse->statusCode, 502);

  fault(204, Json(""));
  r = call(QStringLiteral("/api/v3/ping"));
  ASSERT_TRUE(r.isError());
  // This holds even for a 2xx status: the code is the number 204 itself.
  EXPECT_EQ(r.value()["error"]["code"], 204) << "an empty body is a failure";

  // With a null body the fault serves an HTML page. Text that is not JSON is kept whole as the
  // data.
  fault(200, Json());
  r = call(QStringLiteral("/api/v3/ping"));
  ASSERT_FALSE(r.isError());
  EXPECT_TRUE(q(r.data()).startsWith("<html>")) << "a page is a success with its text as data";

  // No fault is pending any more, so this is the backend's real answer to an unknown path.
  r = call(QStringLiteral("/api/v3/nothing"));
  ASSERT_TRUE(r.isError());
  EXPECT_EQ(r.value()["error"]["message"], "not found") << "the server's own error object";
  EXPECT_TRUE(r.hasRawResponse);
  EXPECT_EQ(r.rawResponse->statusCode, 404);
}

// Each pause is one and a half times the last: 500, 750, then 1125 ms. Two busy answers use up the
// first two, and the third request succeeds.
TEST_F(ApiClientTest, ServiceUnavailableIsSentAgainWithGrowingPauses) {
  useMode(QStringLiteral("3"));
  devstack::HostFault busy;
  busy.kind = QStringLiteral("status");
  busy.status = 503;
  busy.times = 2;
  host(hub(0))->setFault(busy);
  const qint64 start = clock->monotonicMs();
  // The pauses run on the virtual clock, so without a step the retries would never come due.
  app::ApiResult r = call(QStringLiteral("/api/v3/ping"), Json(), app::Milliseconds(50));
  ASSERT_FALSE(r.isError()) << r.value().dump();
  EXPECT_EQ(requests().size(), 3u);
  // A lower bound, because steps of 50 ms may carry the clock a little past the end of a pause.
  EXPECT_GE(clock->monotonicMs() - start, 1250) << "500 ms, then 750 ms";
  // The argument counts from 0, so 2 is the third and longest pause.
  EXPECT_EQ(app::retryPause(2), app::Milliseconds(1125));

  // More busy answers than the client will sit through: one call plus three retries adds 4
  // requests to the 3 already logged, which gives 7.
  busy.times = 10;
  host(hub(0))->setFault(busy);
  r = call(QStringLiteral("/api/v3/ping"), Json(), app::Milliseconds(50));
  ASSERT_TRUE(r.isError());
  EXPECT_EQ(r.value()["error"]["code"], 503);
  EXPECT_EQ(requests().size(), 7u) << "three retries, then the answer stands";
}

// Takes one host through refusal, timeout, undecodable bytes and a host that is no longer
// accepted. Each condition is lifted before the next so that the failures do not mix.
TEST_F(ApiClientTest, TransportFailuresGetTheirCodesAndTexts) {
  useMode(QStringLiteral("3"));
  auto* h = host(hub(0));

  h->setDown(true);
  app::ApiResult r = call(QStringLiteral("/api/v3/ping"), Json{{"token", "tok-secret"}});
  ASSERT_TRUE(r.isError());
  app::ErrorMap e = r.error();
  EXPECT_EQ(e.fields["error_code"], "7400");
  EXPECT_EQ(q(e.fields["message"]), text("error_7400"));
  EXPECT_EQ(q(e.fields["reason"]),
            "ClientException: Connection refused, uri=" + hub(0) + "/api/v3/ping");
  // The test for a connection error looks at the raw failure, not at the mapped code.
  EXPECT_TRUE(app::isConnectionError(e.raw));
  h->setDown(false);

  // The call's own limit: "9408"; the first one makes socket hosts preferred.
  h->setDelayMs(2000);
  auto& state = app::service<app::HostState>();
  // Pins the starting state, so that the change seen after the timeout is known to come from it.
  EXPECT_FALSE(state.preferSocketHosts);
  app::RequestOptions slow;
  slow.timeout = app::Milliseconds(30000);
  // The limit counts virtual time: six steps of 5000 ms reach 30000 ms while the delayed answer is
  // still outstanding.
  r = await(api->request(QStringLiteral("/api/v3/ping"), slow), app::Milliseconds(5000));
  ASSERT_TRUE(r.isError());
  EXPECT_EQ(r.error().fields["error_code"], "9408");
  EXPECT_EQ(q(r.error().fields["message"]), text("error_9408"));
  EXPECT_TRUE(state.preferSocketHosts);
  h->setDelayMs(0);

  // Bytes that are not of the named charset: "9500".
  devstack::HostFault binary;
  binary.kind = QStringLiteral("binary");
  binary.times = 1;
  h->setFault(binary);
  r = call(QStringLiteral("/api/v3/ping"));
  ASSERT_TRUE(r.isError());
  EXPECT_EQ(r.error().fields["error_code"], "9500");
  EXPECT_TRUE(q(r.error().fields["reason"]).startsWith("FormatException"))
      << r.error().fields["reason"];

  // The answer of a host that is neither a known hub nor the stored one is not used.
  app::service<app::AppConfigService>().knownHubHosts().clear();
  // The host is up and would answer normally; the call fails only because the list of known hubs
  // has just been emptied.
  r = call(QStringLiteral("/api/v3/ping"));
  ASSERT_TRUE(r.isError());
  EXPECT_EQ(r.error().fields["reason"], "Host changed");
  EXPECT_EQ(r.error().fields["error_code"], "9500");
  // Written straight into the stored preferences while the list stays empty, so the stored host
  // alone makes the next answer acceptable.
  platformPrefs->values["host"] = hub(0).toStdString();
  EXPECT_FALSE(call(QStringLiteral("/api/v3/ping")).isError()) << "the stored host is accepted";

  // The first event belongs to the refused connection, the first failure of the test.
  // "ClientException: Connection refused, uri=..." is split so that the type and the bare reason
  // are reported separately, and the code gains its "error_" prefix.
  const QList<Json> reported = events("error_app_api");
  ASSERT_GE(reported.size(), 4);
  EXPECT_EQ(reported[0]["url"], "/api/v3/ping");
  EXPECT_EQ(reported[0]["host"], hub(0).toStdString());
  EXPECT_EQ(reported[0]["code"], "error_7400");
  EXPECT_EQ(reported[0]["type"], "ClientException");
  EXPECT_EQ(reported[0]["reason"], "Connection refused")
      << "URL and type cut from the reported reason";
}

// An empty reply over the socket has its own code and does not count as a connection error, since
// the host was reached.
TEST_F(ApiClientTest, SocketFailuresOfCallsInModeZelt) {
  useMode(QStringLiteral("zelt"));
  devstack::HostFault empty;
  empty.kind = QStringLiteral("empty");
  empty.times = 1;
  host(hub(0))->setFault(empty);
  const app::ApiResult r = call(QStringLiteral("/api/v3/ping"));
  ASSERT_TRUE(r.isError());
  EXPECT_EQ(r.error().fields["error_code"], "6005");
  EXPECT_EQ(q(r.error().fields["message"]), text("error_6005"));
  EXPECT_EQ(r.error().fields["reason"], "ZELTException: Empty response");
  EXPECT_FALSE(r.hasRawResponse) << "a transport failure";
  EXPECT_FALSE(app::isConnectionError(r.error().raw));

  // The fault was good for one request, so the same call now succeeds.
  const app::ApiResult ok = call(QStringLiteral("/api/v3/ping"));
  ASSERT_FALSE(ok.isError());
  EXPECT_EQ(ok.data()["mark"], "plenvik-devstack") << "the reply's data wrapped as \"data\"";
}

// Two different certificate problems, an authority that is not trusted and an expired date, end in
// the same code.
TEST_F(ApiClientTest, TlsFailuresAre9502) {
  // Started directly, because useMode() cannot pass the backend options or the trust flag.
  startStack(QStringLiteral("3"), Json::object(), false);
  useHost(hub(0));
  app::ApiResult r = call(QStringLiteral("/api/v3/ping"));
  ASSERT_TRUE(r.isError());
  EXPECT_EQ(r.error().fields["error_code"], "9502");
  EXPECT_EQ(app::failureTypeName(r.error().raw), "CertificateException");
  EXPECT_EQ(q(r.error().fields["message"]), text("error_9502"));

  // An expired certificate of a trusted authority.
  stack.reset();
  // The old stack is gone, and the choice of its host has to go with it before a new one starts.
  forgetHostChoice();
  // A lifetime of -1 days puts the end of validity in the past, while the authority is trusted
  // again by default.
  startStack(QStringLiteral("3"), Json{{"certificate_days", -1}});
  useHost(hub(0));
  r = call(QStringLiteral("/api/v3/ping"));
  ASSERT_TRUE(r.isError());
  EXPECT_EQ(r.error().fields["error_code"], "9502");
}

// Checks the size limit twice: through a real call, and on the decoder alone, where the moment of
// completion can be observed.
TEST_F(ApiClientTest, LargeBodiesAreDecodedOnAWorkerWithTheSameResult) {
  useMode(QStringLiteral("3"));
  stack->state().configKeys["bulk"] = std::string(100000, 'b');
  const app::ApiResult r = call(QStringLiteral("/api/v3/configurations"));
  ASSERT_FALSE(r.isError());
  EXPECT_EQ(r.data()["config"]["bulk"].get<std::string>().size(), 100000u);

  const QString body = QStringLiteral("{\"data\":{\"k\":\"") + QString(70000, QLatin1Char('v')) +
                       QStringLiteral("\"}}");
  // Every worker of the pool is held until the decode has been asked for, so that a fast
  // parse cannot end before the caller looks.
  QThreadPool* pool = QThreadPool::globalInstance();
  // The holders that start late still find the semaphore after the test has gone on.
  auto held = std::make_shared<QSemaphore>();
  // One blocking task for each thread the pool may have; a single free thread could finish the
  // parse before the check below.
  for (int i = 0; i < pool->maxThreadCount(); ++i) pool->start([held] { held->acquire(); });
  auto handedOff = std::make_shared<detail::Outcome<std::optional<Json>>>();
  // Starts the decode without waiting for it and leaves the result in the shared outcome.
  detail::keep(app::BackendApiClient::decodeBody(body), handedOff);
  EXPECT_FALSE(handedOff->done) << "a body over 65,536 characters is parsed on a worker";
  // One permit for each holder, so all of them end and the queued parse gets a thread.
  held->release(pool->maxThreadCount());
  ASSERT_TRUE(testsupport::waitFor([&] { return handedOff->done; }));
  EXPECT_EQ(*handedOff->value, app::parseJson(body.toUtf8()))
      << "the same result as parsed at once";
  auto atOnce = std::make_shared<detail::Outcome<std::optional<Json>>>();
  // 65,535 characters plus the brace make exactly 65,536, the longest body still decoded at once.
  // The cut text is not valid JSON, which does not matter because only the timing is checked.
  detail::keep(app::BackendApiClient::decodeBody(body.left(65535) + QLatin1Char('}')), atOnce);
  EXPECT_TRUE(atOnce->done) << "a shorter body is decoded at once";
  // Only an object counts as a decoded answer; an array, though valid JSON, is wrapped as plain
  // text just like broken input.
  EXPECT_EQ(await(app::BackendApiClient::decodeBody(QStringLiteral("[1,2]"))),
            (Json{{"data", "[1,2]"}}));
  EXPECT_EQ(await(app::BackendApiClient::decodeBody(QStringLiteral("{broken"))),
            (Json{{"data", "{broken"}}));
  // An empty body gives no value at all rather than empty data, which lets a caller tell the two
  // apart.
  EXPECT_FALSE(await(app::BackendApiClient::decodeBody(QString())));
}

// The configured list names five launch values, and each meets a different rule: "source" and
// "extra" are added, "token" yields to the caller, "app" yields to the common parameters, and
// "none" is dropped because it is empty.
TEST_F(ApiClientTest, LaunchExtrasNeverReplaceTheCallersOrTheCommonKeys) {
  useMode(QStringLiteral("3"));
  app::service<app::RemoteConfig>().keyMap[QStringLiteral("req_append_clipboard_data")] =
      QStringLiteral("source|token|app|extra|none");
  auto& launch = app::service<app::AppConfigService>().launchParameters;
  launch = {{"source", "clip-source"},
            {"token", "clip-token"},
            {"app", "clip-app"},
            {"extra", "e"},
            {"none", ""}};
  ASSERT_FALSE(call(QStringLiteral("/api/v3/ping"), Json{{"token", "mine"}}).isError());
  Json params = requests().back()["params"];
  // The extras come after the common keys but before the timestamp and the signature.
  EXPECT_EQ(keysOf(params), (QStringList{"token", "app", "version", "lang", "platform", "device",
                                         "channel", "source", "extra", "timestamp", "sign"}));
  EXPECT_EQ(params["token"], "mine");
  EXPECT_EQ(params["app"], "plenvik");
  EXPECT_EQ(params["source"], "clip-source");

  // The host is already chosen, so the API mode has to be worked out again for the new version to
  // take effect.
  app::service<app::RemoteConfig>().apiVersion = QStringLiteral("get");
  app::service<app::HostState>().recomputeApiMode();
  ASSERT_FALSE(call(QStringLiteral("/api/v3/ping"), Json{{"token", "mine"}}).isError());
  const QString target = q(requests().back()["target"]);
  EXPECT_TRUE(target.contains("&channel=plenvik&source=clip-source&extra=e&timestamp="))
      << target.toStdString();
  // A query can hold a key twice, as "lang" does in this mode, so the absence of these values
  // shows that the extras were filtered rather than overridden.
  EXPECT_FALSE(target.contains("clip-token"));
  EXPECT_FALSE(target.contains("clip-app"));
  EXPECT_EQ(requests().back()["sign"], "ok");
}

// Clipboard values may leave the client only for the chosen host or a known hub. The same URL is
// called with and without its entry in the list to show that the list decides.
TEST_F(ApiClientTest, LaunchExtrasGoOnlyToTheServicesOwnHosts) {
  useMode(QStringLiteral("get"));
  app::service<app::RemoteConfig>().keyMap[QStringLiteral("req_append_clipboard_data")] =
      QStringLiteral("extra");
  app::service<app::AppConfigService>().launchParameters = {{"extra", "clip"}};
  // Sends to a full URL and gives the request target the backend saw, whichever of its hosts took
  // the call.
  auto target = [&](const QString& url) {
    const app::ApiResult r =
        await(api->sendGet(url + QStringLiteral("/api/v3/ping"), false, false, true));
    EXPECT_FALSE(r.isError()) << r.value().dump();
    return q(requests().back()["target"]);
  };
  EXPECT_TRUE(target(hub(0)).contains(QStringLiteral("extra=clip"))) << "the chosen host";
  // Another address (here a hub the client does not know) gets no clipboard values.
  auto& known = app::service<app::AppConfigService>().knownHubHosts();
  known.removeAll(hub(1));
  EXPECT_FALSE(target(hub(1)).contains(QStringLiteral("extra=")));
  // Host 1 is still not the chosen one; being back in the list is what admits it.
  known << hub(1);
  EXPECT_TRUE(target(hub(1)).contains(QStringLiteral("extra=clip"))) << "a known hub";
}

// Mode "get" is the hard case, since the parameters are part of the URL and failure reasons quote
// the URL.
TEST_F(ApiClientTest, TokensAndPasswordsReachNeitherTheUsersTextsNorTheLog) {
  useMode(QStringLiteral("get"));
  // The log is opened and given a line first; without it the checks for absent secrets would pass
  // on an empty log.
  app::service<app::ProdLog>().createLoggers(appDataDir());
  awaitDone(app::writeProdLog(QStringLiteral("backend calls follow")));
  // With the host down the call fails, and its URL can find its way into the message, the reason
  // and the reported event.
  host(hub(0))->setDown(true);
  const app::ApiResult r =
      call(QStringLiteral("/api/v3/login"), Json{{"token", "tok-4711"}, {"password", "pw-0815"}});
  ASSERT_TRUE(r.isError());
  for (const char* key : {"message", "reason"}) {
    EXPECT_FALSE(q(r.error().fields[key]).contains("tok-4711")) << key;
    EXPECT_FALSE(q(r.error().fields[key]).contains("pw-0815")) << key;
  }
  const QString reported = q(events("error_app_api").back()["reason"]);
  EXPECT_FALSE(reported.contains("tok-4711"));
  host(hub(0))->setDown(false);
  // A successful call is made as well, so that the log is checked for both outcomes.
  ASSERT_FALSE(
      call(QStringLiteral("/api/v3/ping"), Json{{"token", "tok-4711"}, {"password", "pw-0815"}})
          .isError());
  // Log writing is asynchronous, so the file is read only after the flush.
  awaitDone(app::service<app::ProdLog>().sink()->awaitFlush());
  const QString log = testsupport::readText(logPath());
  EXPECT_FALSE(log.isEmpty());
  EXPECT_FALSE(log.contains("tok-4711"));
  EXPECT_FALSE(log.contains("pw-0815"));
}

// One key is taken through all the states in sequence; each step builds on the marks, stamps and
// clock left by the one before.
TEST_F(ApiClientTest, FreshnessFollowsFetchTimesStampsAndInFlightMarks) {
  api->markFetched(QStringLiteral("node_list"));
  EXPECT_TRUE(api->needsRefresh(QStringLiteral("node_list")))
      << "nothing is marked before a host is resolved";
  app::service<app::HostState>().domainsResolved = true;
  api->markFetched(QStringLiteral("node_list"));
  EXPECT_FALSE(api->needsRefresh(QStringLiteral("node_list"))) << "no server stamp: fresh";
  app::FreshnessOptions zh;
  // Fetch marks are kept per language, so the mark just set does not cover this one.
  zh.language = QStringLiteral("zh_hans");
  EXPECT_TRUE(api->needsRefresh(QStringLiteral("node_list"), zh))
      << "never fetched in that language";
  app::FreshnessOptions aged;
  // With this off, a missing server stamp no longer means fresh and the age decides: still fresh
  // at once, stale at 60001 ms against a limit of 60000.
  aged.freshWithoutStamp = false;
  aged.maxAge = app::Milliseconds(60000);
  EXPECT_FALSE(api->needsRefresh(QStringLiteral("node_list"), aged));
  clock->advance(app::Milliseconds(60001));
  EXPECT_TRUE(api->needsRefresh(QStringLiteral("node_list"), aged));

  // The last fetch is now over a minute old, so a stamp one second ahead of the clock is newer and
  // makes the data stale.
  const qint64 later = clock->nowMs() + 1000;
  api->storeServerStamps(Json{{"node_list", std::to_string(later)}});
  EXPECT_TRUE(api->needsRefresh(QStringLiteral("node_list")))
      << "digits are milliseconds, after the fetch";
  // Given as a number this time, and 5 seconds earlier than the stored stamp, which therefore
  // stays.
  api->storeServerStamps(Json{{"node_list", later - 5000}});
  EXPECT_EQ(api->serverStamps.value("node_list")->toMSecsSinceEpoch(), later)
      << "an older stamp never replaces a newer";
  // An unreadable stamp keeps its entry but takes its time away, and the entry then blocks later
  // readable stamps, even the newer one below.
  api->storeServerStamps(Json{{"node_list", "whenever"}});
  EXPECT_FALSE(api->serverStamps.value("node_list").has_value());
  api->storeServerStamps(Json{{"node_list", later + 1}});
  EXPECT_FALSE(api->serverStamps.value("node_list").has_value())
      << "no time until the stamps are emptied";
  // The final argument empties the stamps first, which is what lets a readable time in again.
  api->storeServerStamps(Json{{"node_list", "2026-01-05 10:00:00"}}, true);
  EXPECT_EQ(api->serverStamps.value("node_list")->toUTC(),
            QDateTime(QDate(2026, 1, 5), QTime(10, 0), Qt::UTC))
      << "a text without zone is UTC";

  // A fetch under way suppresses another one, whatever the marks and stamps say.
  api->setInFlight(QStringLiteral("node_list"), true);
  EXPECT_FALSE(api->needsRefresh(QStringLiteral("node_list")));
  // Here the final argument removes the marks instead of setting one. The in-flight mark hides
  // this until it is cleared on the next line.
  api->markFetched(QStringLiteral("node_list"), std::nullopt, true);
  api->setInFlight(QStringLiteral("node_list"), false);
  EXPECT_TRUE(api->needsRefresh(QStringLiteral("node_list"))) << "forgotten for every language";
  api->clearFetchMarks();
  // Clearing the fetch marks drops the server stamps too.
  EXPECT_TRUE(api->serverStamps.isEmpty());

  // An explicit offset is honoured: 12:00 at +02:00 is 10:00 UTC.
  EXPECT_EQ(app::parseServerTime(QStringLiteral("2026-03-01T12:00:00+02:00"))->toUTC(),
            QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC));
  EXPECT_FALSE(app::parseServerTime(QStringLiteral("soon")));
  EXPECT_FALSE(app::parseServerTime(std::nullopt));
  // Text is replaced by its parsed form only if it holds an object; an array stays the string it
  // was.
  EXPECT_EQ(app::decodeJsonText(Json("{\"a\":1}")), (Json{{"a", 1}}));
  EXPECT_EQ(app::decodeJsonText(Json("[1]")), Json("[1]"));
  // Mode "1" prefers the old path and falls back to the new one when there is none; the other
  // modes do the reverse.
  EXPECT_EQ(
      app::pickApiPath(QStringLiteral("/api/v3/x"), QStringLiteral("/old"), QStringLiteral("1")),
      "/old");
  EXPECT_EQ(app::pickApiPath(QStringLiteral("/api/v3/x"), std::nullopt, QStringLiteral("1")),
            "/api/v3/x");
  EXPECT_EQ(app::pickApiPath(std::nullopt, QStringLiteral("/old"), QStringLiteral("zelt")), "/old");
}

}  // namespace
}  // namespace backendtest
