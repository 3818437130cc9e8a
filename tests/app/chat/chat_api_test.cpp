// The chat service protocol against a scripted service: headers and bearers, the one retry
// after 401, the decoding of answers and failures, queries, multipart sends and time-outs
// in virtual time, and the chat errors the page shows.

#include "chat_fakes.h"

#include "app/chat/wendle_core/chat_controller.h"

#include <QTemporaryDir>

namespace chattest {
namespace {

// Runs ChatApi against a scripted HTTP fake: a test sets respond, starts a call with run, then
// reads the outcome and the recorded requests. Bearers come from a token counter, so tok-1 and
// tok-2 show whether a token was reused or renewed. Time is virtual and moves when a test advances
// the clock. The members are built in the order they are declared, and api comes last because it
// is configured from the two fakes. The plain tests at the end cover how failures are sorted for
// the page and worded for the log.
class ChatApiTest : public ::testing::Test {
 protected:
  app::ScopedVirtualClock clock;
  std::shared_ptr<FakeChatHttp> http = std::make_shared<FakeChatHttp>();
  std::shared_ptr<TokenCounter> tokens = std::make_shared<TokenCounter>();
  app::ChatApi api{configFor(http, tokens)};
};

TEST_F(ChatApiTest, HeadersAndConnectBody) {
  http->respond = [](const HttpRequest&) {
    return data(Json{{"chat_id", 4},
                     {"session_id", 9},
                     {"has_older_sessions", false},
                     {"is_new_session", true}});
  };
  auto out = run(api.connect());
  ASSERT_TRUE(out->done) << failureOf(out).toStdString();
  ASSERT_EQ(http->requests.size(), 1u);
  // r refers into the request log, so the checks on it come before another call adds to that log.
  const HttpRequest& r = http->requests[0];
  EXPECT_EQ(r.url.toString(), "https://chat.test/api/v1/users/connect");
  // The names are collected in sending order, so the comparison also catches an extra or repeated
  // header.
  QList<QByteArray> names;
  for (const auto& h : r.headers) names << h.first;
  EXPECT_EQ(names, (QList<QByteArray>{"Authorization", "Content-Type", "X-Wendle-SDK-Version",
                                      "Accept-Language"}));
  EXPECT_EQ(header(r, "Authorization"), "Bearer tok-1");
  EXPECT_EQ(header(r, "X-Wendle-SDK-Version"), "macos/1.0.0");
  EXPECT_EQ(header(r, "Accept-Language"), "en");
  // An empty e-mail and empty metadata are sent as they are, not left out.
  EXPECT_EQ(bodyOf(r), (Json{{"sub", "u-7"},
                             {"login_state", "guest"},
                             {"name", "Ann"},
                             {"email", ""},
                             {"metadata", Json::object()}}));
}

TEST_F(ChatApiTest, Unauthorized401IsRetriedOnceWithANewToken) {
  int unauthorized = 1;
  http->respond = [&](const HttpRequest&) {
    // The counter falls with each request: from 1, the first gets the 401 and the second the
    // answer. From 2, the call and its one retry are both refused.
    if (unauthorized-- > 0)
      return answer(401, R"({"code":"UNAUTHORIZED","message":"Token expired"})");
    return data(Json{{"active", true}});
  };
  auto ok = run(api.sessionStatus());
  ASSERT_TRUE(ok->value) << failureOf(ok).toStdString();
  EXPECT_TRUE(ok->value->active);
  ASSERT_EQ(http->requests.size(), 2u);
  EXPECT_EQ(header(http->requests[0], "Authorization"), "Bearer tok-1");
  EXPECT_EQ(header(http->requests[1], "Authorization"), "Bearer tok-2");

  // Two in a row: the second answer is the caller's.
  unauthorized = 2;
  auto twice = run(api.sessionStatus());
  EXPECT_EQ(failureOf(twice), "HttpException(401) [UNAUTHORIZED]: Token expired");
  EXPECT_EQ(http->requests.size(), 4u);
  // Two calls have cleared the token twice in all, once each; the second 401 in a row does not
  // clear it again.
  EXPECT_EQ(tokens->cleared, 2);
}

TEST_F(ChatApiTest, AnswersAndFailuresDecode) {
  // An empty failure means the call must succeed with two messages; otherwise the text is the
  // start of the expected failure.
  struct Case {
    const char* name;
    HttpResponse response;
    QString failure;  // empty: two messages
  };
  // The same list is served wrapped in a data object, bare, and without a charset, and the three
  // must decode alike.
  const Json list = rows(1, 2, 3);
  const Case cases[] = {
      {"data list", data(list), {}},
      {"bare list", answer(200, QByteArray::fromStdString(list.dump())), {}},
      {"no charset is UTF-8",
       answer(200, QByteArray::fromStdString(list.dump()), "application/json"),
       {}},
      {"empty body", answer(200, ""), "ParseException: Empty response body"},
      {"bad JSON", answer(200, "{oops"), "ParseException: Invalid JSON"},
      {"wrong shape", data(Json{{"rows", list}}), "ParseException: Unexpected response shape: "},
      {"bad row", data(Json::array({row(1, 3), Json{{"id", 2}}})),
       "ParseException: Unexpected response shape: ParseException: Malformed message JSON: "},
      {"plain-text error", answer(502, "Bad gateway", "text/plain"),
       "HttpException(502) [null]: Bad gateway"},
      {"JSON error",
       answer(403, R"({"code":"CHAT_BLOCKED","message":"blocked","details":{"n":1}})"),
       "HttpException(403) [CHAT_BLOCKED]: blocked"},
  };
  // The same call is made for all rows, so the scripted answer alone decides the outcome. A single
  // malformed row fails the whole list, and its own ParseException is quoted inside the outer one.
  // An error body that is not JSON becomes the message, with null in place of the code.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http->respond = [&](const HttpRequest&) { return c.response; };
    auto out = run(api.fetchMessages(QStringLiteral("1"), QStringLiteral("3")));
    ASSERT_TRUE(out->done);
    if (c.failure.isEmpty()) {
      ASSERT_TRUE(out->value) << failureOf(out).toStdString();
      EXPECT_EQ(out->value->size(), 2u);
    } else {
      // The failure is compared by its start, since the rest may hold parser detail or the quoted
      // record.
      EXPECT_TRUE(failureOf(out).startsWith(c.failure)) << failureOf(out).toStdString();
    }
  }
  // Calls without a data answer take an empty 2xx as success.
  http->respond = [](const HttpRequest&) { return answer(204, "", ""); };
  EXPECT_TRUE(run(api.endSession(QStringLiteral("1")))->value);
  // No feedback means removing it, which is sent as a DELETE without a body.
  EXPECT_TRUE(
      run(api.setMessageFeedback(QStringLiteral("1"), QStringLiteral("5"), std::nullopt))->value);
  EXPECT_EQ(http->requests.back().method, "DELETE");
  EXPECT_FALSE(http->requests.back().body);
}

TEST_F(ChatApiTest, Queries) {
  http->respond = [](const HttpRequest&) {
    return data(Json{{"messages", Json::array()},
                     {"session", {{"is_active", true}, {"session_id", 3}}},
                     {"cursor", 8}});
  };
  // The cursor takes precedence: with 7 and session 3 both given, just after_cursor is sent. The
  // session is used when there is no cursor, and with neither the query is left off.
  run(api.poll(QStringLiteral("1"), 7, QStringLiteral("3")));
  run(api.poll(QStringLiteral("1"), std::nullopt, QStringLiteral("3")));
  run(api.poll(QStringLiteral("1"), std::nullopt, std::nullopt));
  // The script changes to a list because fetchMessages expects one, unlike poll. Page and limit
  // appear in the query only when given.
  http->respond = [](const HttpRequest&) { return data(Json::array()); };
  run(api.fetchMessages(QStringLiteral("1"), QStringLiteral("3"), 2, 100));
  run(api.fetchMessages(QStringLiteral("1"), QStringLiteral("3")));
  EXPECT_EQ(http->routes(),
            (std::vector<QString>{"GET /chats/1/poll?after_cursor=7",
                                  "GET /chats/1/poll?session_id=3", "GET /chats/1/poll",
                                  "GET /chats/1/messages?session_id=3&page=2&limit=100",
                                  "GET /chats/1/messages?session_id=3"}));
  // From here on the outcomes are not looked at, just the requests; the script still answers with
  // an empty list.
  run(api.sendText(QStringLiteral("1"), QStringLiteral("hi"), QStringLiteral("c-1"), 5));
  EXPECT_EQ(bodyOf(http->requests.back()),
            (Json{{"content", "hi"}, {"client_id", "c-1"}, {"reply_to_message_id", 5}}));
  run(api.setSessionFeedback(QStringLiteral("1"), QStringLiteral("3"),
                             app::ChatFeedback{app::FeedbackRating::down, QStringLiteral("slow")}));
  EXPECT_EQ(http->routes().back(), "PUT /chats/1/sessions/3/feedback");
  EXPECT_EQ(bodyOf(http->requests.back()), (Json{{"rating", "down"}, {"reason", "slow"}}));
}

TEST_F(ChatApiTest, MultipartSend) {
  // The directory is removed at the end of the scope, so it has to outlive the sends that name its
  // file.
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("shot.png"));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("png!");
  // Closing writes out the buffered bytes before the file is used for an upload.
  f.close();
  http->respond = [](const HttpRequest&) { return answer(201); };
  // Naming the same path twice gives two file parts, with no merging of duplicates. The text loses
  // its outer blanks before it is sent.
  auto out = run(api.sendMessage(QStringLiteral("1"), QStringLiteral("c-9"), {path, path}, 4,
                                 QStringLiteral("  look  ")));
  ASSERT_TRUE(out->value) << failureOf(out).toStdString();
  const HttpRequest& r = http->requests.back();
  EXPECT_TRUE(header(r, "Content-Type").isEmpty()) << "the HTTP layer sets the boundary";
  EXPECT_EQ(header(r, "Authorization"), "Bearer tok-1");
  ASSERT_TRUE(r.multipart);
  QStringList fields;
  for (const auto& field : r.multipart->fields) fields << field.name + '=' + field.value;
  EXPECT_EQ(fields, (QStringList{"content=look", "client_id=c-9", "reply_to_message_id=4"}));
  ASSERT_EQ(r.multipart->files.size(), 2);
  EXPECT_EQ(r.multipart->files[0].name, "files");
  // Just the file name is sent, not the local directory. The content type stays the general one
  // despite the .png ending.
  EXPECT_EQ(r.multipart->files[0].fileName, "shot.png");
  EXPECT_EQ(r.multipart->files[0].contentType, "application/octet-stream");

  // With no reply target and a text of blanks, client_id is the one field left.
  run(api.sendMessage(QStringLiteral("1"), QStringLiteral("c-10"), {path}, std::nullopt,
                      QStringLiteral("   ")));
  EXPECT_EQ(http->requests.back().multipart->fields.size(), 1) << "blanks send no content";

  // A 401 is not sent again (the upload is spent), but the next request gets a new token.
  http->respond = [](const HttpRequest&) { return answer(401, R"({"code":"UNAUTHORIZED"})"); };
  auto refused = run(api.sendMessage(QStringLiteral("1"), QStringLiteral("c-11"), {path},
                                     std::nullopt, std::nullopt));
  EXPECT_TRUE(failureOf(refused).startsWith("HttpException(401)"));
  const auto sent = http->requests.size();
  http->respond = [](const HttpRequest&) { return answer(201); };
  // One more request in the log shows that the refused upload was not repeated, while tok-2 shows
  // that its 401 still discarded the old token.
  run(api.sendMessage(QStringLiteral("1"), QStringLiteral("c-12"), {path}, std::nullopt,
                      std::nullopt));
  EXPECT_EQ(http->requests.size(), sent + 1);
  EXPECT_EQ(header(http->requests.back(), "Authorization"), "Bearer tok-2");
}

TEST_F(ChatApiTest, TimeLimitsAndTransportFailures) {
  // While hold is set the fake leaves requests unanswered, so the client's own time limit has to
  // end them.
  http->hold = true;
  auto upload = run(api.sendMessage(QStringLiteral("1"), QStringLiteral("c"),
                                    {QStringLiteral("/tmp/x")}, std::nullopt, std::nullopt));
  // 179000 and 1000 ms add up to the 180 seconds of an upload, which show that the limit is
  // neither shorter nor longer.
  clock->advance(app::Milliseconds(179000));
  EXPECT_FALSE(upload->done) << "an upload has 180 s";
  clock->advance(app::Milliseconds(1000));
  EXPECT_EQ(failureOf(upload), "NetworkException: Request timed out");
  // The request carries its abort flag as a pointer, so it is checked before being followed. At
  // this point the upload is still the last request.
  ASSERT_TRUE(http->requests.back().abort);
  EXPECT_TRUE(http->requests.back().abort->isSet()) << "the exchange in flight is aborted";

  auto status = run(api.sessionStatus());
  // An ordinary call gives up within 35 seconds, far sooner than an upload.
  clock->advance(app::Milliseconds(35000));
  EXPECT_EQ(failureOf(status), "NetworkException: Request timed out");
  // The exchanges still held are let go one by one until none is left, so that nothing from the
  // first half reaches into the second.
  while (http->releaseOne()) {
  }
  http->hold = false;

  struct Case {
    std::function<void()> fail;
    QString text;
  };
  // Network failures are wrapped as NetworkException with their own text, or with a default when
  // that text is empty. Anything else, such as the logic_error, reaches the caller unwrapped. An
  // empty expected text here means that just the prefix is checked.
  const Case cases[] = {
      {[] { throw app::HttpClientError(QStringLiteral("Connection refused")); },
       "NetworkException: Connection refused"},
      {[] { throw app::TlsError(app::TlsError::Kind::Certificate, QStringLiteral("bad cert")); },
       {}},
      {[] { throw app::NetworkError(QString()); }, "NetworkException: No internet connection"},
      {[] { throw std::logic_error("not a network failure"); }, "not a network failure"},
  };
  for (const Case& c : cases) {
    // The failure is thrown where the answer would be made, as if the transport had broken. The
    // return after it is not reached in these cases but gives the lambda its value.
    http->respond = [&](const HttpRequest&) -> HttpResponse {
      c.fail();
      return answer(200);
    };
    const QString text = failureOf(run(api.endSession(QStringLiteral("1"))));
    if (c.text.isEmpty())
      EXPECT_TRUE(text.startsWith("NetworkException: ")) << text.toStdString();
    else
      EXPECT_EQ(text, c.text);
  }
}

TEST(ChatErrors, FromException) {
  // Taking the failure as auto keeps its concrete type, so the exception pointer holds that type
  // and not a sliced base.
  auto error = [](auto failure) {
    return app::chatErrorFromException(std::make_exception_ptr(failure));
  };
  using K = app::ChatErrorKind;
  struct Case {
    app::ChatError got;
    K kind;
    const char* key;
  };
  // A known code outweighs the status: CHAT_BLOCKED is permanent even with a 500, and
  // INTERNAL_ERROR is retryable even with a 400. Without a known code the status decides, with the
  // border at 500: 499 is unknown, 500 and 503 are retryable. Parse and state errors are unknown,
  // since they say nothing about the service being out of reach.
  const Case cases[] = {
      {error(app::ChatTransportError("x")), K::retryable, "wendle_unreachable"},
      {error(app::ChatApiError(400, "x", QStringLiteral("INTERNAL_ERROR"))), K::retryable,
       "wendle_unreachable"},
      {error(app::ChatApiError(403, "x", QStringLiteral("CHAT_BLOCKED"))), K::permanent,
       "wendle_error_blocked_msg"},
      {error(app::ChatApiError(500, "x", QStringLiteral("CHAT_BLOCKED"))), K::permanent,
       "wendle_error_blocked_msg"},
      {error(app::ChatApiError(401, "x", QStringLiteral("UNAUTHORIZED"))), K::permanent,
       "wendle_error_inactive_msg"},
      {error(app::ChatApiError(403, "x", QStringLiteral("CUSTOMER_INACTIVE"))), K::permanent,
       "wendle_error_inactive_msg"},
      {error(app::ChatApiError(404, "x", std::nullopt)), K::unknown, "wendle_unexpected_error"},
      {error(app::ChatApiError(499, "x", QStringLiteral("OTHER"))), K::unknown,
       "wendle_unexpected_error"},
      {error(app::ChatApiError(500, "x", std::nullopt)), K::retryable, "wendle_unreachable"},
      {error(app::ChatApiError(503, "x", QStringLiteral("OTHER"))), K::retryable,
       "wendle_unreachable"},
      {error(app::ChatParseError("x")), K::unknown, "wendle_unexpected_error"},
      {error(app::ChatStateError("Not connected.")), K::unknown, "wendle_unexpected_error"},
  };
  for (const Case& c : cases) {
    // Several rows share a key, so the key in the output narrows a failure down but may not name a
    // single row.
    EXPECT_EQ(c.got.kind, c.kind) << c.key;
    EXPECT_EQ(c.got.textKey, c.key);
  }
}

// What reaches the log of a failure: never the records a parse failure quotes, which carry the
// message texts.
TEST(ChatErrors, LogTextsLeaveRecordsOut) {
  auto logged = [](auto failure) {
    return app::chatFailureLogText(std::make_exception_ptr(failure));
  };
  const auto row = app::parseJson(R"({"id":"7","content":"my card number is 4111"})");
  // This is the nested text that the list decoding gives for a malformed row, with the record
  // itself at the end.
  const QString malformed = QStringLiteral("Unexpected response shape: ParseException: ") +
                            QStringLiteral("Malformed message JSON: ") +
                            QString::fromStdString(row.dump());
  // The labels stay, both the outer and the inner one, and the text after the last of them is
  // replaced.
  EXPECT_EQ(logged(app::ChatParseError(malformed)),
            "ParseException: Unexpected response shape: ParseException: Malformed message JSON: "
            "(record left out)");
  // With a single label the quoted text is the whole list, and it is left out in the same way.
  EXPECT_EQ(logged(app::ChatParseError(QStringLiteral("Unexpected response shape: ") +
                                       QStringLiteral("[{\"content\":\"secret\"}]"))),
            "ParseException: Unexpected response shape: (record left out)");
  // A parse failure that quotes no record keeps its full text.
  EXPECT_EQ(logged(app::ChatParseError(QStringLiteral("Invalid JSON"))),
            "ParseException: Invalid JSON");
  EXPECT_EQ(logged(app::ChatTransportError(QStringLiteral("Request timed out"))),
            "NetworkException: Request timed out");
  // Failures of other kinds are logged whole, including the message the service sent along with
  // its status and code.
  EXPECT_EQ(logged(app::ChatApiError(409, QStringLiteral("quote gone"),
                                     QStringLiteral("REPLY_TARGET_DELETED"))),
            "HttpException(409) [REPLY_TARGET_DELETED]: quote gone");
}

}  // namespace
}  // namespace chattest
