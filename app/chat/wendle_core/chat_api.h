#pragma once
// The REST client of the outside chat service: every request after the customer token has
// been obtained (session status, connect, pages, sessions, polls, sends, end-session,
// feedback). It owns the headers, the bearer per request, the time-outs, the one retry after
// HTTP 401 and the turning of every failure into ChatTransportError, ChatApiError or
// ChatParseError. One ChatApi serves one ChatClient; it is never shared between pages.

#include "chat_errors.h"
#include "chat_records.h"

#include "app/backend/api_result.h"
#include "app/backend/http_client.h"
#include "app/core/clock.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class AsyncEvent;

// What the chat sends its requests through: the app's shared HTTP client, which carries them
// over the socket-message transport in the zelt API mode (and refuses multipart there).
class ChatHttpClient {
 public:
  virtual ~ChatHttpClient() = default;
  // One exchange; a transport failure throws one of the HTTP client's failures.
  virtual QCoro::Task<HttpResponse> send(HttpRequest request) = 0;
};

// Who the customer is, as connect sends it.
struct ChatClientIdentity {
  QString externalId;
  WendleLoginState loginState = WendleLoginState::loggedOut;
  QString name;
  QString email;
};

// Built when the chat page creates its controller. The providers are called for every
// request, so a change of the chat base or of the token applies at once. Each provider
// should return a task of a member or free coroutine (not of a coroutine lambda, whose
// captures would die with the provider).
struct ChatClientConfig {
  // The chat base followed by "/api/v1/users".
  std::function<QString()> usersBase;
  // The customer token (answered from the token cache while it is valid).
  std::function<QCoro::Task<QString>()> tokenProvider;
  // Called after an HTTP 401, so that the next request asks for a new token.
  std::function<void()> onUnauthorized;
  ChatClientIdentity identity;
  // "en" or "zh": sent as Accept-Language.
  QString language;
  // The customer metadata of connect; may be empty.
  std::function<QCoro::Task<std::optional<Json>>()> metadataProvider;
  std::shared_ptr<ChatHttpClient> httpClient;
  // The poll interval while the service names none.
  Milliseconds pollInterval{5000};
  Milliseconds requestTimeout{35000};
};

// "macos/1.0.0", the value of X-Wendle-SDK-Version.
QString chatSdkVersion();

// Runs an exchange under `limit` and maps its failures: the HTTP client's own failure becomes
// ChatTransportError with its message, any other network failure ChatTransportError with its
// message or "No internet connection", the time limit ChatTransportError "Request timed out"
// (and `abort` is set, so the request in flight ends); anything else passes unchanged.
QCoro::Task<HttpResponse> guardChatTransport(QCoro::Task<HttpResponse> call,
                                             std::shared_ptr<AsyncEvent> abort, Milliseconds limit);

class ChatApi {
 public:
  explicit ChatApi(ChatClientConfig config);

  const ChatClientConfig& config() const { return *config_; }

  QCoro::Task<ChatSessionStatusInfo> sessionStatus();
  QCoro::Task<ChatConnectResult> connect();
  QCoro::Task<std::vector<ChatMessage>> fetchMessages(QString chat, QString session,
                                                      std::optional<int> page = std::nullopt,
                                                      std::optional<int> limit = std::nullopt);
  QCoro::Task<std::vector<ChatSession>> fetchSessions(QString chat);
  // Sends "after_cursor" when a cursor is given, else "session_id" when a session is.
  QCoro::Task<ChatPollResult> poll(QString chat, std::optional<qint64> afterCursor,
                                   std::optional<QString> session);
  QCoro::Task<> sendText(QString chat, QString content, QString clientId,
                         std::optional<qint64> replyTo);
  // The multipart send of a message with files: the token is asked once and a 401 is not
  // retried (the upload is spent), but it still calls onUnauthorized.
  QCoro::Task<> sendMessage(QString chat, QString clientId, QStringList filePaths,
                            std::optional<qint64> replyTo, std::optional<QString> content);
  QCoro::Task<> endSession(QString chat);
  QCoro::Task<> setSessionFeedback(QString chat, QString session,
                                   std::optional<ChatFeedback> feedback);
  QCoro::Task<> setMessageFeedback(QString chat, QString message,
                                   std::optional<ChatFeedback> feedback);

  // The headers of every JSON request, in order: Authorization, Content-Type,
  // X-Wendle-SDK-Version, Accept-Language.
  static QCoro::Task<QList<QPair<QByteArray, QByteArray>>> buildHeaders(
      std::shared_ptr<const ChatClientConfig> config);
  // Sends with a fresh bearer under the request time-out; after a 401, onUnauthorized and
  // once more. Answers the last response whatever its status.
  static QCoro::Task<HttpResponse> authorizedSend(std::shared_ptr<const ChatClientConfig> config,
                                                  HttpRequest request);

  // Throws ChatApiError for a status outside 200..299.
  static void checkStatus(const HttpResponse& response);
  // checkStatus, then the body as JSON ("data" of an object that has it) through `parser`.
  template <typename T, typename Parser>
  static T decodeResponse(const HttpResponse& response, Parser parser) {
    const Json value = decodedBody(response);
    try {
      return parser(value);
    } catch (...) {
      throw shapeFailure(std::current_exception());
    }
  }

 private:
  static Json decodedBody(const HttpResponse& response);
  static ChatParseError shapeFailure(const std::exception_ptr& failure);

  std::shared_ptr<const ChatClientConfig> config_;
};

}  // namespace app
