#pragma once
// The customer token of the chat service, cached per external id until it expires: shared by
// every chat page and forgotten at sign-out, account deletion and after an HTTP 401.

#include "app/chat/wendle_core/chat_api.h"
#include "app/chat/wendle_core/chat_config.h"
#include "app/core/clock.h"
#include "app/core/standin_services.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class AppChatTokenService : public ChatTokenService {
 public:
  // The chat base (chatBaseUrl), asked at every request.
  std::function<QString()> baseUrl;
  // The remote "wendle_client_id" (empty when missing).
  std::function<QString()> clientId;
  // Whether the customer's login token may go to a base; elsewhere the device id stands in.
  std::function<bool(const QString& base)> takesLoginToken;
  std::shared_ptr<ChatHttpClient> http;
  Milliseconds timeout{35000};
  std::optional<QString> token;
  std::optional<QString> externalId;
  std::optional<QDateTime> expiresAt;

  // The cached token while it is valid for the customer, else a new one. Throws
  // ChatTransportError, ChatApiError or ChatParseError.
  QCoro::Task<QString> fetchToken(ChatCustomer customer);
  void clear() override;
};

}  // namespace app
