/*
 * Connects the support chat to the rest of the app. registerChat puts the chat's host, endpoints,
 * token service and page in place; buildChatConfig later gathers customer, language, token access
 * and HTTP client for a chat. Most functions here read the app's services and pass what they find
 * to a helper that decides, such as chatBaseUrlFrom or chatMetadataFrom. Requests go through the
 * one registered tunnel-aware client, whose choice of transport also decides about attachments and
 * login tokens.
 */
#include "chat.h"

#include "online_support_page.h"

#include "app/backend/host_state.h"
#include "app/backend/tunnel_http_client.h"
#include "app/chat/wendle_core/chat_logging.h"
#include "app/content/web/web_contents.h"
#include "app/core/app_config.h"
#include "app/core/brand_assets.h"
#include "app/core/connection_state.h"
#include "app/core/core_settings.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/shell/router.h"
#include "app/shell/state_providers.h"
#include "app/shell/theme.h"

#include <QUrl>

// Declared outside the namespace because the functions Qt generates for QML modules are global;
// inside app these would name other functions and fail to link.
extern void qml_register_types_Plenvik_Wendle();
extern void qml_register_types_Plenvik_Chat();

namespace app {

// The picked host counts only when the configuration lists it among the known hubs; otherwise
// there is none.
std::optional<QString> knownHubHttpHost() {
  const std::optional<QString> host = pickHttpHubHost();
  if (host && service<AppConfigService>().knownHubHosts().contains(*host)) return host;
  return std::nullopt;
}

QString AppChatEndpoints::chatBaseUrl() const {
  HostState& state = service<HostState>();
  ChatBaseFacts facts;
  facts.viaProxy = isTruthy(service<RemoteConfig>().value(QStringLiteral("wendle_via_proxy")));
  facts.apiMode = state.apiMode();
  facts.chosenHost = state.chosenHost;
  facts.knownHub = state.isKnownHub;
  // The hub's HTTP addresses matter only with the proxy switched on in this API mode. The known
  // hub is a fallback, looked up when no HTTP domain is found; in other cases both facts stay
  // unset.
  if (facts.viaProxy && facts.apiMode == QLatin1String("zelt")) {
    facts.hubHttpDomain = hubHttpDomain();
    if (!facts.hubHttpDomain && facts.knownHub) facts.knownHubHttpHost = knownHubHttpHost();
  }
  facts.serviceUrl = chatServiceUrl();
  return chatBaseUrlFrom(facts);
}

// Fills in the stored base URL setting and the transport for this base, then calls the overload
// with three parameters, which decides.
bool chatBaseTakesLoginToken(const QString& base) {
  return chatBaseTakesLoginToken(base, read(settings::kChatBaseUrl),
                                 usesTunnelTransport(QUrl(base)));
}

QCoro::Task<HttpResponse> SharedChatHttpClient::send(HttpRequest request) {
  // Looked up for each request, so the chat shares the registered client; the local pointer keeps
  // it alive until the response is there.
  auto client = tunnelAwareHttpClient();
  co_return co_await client->send(std::move(request));
}

// All or nothing: an exception at any step drops the facts gathered so far and gives {}, so the
// chat can go on without metadata. A missing ConnectionService is no failure; the address fields
// then keep their defaults.
Json buildChatMetadata() {
  try {
    AppConfigService& config = service<AppConfigService>();
    ChatMetadataFacts f;
    f.brand = config.brand();
    f.version = service<RemoteConfig>().version();
    f.build = service<RemoteConfig>().build();
    f.deviceId = config.deviceId;
    f.channel = config.channel();
    f.source = config.source();
    if (auto connection = ServiceLocator::instance().find<ConnectionService>()) {
      const PublicIpFacts ip = connection->publicIpFacts();
      f.ip = ip.ip;
      f.isp = ip.isp;
      f.ispKeyword = ip.ispKeyword;
      f.lastIp = ip.lastIp;
      f.lastIsp = ip.lastIsp;
      f.lastIspKeyword = ip.lastIspKeyword;
    }
    f.detectedCountry = service<LocaleModel>().detectedCountry();
    return chatMetadataFrom(f);
  } catch (...) {
    qCWarning(lcChat) << "the chat metadata could not be built";
    return Json::object();
  }
}

ChatCustomer currentChatCustomer() {
  UserModel& user = userModel();
  AppConfigService& config = service<AppConfigService>();
  return chatCustomerFor(user.currentUser(), user.isSignedIn(), config.deviceId, config.source());
}

namespace {
QCoro::Task<std::optional<Json>> provideMetadata() { co_return buildChatMetadata(); }

// A function rather than a coroutine lambda: parameters are copied into the coroutine's frame,
// while a lambda's captures live in the lambda and may be gone after a suspension. The shared
// pointer thus holds the service until the token arrives.
QCoro::Task<QString> fetchChatToken(std::shared_ptr<AppChatTokenService> service,
                                    ChatCustomer customer) {
  QString token = co_await service->fetchToken(std::move(customer));
  co_return token;
}
}  // namespace

// Customer, language, attachments and the live chat link are read once, here; base URL, token and
// metadata are functions that ask again at each call. After a change of user, language or host,
// the first group is renewed only by building a new config.
ChatConfig buildChatConfig() {
  ChatConfig config;
  config.customer = currentChatCustomer();
  config.baseUrl = [] { return chatBaseUrl(); };
  auto tokens = chatTokenService();
  config.tokenFetcher = [tokens](ChatCustomer c) { return fetchChatToken(tokens, std::move(c)); };
  config.onUnauthorized = [tokens] { tokens->clear(); };
  config.language = service<LocaleModel>().language();
  config.metadataProvider = [] { return provideMetadata(); };
  config.httpClient = std::make_shared<SharedChatHttpClient>();
  // Attachments cannot travel over the socket-message transport.
  const QUrl base(chatBaseUrl(), QUrl::StrictMode);
  config.attachmentsEnabled = !(base.isValid() && usesTunnelTransport(base));
  config.liveChatLink = service<RemoteConfig>().value(QStringLiteral("live_chat_link"));
  return config;
}

ChatTheme currentChatTheme() {
  const AppTheme& theme = AppTheme::current();
  return chatThemeFor(theme.word(), theme.mainColour(),
                      cachedAssetPath(QStringLiteral("assets/images/alias/{{source}}/icon.png")));
}

// Needs registerChat's token service in the locator; the cast reaches the members its base type
// lacks and throws for another implementation.
std::shared_ptr<AppChatTokenService> chatTokenService() {
  auto service = std::dynamic_pointer_cast<AppChatTokenService>(
      ServiceLocator::instance().get<ChatTokenService>());
  if (!service) throw std::logic_error("the registered ChatTokenService is not the chat's");
  return service;
}

// The flag belongs to the process, as QML types do, while the entries of registerChat belong to a
// locator; registering a second locator therefore skips only this part.
void registerChatViews() {
  static bool typesDone = false;
  if (typesDone) return;
  typesDone = true;
  qml_register_types_Plenvik_Wendle();
  qml_register_types_Plenvik_Chat();
}

void registerChat(ServiceLocator& locator) {
  registerChatViews();
  // The lazy factories run on first use, so what they build may depend on services registered
  // later. The router is different: registerPage is called at once and needs it available already.
  locator.registerLazy<ChatHost>(
      [] { return std::static_pointer_cast<ChatHost>(std::make_shared<AppChatHost>()); });
  // "liveChat" leads here too.
  service<AppRouter>().registerPage(
      QStringLiteral("liveChatInApp"),
      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Chat/OnlineSupportPage.qml")));
  locator.registerLazy<ChatEndpoints>(
      [] { return std::static_pointer_cast<ChatEndpoints>(std::make_shared<AppChatEndpoints>()); });
  locator.registerLazy<ChatTokenService>([]() -> std::shared_ptr<ChatTokenService> {
    auto service = std::make_shared<AppChatTokenService>();
    // These functions ask for the current value at each call, so a new host or client id takes
    // effect without rebuilding the service. None of them captures the service that stores them,
    // which would keep it alive forever.
    service->baseUrl = [] { return chatBaseUrl(); };
    // The app:: is needed: the local variable named service hides the function template.
    service->clientId = [] { return app::service<RemoteConfig>().wendleClientId; };
    service->takesLoginToken = [](const QString& base) { return chatBaseTakesLoginToken(base); };
    service->http = std::make_shared<SharedChatHttpClient>();
    return service;
  });
}

}  // namespace app
