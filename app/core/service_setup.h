#pragma once
// The logging and service set-up that every worker of the application runs first.

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <typeindex>

#include <qcoro/qcorotask.h>

namespace app {

class ApiClient;
class ConnectionService;
class ParentalLockService;
class PreferenceStore;
class TunnelAwareHttpClient;

// The application-support folder, or none when the platform cannot give one.
std::optional<QString> logDirectory();

// How the services that upper folders own are made. Each upper folder sets its factory in its
// registration, before the start-up; until then the set-up makes the core's own base objects.
// Held by the locator (serviceFactories()), so a reset forgets every factory.
struct ServiceFactories {
  std::function<std::shared_ptr<ApiClient>()> apiClient;
  std::function<std::shared_ptr<TunnelAwareHttpClient>()> tunnelAwareHttpClient;
  std::function<std::shared_ptr<ConnectionService>()> connectionService;
  std::function<std::shared_ptr<ParentalLockService>(std::shared_ptr<PreferenceStore>)>
      parentalLockService;
  // Host state of the backend subsystem: whether the chosen host is a known hub, and its URL.
  std::function<bool()> isKnownHub;
  std::function<QString()> apiHostUrl;
};
ServiceFactories& serviceFactories();

// The chat service's own base: production while the chosen API host is a known hub, else test
// (settings "chat.base_url", "chat.test_base_url"). The carried requests of the HTTP client
// name it as their domain.
QString chatServiceUrl();
// Where the chat's requests go now (ChatEndpoints); empty while no chat is registered.
QString chatBaseUrl();

QCoro::Task<> setUpLoggingAndServices();

// Waits until the locator reports `type` ready, then writes "ir " + label.
QCoro::Task<> awaitServiceReady(QString label, std::type_index type);

}  // namespace app
