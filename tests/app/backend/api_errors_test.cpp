// Error codes and exceptions: Qt's network errors through the code table, the error map and
// its report, the exception types and their text forms, and the connection-error test.

#include "backend_world.h"

#include "app/backend/socket_message.h"
#include "app/core/service_locator.h"

namespace backendtest {
namespace {

using E = QNetworkReply::NetworkError;

// Follows failures from the thrown exception to what the app shows and logs. The tests wrap
// exceptions in an exception_ptr, hand them to the code, text and map functions and compare the
// results. mapApiError does the most: it returns the error map, records an analytics event that
// events() reads back from the recording sink, and on a call time-out can move the chosen host.
// Expected texts come from the same LocaleModel the code under test uses, through this helper or
// directly, so the wording of the language tables can change without breaking a test.
QString translated(const char* key, const app::Placeholders& params) {
  app::TranslationLookup lookup;
  lookup.params = params;
  return app::service<app::LocaleModel>().translate(QString::fromLatin1(key), lookup);
}

class ApiErrors : public BackendWorld {
 protected:
  QString code(const std::exception_ptr& failure) { return app::apiErrorCode(failure); }
};

// Three outcomes cover the whole table: the two time-outs give 7408, a failed TLS handshake gives
// 9502, and the remaining rows give 7400.
TEST_F(ApiErrors, QtNetworkErrorsMapToTheClientsCodes) {
  // The query carries a token on purpose: each row checks that it is absent from the failure's
  // text.
  const QUrl url(QStringLiteral("https://h.example/api/v3/login?token=tok-1"));
  const struct {
    E error;
    // Passed on as the last argument. It changes the exception type and not the code: the two
    // handshake rows share Qt's error and 9502, but only the row with true becomes a
    // CertificateException.
    bool certificate;
    const char* code;
    const char* type;
  } table[] = {
      {E::ConnectionRefusedError, false, "7400", "ClientException"},
      {E::RemoteHostClosedError, false, "7400", "ClientException"},
      {E::HostNotFoundError, false, "7400", "ClientException"},
      {E::TimeoutError, false, "7408", "ClientException"},
      {E::OperationCanceledError, false, "7400", "ClientException"},
      {E::TemporaryNetworkFailureError, false, "7400", "ClientException"},
      {E::NetworkSessionFailedError, false, "7400", "ClientException"},
      {E::TooManyRedirectsError, false, "7400", "ClientException"},
      {E::ProxyConnectionRefusedError, false, "7400", "ClientException"},
      {E::ProxyTimeoutError, false, "7408", "ClientException"},
      {E::ProtocolFailure, false, "7400", "ClientException"},
      {E::UnknownNetworkError, false, "7400", "ClientException"},
      {E::SslHandshakeFailedError, false, "9502", "HandshakeException"},
      {E::SslHandshakeFailedError, true, "9502", "CertificateException"},
  };
  for (const auto& row : table) {
    const auto failure =
        app::failureForNetworkError(row.error, QStringLiteral("detail"), url, row.certificate);
    EXPECT_EQ(code(failure), row.code) << int(row.error);
    EXPECT_EQ(app::failureTypeName(failure), row.type) << int(row.error);
    EXPECT_FALSE(app::failureText(failure).contains("tok-1")) << "no query in the text";
    // In this table the connection errors are exactly the ClientException rows; a TLS failure does
    // not count as one, whichever of its two types it has.
    EXPECT_EQ(app::isConnectionError(failure), QString(row.type) == "ClientException");
  }
  // With an empty detail a time-out supplies its own wording, and the address is printed up to the
  // path, without the query.
  EXPECT_EQ(app::failureText(app::failureForNetworkError(E::TimeoutError, {}, url, false)),
            "ClientException: Connection timed out, uri=https://h.example/api/v3/login");
  // A call that runs out of its own time limit has a code apart from the transport's time-out:
  // 9408 here, 7408 in the table.
  EXPECT_EQ(code(std::make_exception_ptr(app::RequestTimeout(30000))), "9408");
  // A ZELTException passes its own code through unchanged; without one, as in the next check, it
  // counts as 6000.
  EXPECT_EQ(code(std::make_exception_ptr(
                app::ZELTException(Json(), QStringLiteral("6004"), {}, QStringLiteral("t")))),
            "6004");
  EXPECT_EQ(code(std::make_exception_ptr(
                app::ZELTException(Json(), std::nullopt, {}, QStringLiteral("t")))),
            "6000");
  // Whatever has no mapping of its own ends at 9500, be it the app's general error or a standard
  // exception.
  EXPECT_EQ(code(std::make_exception_ptr(app::AppError("Host changed"))), "9500");
  EXPECT_EQ(code(std::make_exception_ptr(std::logic_error("bug"))), "9500");
}

TEST_F(ApiErrors, TheErrorMapAndItsReport) {
  // The port, the cmd parameter and the token each test a different part of the report: the port
  // stays with the host, cmd stays with the path, and the token is dropped.
  const QUrl url(
      QStringLiteral("https://hub.example:8443/light/dispatch/v2?cmd=const&token=tok-1"));
  const auto failure = std::make_exception_ptr(
      app::HttpClientError(QStringLiteral("Failed host lookup: hub.example"), url));
  const app::ApiResult r = app::mapApiError(failure, url);
  const app::ErrorMap e = r.error();
  EXPECT_EQ(e.fields["error_code"], "7400");
  // The map's reason keeps the type and the real host name; the analytics event below splits off
  // the type and puts HOST in place of the name.
  EXPECT_EQ(e.fields["reason"],
            "ClientException: Failed host lookup: hub.example, "
            "uri=https://hub.example:8443/light/dispatch/v2");
  EXPECT_EQ(q(e.fields["message"]), app::service<app::LocaleModel>().translate("error_7400"));
  // Two exception_ptr values are equal only when they refer to the same exception object, so this
  // shows that the map carries the original failure and not a rebuilt one.
  EXPECT_EQ(e.raw, failure);
  const QList<Json> reported = events("error_app_api");
  ASSERT_EQ(reported.size(), 1);
  EXPECT_EQ(reported[0], (Json{{"url", "/light/dispatch/v2?cmd=const"},
                               {"host", "https://hub.example:8443"},
                               {"reason", "Failed host lookup: HOST"},
                               {"type", "ClientException"},
                               {"code", "error_7400"}}));

  // The legacy heartbeat is reported as an invalid domain; a type named inside the reason
  // joins the type text.
  const QUrl heartbeat(QStringLiteral("https://hub.example/light/link?timestamp=1&sign=x"));
  app::mapApiError(
      std::make_exception_ptr(app::ZELTException(Json(), QStringLiteral("6003"), {},
                                                 QStringLiteral("SocketException: reset"))),
      heartbeat);
  const QList<Json> invalid = events("invalid_domain");
  ASSERT_EQ(invalid.size(), 1);
  EXPECT_EQ(invalid[0]["host"], "https://hub.example");
  EXPECT_EQ(invalid[0]["type"], "ZELTException");
  EXPECT_EQ(invalid[0]["reason"], "SocketException: reset");
  EXPECT_EQ(invalid[0]["code"], "error_6003");
  // An AppError has the type text Exception. Here the leading WrappedException is cut from the
  // reason and does not reach the type; in the next call the leading ExceptionInException does
  // join it.
  app::mapApiError(
      std::make_exception_ptr(app::AppError("WrappedException: SocketException: inside")),
      heartbeat);
  // The heartbeat failures gather under one event name, so back() picks the event of the latest
  // call.
  EXPECT_EQ(events("invalid_domain").back()["type"], "Exception");
  EXPECT_EQ(events("invalid_domain").back()["reason"], "SocketException: inside");
  app::mapApiError(std::make_exception_ptr(app::AppError("ExceptionInException: inner")),
                   heartbeat);
  EXPECT_EQ(events("invalid_domain").back()["type"], "Exception: ExceptionInException");

  // A code without a text of its own uses the generic text with the failure in it.
  app::service<app::LocaleModel>().applyDownloadedTable(
      QStringLiteral("en"), {{QStringLiteral("error_6005"), QString()}});
  const app::ApiResult generic =
      app::mapApiError(std::make_exception_ptr(app::ZELTException(Json(), QStringLiteral("6099"),
                                                                  {}, QStringLiteral("odd"))),
                       url);
  // The phrase is the full failure text with its type in front, "ZELTException: odd", not just the
  // exception's message.
  EXPECT_EQ(
      q(generic.error().fields["message"]),
      translated("error_503_with_code", {{"code", "6099"}, {"phrase", "ZELTException: odd"}}));
}

// A time-out of a call switches to a socket host once. The preferSocketHosts flag remembers that
// this has happened, and later time-outs leave the choice alone.
TEST_F(ApiErrors, OnlyTheFirstCallTimeoutPrefersSocketHosts) {
  auto& config = app::service<app::AppConfigService>();
  const QDateTime t = app::clock().now();
  config.knownHubHosts() = {"https://a", "tcp://z:637"};
  // Both hosts have a successful probe, and the HTTPS host is the faster one, 5 against 9. Speed
  // alone would keep it, so the move to the socket host must come from the new preference.
  config.probeResults = {{"https://a", {t, 5, 1, "http", 1}},
                         {"tcp://z:637", {t, 9, 1, "zelt", 2}}};
  app::chooseDomain(QStringLiteral("https://a"));
  const QUrl url(QStringLiteral("https://a/api/v3/x"));
  app::mapApiError(std::make_exception_ptr(app::RequestTimeout(30000)), url);
  EXPECT_TRUE(app::service<app::HostState>().preferSocketHosts);
  EXPECT_EQ(app::service<app::HostState>().chosenHost, "tcp://z:637");
  EXPECT_EQ(app::service<app::HostState>().apiMode(), "zelt");
  // Puts the HTTPS host back by hand. Without this the socket host would still be chosen, and the
  // last check could not tell a second switch from none.
  app::chooseDomain(QStringLiteral("https://a"));
  app::mapApiError(std::make_exception_ptr(app::RequestTimeout(30000)), url);
  EXPECT_EQ(app::service<app::HostState>().chosenHost, "https://a")
      << "the second time-out changes nothing";
}

TEST_F(ApiErrors, ExceptionsAndTheirTextForms) {
  app::ErrorMap map;
  map.fields = Json{{"reason", "invalid token"}, {"message", "Please sign in"}};
  const app::ApiException withReason = app::ApiException::fromErrorMap(map);
  // With both parts present the text reads "reason -> message"; the bare exception below has no
  // reason, so the arrow is left out too.
  EXPECT_EQ(QString::fromUtf8(withReason.what()), "ApiException: invalid token -> Please sign in");
  // An empty map still gives a readable message, the generic error_503 text.
  const app::ApiException bare = app::ApiException::fromErrorMap(app::ErrorMap{});
  EXPECT_EQ(bare.message(), app::service<app::LocaleModel>().translate("error_503"));
  EXPECT_EQ(QString::fromUtf8(bare.what()), "ApiException: " + bare.message());
  EXPECT_FALSE(bare.reason());
  EXPECT_FALSE(app::ApiException::fromErrorMap(std::nullopt).errorMap());

  // The map's type is kept for type() only; the text form still starts with the class's own name.
  const app::ZELTException empty = app::ZELTException::fromErrorMap(
      Json{{"message", "Empty response"}, {"code", "6005"}, {"type", "EmptyResponse"}});
  EXPECT_EQ(QString::fromUtf8(empty.what()), "ZELTException: Empty response");
  EXPECT_EQ(empty.type(), "EmptyResponse");
  // A missing message is replaced by the generic text with the code in it, and when there is no
  // map at all the code reads N/A.
  const app::ZELTException noMessage = app::ZELTException::fromErrorMap(Json{{"code", "6004"}});
  EXPECT_EQ(noMessage.message(), translated("error_503_with_code", {{"code", "6004"}}));
  EXPECT_EQ(app::ZELTException::fromErrorMap(std::nullopt).message(),
            translated("error_503_with_code", {{"code", "N/A"}}));
  // Walks across the boundary: 6001 to 6003 are connection errors, 6004 to 6008 are not.
  for (int c = 6001; c <= 6008; ++c) {
    const auto failure = std::make_exception_ptr(
        app::ZELTException(Json(), QString::number(c), {}, QStringLiteral("x")));
    EXPECT_EQ(app::isConnectionError(failure), c <= 6003) << c;
  }
  // A call's own time-out is not a connection error, unlike the transport's 7408.
  EXPECT_FALSE(app::isConnectionError(std::make_exception_ptr(app::RequestTimeout(1))));
  // Null needs an answer of its own, because rethrowing a null exception_ptr to inspect it is
  // undefined behaviour.
  EXPECT_FALSE(app::isConnectionError(nullptr));

  // A port is written only when it differs from the scheme's default, so 443 under https and 80
  // under http vanish just like a port that was never given.
  EXPECT_EQ(app::portSuffix(QUrl("https://h:443/x")), "");
  EXPECT_EQ(app::portSuffix(QUrl("http://h:80")), "");
  EXPECT_EQ(app::portSuffix(QUrl("https://h")), "");
  EXPECT_EQ(app::portSuffix(QUrl("https://h:8443")), ":8443");
}

TEST_F(ApiErrors, EveryCodeHasItsTextInBothLanguages) {
  for (const QString& lang : {QStringLiteral("en"), QStringLiteral("zh_hans")}) {
    // The table has to be loaded before it is read below; a language without a table would give an
    // empty one, and every code would then be reported as missing.
    app::service<app::LocaleModel>().loadShippedTable(lang);
    const auto& table = app::service<app::LocaleModel>().tables().value(lang);
    for (const char* code : {"6000", "6001", "6002", "6003", "6004", "6005", "6006", "6007", "6008",
                             "7400", "7408", "9408", "9500", "9502", "503", "503_with_code"})
      EXPECT_FALSE(table.value(QStringLiteral("error_") + code).isEmpty())
          << lang.toStdString() << " " << code;
  }
}

}  // namespace
}  // namespace backendtest
