/*
 * Fetches the customer's bearer token for the chat and keeps it until it expires. A call first
 * tries the stored token, external id and expiry. On a miss it posts the customer to the chat base
 * of the moment, waits under the shared transport guard, and turns a refusal or an unusable answer
 * into an exception. The stored values change only after the answer has passed its checks, so a
 * failed fetch leaves them as they were.
 */
#include "chat_token_service.h"

#include "app/chat/wendle_core/chat_errors.h"
#include "app/chat/wendle_core/chat_logging.h"
#include "app/core/async.h"

namespace app {

namespace {

// Used when the error body names no code: 503 becomes INTERNAL_ERROR, while 404 gets no code at
// all.
std::optional<QString> defaultCode(int status) {
  if (status == 401) return QStringLiteral("UNAUTHORIZED");
  if (status == 403) return QStringLiteral("CUSTOMER_INACTIVE");
  if (status >= 500) return QStringLiteral("INTERNAL_ERROR");
  return std::nullopt;
}

}  // namespace

QCoro::Task<QString> AppChatTokenService::fetchToken(ChatCustomer customer) {
  // QCoro moves the value of a co_return from its expression: hand over a copy, never the
  // member itself.
  if (token && externalId == customer.externalId && expiresAt && clock().now() < *expiresAt) {
    QString cached = *token;
    co_return cached;
  }
  // Asked once, so that the token choice and the URL below rest on the same address.
  const QString base = baseUrl ? baseUrl() : QString();
  // With takesLoginToken unset the answer is no, and the device id goes out as the token.
  const bool loginToken = takesLoginToken && takesLoginToken(base);
  Json body = Json::object();
  body["token"] = toStd(loginToken ? customer.token : customer.device);
  body["external_id"] = toStd(customer.externalId);
  body["login_state"] = toStd(wireText(customer.loginState));
  if (!customer.name.isEmpty()) body["name"] = toStd(customer.name);
  if (!customer.device.isEmpty()) body["device"] = toStd(customer.device);
  body["platform"] = "macos";
  if (!customer.brand.isEmpty()) body["brand"] = toStd(customer.brand);

  HttpRequest request;
  request.method = "POST";
  request.url = QUrl(base + QStringLiteral("/api/v1/client/customers/token"));
  request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
  request.headers.append(
      qMakePair(QByteArray("X-Wendle-Client-Id"), (clientId ? clientId() : QString()).toUtf8()));
  request.headers.append(qMakePair(QByteArray("X-Wendle-SDK-Version"), chatSdkVersion().toUtf8()));
  request.body = QByteArray::fromStdString(body.dump());
  // The request and the guard share this event: the guard sets it on a time-out to end the send.
  auto abort = std::make_shared<AsyncEvent>();
  request.abort = abort;
  // A local owner keeps the HTTP client alive while the coroutine is suspended, even if the member
  // is replaced.
  auto client = http;
  QCoro::Task<HttpResponse> call = client->send(std::move(request));
  const HttpResponse response = co_await guardChatTransport(std::move(call), abort, timeout);
  qCDebug(lcChat) << "chat token ->" << response.statusCode;

  // Stricter than ChatApi::checkStatus: a 201 is a failure here too.
  if (response.statusCode != 200) {
    const auto parsed = parseChatError(response.body);
    const std::optional<QString> message = parsed ? parsed->message : std::nullopt;
    const std::optional<QString> code = parsed ? parsed->code : std::nullopt;
    throw ChatApiError(response.statusCode,
                       message.value_or(QStringLiteral("Failed to fetch wendle token: ") +
                                        QString::number(response.statusCode)),
                       code ? code : defaultCode(response.statusCode));
  }
  const Json answer = parseJson(response.body);
  // A token answer that is not what it should be never becomes an empty bearer.
  if (!answer.is_object() || !answer.contains("token") || !answer["token"].is_string() ||
      answer["token"].get_ref<const std::string&>().empty())
    throw ChatParseError(QStringLiteral("Malformed token answer"));
  // Stays empty when the field is missing, is not a string or does not parse; all three end in the
  // throw below.
  std::optional<QDateTime> expiry;
  if (answer.contains("expires_at") && answer["expires_at"].is_string())
    expiry = parseChatDateTime(toQString(answer["expires_at"]));
  if (!expiry) throw ChatParseError(QStringLiteral("Malformed token expiry"));
  // No suspension lies between these three writes, so another call cannot see the new token beside
  // the old customer's id or expiry.
  token = toQString(answer["token"]);
  expiresAt = expiry;
  externalId = customer.externalId;
  QString fresh = *token;
  co_return fresh;
}

void AppChatTokenService::clear() {
  token.reset();
  externalId.reset();
  expiresAt.reset();
}

}  // namespace app
