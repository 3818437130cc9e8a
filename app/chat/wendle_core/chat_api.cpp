/*
 * Turns chat operations into HTTP requests, and their answers into records or typed failures. A
 * JSON call builds its request, passes through authorizedSend, guardedExchange and exchange, and
 * ends in decodeResponse or checkStatus; a send with files skips authorizedSend and brings its own
 * headers. The sending layers hand back a refused status as a plain response, and checkStatus
 * makes it an exception. The configuration is shared and constant, and the coroutines hold their
 * own pointer to it, so a running call does not depend on its ChatApi staying alive.
 */
#include "chat_api.h"

#include "chat_logging.h"

#include "app/backend/api_errors.h"
#include "app/core/async.h"
#include "app/core/errors.h"

#include <QFileInfo>
#include <QStringDecoder>

namespace app {

namespace {

// Three minutes for a send with files, in place of the configuration's requestTimeout.
constexpr Milliseconds kUploadTimeout{180000};

using Headers = QList<QPair<QByteArray, QByteArray>>;

QString idText(qint64 id) { return QString::number(id); }

QByteArray jsonBytes(const Json& value) { return QByteArray::fromStdString(value.dump()); }

// The exchange itself: headers with a fresh bearer when asked for, then the send. A free
// coroutine holding its configuration, so that it may outlive the ChatApi after a time-out.
QCoro::Task<HttpResponse> exchange(std::shared_ptr<const ChatClientConfig> config,
                                   HttpRequest request, bool withBearer) {
  // The header list is replaced, not extended: headers set by the caller survive only when
  // withBearer is false, which sendMessage relies on.
  if (withBearer) {
    Headers headers = co_await ChatApi::buildHeaders(config);
    request.headers = std::move(headers);
  }
  HttpResponse response = co_await config->httpClient->send(std::move(request));
  co_return response;
}

// With withBearer set, one limit covers the token lookup and the send together: if the token takes
// 10 of 35 seconds, 25 are left for the request.
QCoro::Task<HttpResponse> guardedExchange(std::shared_ptr<const ChatClientConfig> config,
                                          HttpRequest request, bool withBearer,
                                          Milliseconds limit) {
  auto abort = std::make_shared<AsyncEvent>();
  request.abort = abort;
  // Copied now because the request is moved away before the log line runs. path() leaves out the
  // query, so a session_id in it is not logged.
  const QByteArray method = request.method;
  const QString path = request.url.path();
  QCoro::Task<HttpResponse> call = exchange(config, std::move(request), withBearer);
  HttpResponse response = co_await guardChatTransport(std::move(call), abort, limit);
  qCDebug(lcChat).noquote() << "chat" << method << path << "->" << response.statusCode;
  co_return response;
}

// The path is joined as text before the URL is parsed, so it may carry a query. usersBase is asked
// here, once per call, which means the second attempt in authorizedSend goes to the same address
// as the first.
HttpRequest requestTo(const ChatClientConfig& config, QByteArray method, const QString& path,
                      std::optional<QByteArray> body = std::nullopt) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = QUrl(config.usersBase() + path);
  request.body = std::move(body);
  return request;
}

// "/a/b.png" gives "b.png"; a name without a slash comes back unchanged.
QString fileNameOf(const QString& path) {
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  return slash < 0 ? path : path.mid(slash + 1);
}

}  // namespace

QString chatSdkVersion() { return QStringLiteral("macos/1.0.0"); }

QCoro::Task<HttpResponse> guardChatTransport(QCoro::Task<HttpResponse> call,
                                             std::shared_ptr<AsyncEvent> abort,
                                             Milliseconds limit) {
  // Still empty after the wait when the limit ran out, which is how a time-out is told from an
  // answer.
  std::optional<HttpResponse> response;
  try {
    response = co_await awaitWithin(std::move(call), limit);
  } catch (const ChatFailure&) {
    // A failure from the token provider inside the exchange can already be a chat failure; it
    // keeps its type, status and code.
    throw;
  } catch (const HttpClientError& e) {
    // This message is taken as it is, even when empty; the next handler puts a default text in
    // place of an empty one.
    throw ChatTransportError(e.message());
  } catch (const NetworkError&) {
    const QString message = networkErrorMessage(std::current_exception()).value_or(QString());
    throw ChatTransportError(message.isEmpty() ? QStringLiteral("No internet connection")
                                               : message);
  }
  if (!response) {
    // Only the wait has ended at this point; the event tells the exchange itself to stop. A null
    // abort is allowed.
    if (abort) abort->set();
    throw ChatTransportError(QStringLiteral("Request timed out"));
  }
  co_return std::move(*response);
}

ChatApi::ChatApi(ChatClientConfig config)
    : config_(std::make_shared<const ChatClientConfig>(std::move(config))) {}

QCoro::Task<Headers> ChatApi::buildHeaders(std::shared_ptr<const ChatClientConfig> config) {
  // Asked before any header is built, so a failing provider ends the call with nothing sent.
  const QString token = co_await config->tokenProvider();
  Headers headers;
  headers.append(qMakePair(QByteArray("Authorization"), "Bearer " + token.toUtf8()));
  headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
  headers.append(qMakePair(QByteArray("X-Wendle-SDK-Version"), chatSdkVersion().toUtf8()));
  headers.append(qMakePair(QByteArray("Accept-Language"), config->language.toUtf8()));
  co_return headers;
}

QCoro::Task<HttpResponse> ChatApi::authorizedSend(std::shared_ptr<const ChatClientConfig> config,
                                                  HttpRequest request) {
  // Neither copy holds a bearer or an abort event yet. guardedExchange gives each attempt its own
  // event, so one set for the first cannot end the second.
  const HttpRequest again = request;
  const Milliseconds limit = config->requestTimeout;
  HttpResponse response = co_await guardedExchange(config, request, true, limit);
  // onUnauthorized has to run before the second exchange, or the token provider could answer with
  // the same cached token. The second attempt gets a full limit of its own, so at 35 seconds each
  // the call can take nearly 70.
  if (response.statusCode == 401) {
    if (config->onUnauthorized) config->onUnauthorized();
    // Once more, with a bearer asked anew; a second 401 is the caller's answer.
    response = co_await guardedExchange(config, again, true, limit);
  }
  co_return response;
}

void ChatApi::checkStatus(const HttpResponse& response) {
  if (response.statusCode >= 200 && response.statusCode <= 299) return;
  const auto parsed = parseChatError(response.body);
  std::optional<QString> message = parsed ? parsed->message : std::nullopt;
  std::optional<QString> code = parsed ? parsed->code : std::nullopt;
  // Without a message from parseChatError the whole body serves as the message, which may be
  // empty; the code then comes from the body or stays unset.
  throw ChatApiError(response.statusCode, message ? *message : QString::fromUtf8(response.body),
                     std::move(code));
}

Json ChatApi::decodedBody(const HttpResponse& response) {
  // The status comes first, so that an error page that is not JSON is reported with its HTTP
  // status and not as a parse failure.
  checkStatus(response);
  QString text;
  const QByteArray type = response.header("Content-Type").toLower();
  if (type.contains("charset=")) {
    try {
      // Whatever the decoding throws leaves here as ChatParseError, the type callers expect for an
      // unreadable body.
      text = decodeBodyText(response);
    } catch (...) {
      throw ChatParseError(QStringLiteral("Invalid JSON"));
    }
  } else {
    // JSON without a named character set is UTF-8.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    // Stateless makes a character cut off at the end of the body an error. The conversion happens
    // on the assignment, so hasError() must be read after it.
    text = decoder.decode(response.body);
    if (decoder.hasError()) throw ChatParseError(QStringLiteral("Invalid JSON"));
  }
  if (text.isEmpty()) throw ChatParseError(QStringLiteral("Empty response body"));
  Json value = parseJson(text.toUtf8());
  if (value.is_discarded()) throw ChatParseError(QStringLiteral("Invalid JSON"));
  // {"data": [1]} yields [1], while {"a": 1} yields the whole object. A "data" of null is passed
  // on as null, for the record's parser to judge.
  if (value.is_object() && value.contains("data")) return value["data"];
  return value;
}

// decodeResponse calls this for whatever a record parser throws, so that callers see one type; the
// original text is kept after the prefix.
ChatParseError ChatApi::shapeFailure(const std::exception_ptr& failure) {
  return ChatParseError(QStringLiteral("Unexpected response shape: ") + chatFailureText(failure));
}

QCoro::Task<ChatSessionStatusInfo> ChatApi::sessionStatus() {
  // The copy keeps the configuration alive across the awaits. A QCoro task runs at once up to its
  // first suspension, so the copy is made during the call itself, and the rest of the method does
  // not touch the ChatApi. The other coroutine methods begin the same way.
  auto config = config_;
  const QString path = QStringLiteral("/session-status");
  const HttpRequest request = requestTo(*config, "GET", path);
  HttpResponse response = co_await authorizedSend(config, request);
  co_return decodeResponse<ChatSessionStatusInfo>(
      response, [](const Json& v) { return ChatSessionStatusInfo::fromJson(v); });
}

QCoro::Task<ChatConnectResult> ChatApi::connect() {
  auto config = config_;
  Json metadata = Json::object();
  if (config->metadataProvider) {
    // Metadata is an extra: a throw, no value or a value that is not an object leaves the empty
    // object in place, and connect goes on.
    try {
      std::optional<Json> provided = co_await config->metadataProvider();
      if (provided && provided->is_object()) metadata = std::move(*provided);
    } catch (...) {
      qCDebug(lcChat) << "chat metadata failed:" << chatFailureLogText(std::current_exception());
    }
  }
  Json body = Json::object();
  body["sub"] = toStd(config->identity.externalId);
  body["login_state"] = toStd(wireText(config->identity.loginState));
  // Name and email are sent even when empty, unlike the name in the token request.
  body["name"] = toStd(config->identity.name);
  body["email"] = toStd(config->identity.email);
  body["metadata"] = std::move(metadata);
  const QString path = QStringLiteral("/connect");
  const HttpRequest request = requestTo(*config, "POST", path, jsonBytes(body));
  HttpResponse response = co_await authorizedSend(config, request);
  co_return decodeResponse<ChatConnectResult>(
      response, [](const Json& v) { return ChatConnectResult::fromJson(v); });
}

QCoro::Task<std::vector<ChatMessage>> ChatApi::fetchMessages(QString chat, QString session,
                                                             std::optional<int> page,
                                                             std::optional<int> limit) {
  auto config = config_;
  QString path =
      QStringLiteral("/chats/") + chat + QStringLiteral("/messages?session_id=") + session;
  // The path already has its "?" from session_id, so these join with "&": page 2 and limit 20 end
  // it in "&page=2&limit=20".
  if (page) path += QStringLiteral("&page=") + QString::number(*page);
  if (limit) path += QStringLiteral("&limit=") + QString::number(*limit);
  const HttpRequest request = requestTo(*config, "GET", path);
  HttpResponse response = co_await authorizedSend(config, request);
  co_return decodeResponse<std::vector<ChatMessage>>(response, chatMessagesFromJson);
}

QCoro::Task<std::vector<ChatSession>> ChatApi::fetchSessions(QString chat) {
  auto config = config_;
  const QString path = QStringLiteral("/chats/") + chat + QStringLiteral("/sessions");
  const HttpRequest request = requestTo(*config, "GET", path);
  HttpResponse response = co_await authorizedSend(config, request);
  co_return decodeResponse<std::vector<ChatSession>>(response, chatSessionsFromJson);
}

QCoro::Task<ChatPollResult> ChatApi::poll(QString chat, std::optional<qint64> afterCursor,
                                          std::optional<QString> session) {
  auto config = config_;
  QString path = QStringLiteral("/chats/") + chat + QStringLiteral("/poll");
  // The test is for a cursor being given, not for its value, so a cursor of 0 still wins over the
  // session. With neither, the path goes out without a query.
  if (afterCursor)
    path += QStringLiteral("?after_cursor=") + idText(*afterCursor);
  else if (session)
    path += QStringLiteral("?session_id=") + *session;
  const HttpRequest request = requestTo(*config, "GET", path);
  HttpResponse response = co_await authorizedSend(config, request);
  co_return decodeResponse<ChatPollResult>(
      response, [](const Json& v) { return ChatPollResult::fromJson(v); });
}

QCoro::Task<> ChatApi::sendText(QString chat, QString content, QString clientId,
                                std::optional<qint64> replyTo) {
  auto config = config_;
  Json body = Json::object();
  body["content"] = toStd(content);
  // The id is part of the body built once here, so a second attempt after a 401 repeats the same
  // client_id.
  body["client_id"] = toStd(clientId);
  if (replyTo) body["reply_to_message_id"] = *replyTo;
  const QString path = QStringLiteral("/chats/") + chat + QStringLiteral("/messages");
  const HttpRequest request = requestTo(*config, "POST", path, jsonBytes(body));
  HttpResponse response = co_await authorizedSend(config, request);
  checkStatus(response);
}

QCoro::Task<> ChatApi::sendMessage(QString chat, QString clientId, QStringList filePaths,
                                   std::optional<qint64> replyTo, std::optional<QString> content) {
  auto config = config_;
  // Awaited outside guardedExchange: the upload limit does not cover it, and its failure reaches
  // the caller without going through guardChatTransport.
  const QString token = co_await config->tokenProvider();
  HttpRequest request =
      requestTo(*config, "POST", QStringLiteral("/chats/") + chat + QStringLiteral("/messages"));
  // buildHeaders does not fit here because it adds the JSON Content-Type, while a multipart body
  // needs one that names its boundary.
  request.headers.append(qMakePair(QByteArray("Authorization"), "Bearer " + token.toUtf8()));
  request.headers.append(qMakePair(QByteArray("X-Wendle-SDK-Version"), chatSdkVersion().toUtf8()));
  request.headers.append(qMakePair(QByteArray("Accept-Language"), config->language.toUtf8()));
  MultipartForm form;
  // Text of blanks alone is left out, and " hi " is sent as "hi".
  if (content && !content->trimmed().isEmpty())
    form.fields.append(MultipartForm::Field{"content", content->trimmed().toUtf8()});
  form.fields.append(MultipartForm::Field{"client_id", clientId.toUtf8()});
  if (replyTo)
    form.fields.append(MultipartForm::Field{"reply_to_message_id", QByteArray::number(*replyTo)});
  // The files share the part name "files" and keep the order of filePaths. Only the last part of
  // the path is given as the file name.
  for (const QString& path : filePaths) {
    MultipartForm::File file;
    file.name = "files";
    file.path = path;
    file.fileName = fileNameOf(path);
    form.files.append(file);
  }
  request.multipart = std::move(form);
  HttpResponse response = co_await guardedExchange(config, request, false, kUploadTimeout);
  // The upload is spent, so a 401 is not sent again; the next request asks for a new token.
  if (response.statusCode == 401 && config->onUnauthorized) config->onUnauthorized();
  // Comes after onUnauthorized, because it throws on a 401 and the token would otherwise not be
  // dropped.
  checkStatus(response);
}

QCoro::Task<> ChatApi::endSession(QString chat) {
  auto config = config_;
  const QString path = QStringLiteral("/chats/") + chat + QStringLiteral("/end-session");
  // A POST without a body; of the answer only the status counts.
  const HttpRequest request = requestTo(*config, "POST", path);
  HttpResponse response = co_await authorizedSend(config, request);
  checkStatus(response);
}

namespace {
// No feedback means removing it: DELETE without a body, where a given one is PUT as JSON to the
// same path. The parameters are taken by value, so they live in this coroutine's frame until the
// answer arrives.
QCoro::Task<> sendFeedback(std::shared_ptr<const ChatClientConfig> config, QString path,
                           std::optional<ChatFeedback> feedback) {
  const QByteArray method = feedback ? QByteArray("PUT") : QByteArray("DELETE");
  std::optional<QByteArray> body;
  if (feedback) body = jsonBytes(feedback->toJson());
  const HttpRequest request = requestTo(*config, method, path, body);
  HttpResponse response = co_await ChatApi::authorizedSend(config, request);
  ChatApi::checkStatus(response);
}
}  // namespace

QCoro::Task<> ChatApi::setSessionFeedback(QString chat, QString session,
                                          std::optional<ChatFeedback> feedback) {
  // A plain function that returns the task: the configuration pointer, the path and the feedback
  // are handed over before it returns, so nothing refers back to this object.
  return sendFeedback(config_,
                      QStringLiteral("/chats/") + chat + QStringLiteral("/sessions/") + session +
                          QStringLiteral("/feedback"),
                      std::move(feedback));
}

QCoro::Task<> ChatApi::setMessageFeedback(QString chat, QString message,
                                          std::optional<ChatFeedback> feedback) {
  return sendFeedback(config_,
                      QStringLiteral("/chats/") + chat + QStringLiteral("/messages/") + message +
                          QStringLiteral("/feedback"),
                      std::move(feedback));
}

}  // namespace app
