#pragma once
// The support chat as the app sets it up: the chat base (chatBaseUrl), the customer token
// service, the shared HTTP client for the component, and the configuration of a chat page.

#include "chat_token_service.h"
#include "online_support.h"

#include "app/chat/wendle_core/chat_config.h"
#include "app/core/service_setup.h"
#include "app/core/standin_services.h"

#include <QString>

#include <memory>
#include <optional>

namespace app {

class ServiceLocator;

// Where the chat requests go now (online_support.h, chatBaseUrlFrom), registered as the core's
// ChatEndpoints, so that chatBaseUrl() (service_setup.h) answers it everywhere.
class AppChatEndpoints : public ChatEndpoints {
 public:
  QString chatBaseUrl() const override;
};
// pickHttpHubHost when it is one of the known hubs.
std::optional<QString> knownHubHttpHost();
// Whether the login token may go to that base (online_support.h, chatBaseTakesLoginToken).
bool chatBaseTakesLoginToken(const QString& base);

// The component's HTTP client: the app's shared one, which carries requests over the
// socket-message transport in the zelt API mode.
class SharedChatHttpClient : public ChatHttpClient {
 public:
  QCoro::Task<HttpResponse> send(HttpRequest request) override;
};

// The connect metadata of this installation now.
Json buildChatMetadata();
// The customer now: the current user, else the device.
ChatCustomer currentChatCustomer();
// The configuration of a chat page, built anew each time the page is built.
ChatConfig buildChatConfig();
// The chat colours of the current brand theme.
ChatTheme currentChatTheme();

// The chat's token service (the core's ChatTokenService, registered by registerChat).
std::shared_ptr<AppChatTokenService> chatTokenService();

// The chat's QML types (the component's and the page's), once per process.
void registerChatViews();
// The chat base, the token service, the chat host of the views and the page of
// "liveChatInApp".
void registerChat(ServiceLocator& locator);

}  // namespace app
